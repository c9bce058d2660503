// launcher::downloadChannel and its two-route vote.
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/queue.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"

namespace duskgate {
namespace {

constexpr std::string_view kNoChannel = "無法取得發行狀態，請稍後重新整理。";
constexpr std::string_view kNoConsensus = "無法確認預下載版本，請稍後再試。";
constexpr size_t kChannelLimit = 4096;

// One route's channel document; login and admission are never taken from
// it: only the test server opens them.
std::optional<clientdist::Status> channelFromRoute(const base::Context& ctx,
                                                   net::HttpsClient& client,
                                                   const std::string& route,
                                                   std::chrono::milliseconds timeout) {
  auto body =
      getReleaseDocumentWithin(ctx, client, route + "/channel.json", kChannelLimit, timeout);
  if (!body) return std::nullopt;
  auto status = clientdist::ParseStatus(*body);
  if (!status) return std::nullopt;
  status->Login = false;
  status->Admission = false;
  return std::move(*status);
}

}  // namespace

base::Result<clientdist::Status> launcher::downloadChannel(
    const base::Context& ctx, const std::vector<std::string>& routes) const {
  if (threeUpdates251()) return consensusChannel251(ctx);
  std::shared_ptr<net::HttpsClient> client;
  {
    std::lock_guard lock(mu);
    client = downloadClient;
  }
  if (!client) return base::newError(std::string(kNoChannel));
  for (const std::string& route : routes) {
    if (ctx.done()) break;
    if (auto status = channelFromRoute(ctx, *client, route, kReleaseDocumentTimeout)) {
      return std::move(*status);
    }
  }
  return base::newError(std::string(kNoChannel));
}

base::Result<clientdist::Status> launcher::consensusChannel251(
    const base::Context& ctx, std::chrono::milliseconds perRoute) const {
  std::shared_ptr<net::HttpsClient> client;
  {
    std::lock_guard lock(mu);
    client = downloadClient;
  }
  if (!client) return base::newError(std::string(kNoConsensus));
  const std::vector<std::string> routes = contentMirrors({});
  auto run = ctx.withCancel();
  // Room for every answer: a fetch never waits once the vote is decided.
  base::BoundedQueue<clientdist::Status> results(routes.size());
  std::vector<std::thread> fetches;
  fetches.reserve(routes.size());
  // The remaining fetches stop when the vote ends either way, also when a
  // later fetch fails to start.
  struct StopAndJoin {
    base::Context& run;
    std::vector<std::thread>& fetches;
    ~StopAndJoin() {
      run.cancel();
      for (std::thread& t : fetches) t.join();
    }
  } stop{run, fetches};
  for (const std::string& route : routes) {
    fetches.emplace_back([&run, &results, client, route, perRoute] {
      auto status = channelFromRoute(run, *client, route, perRoute);
      results.tryPush(status ? std::move(*status) : clientdist::Status{});
    });
  }

  std::map<std::pair<std::string, bool>, int> votes;
  for (size_t i = 0; i < routes.size(); ++i) {
    auto status = results.pop(ctx);
    // Once ctx has ended the fetches fail at once; their empty answers must
    // not turn a cancelled run into a failed vote.
    if (!status || ctx.done()) return ctx.err() ? ctx.err() : status.error();
    if (status->Release.empty()) continue;
    if (++votes[{status->Release, status->PreDownload}] == 2) return std::move(*status);
  }
  return base::newError(std::string(kNoConsensus));
}

}  // namespace duskgate
