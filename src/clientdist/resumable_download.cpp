#include "clientdist/resumable_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "clientdist/file_hash.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;

constexpr int kPasses = 3;

base::Error sourceError(base::Error err, bool retry) {
  return base::Error::make<chunkSourceError>(std::move(err), retry);
}

base::Error rangeError(std::string status) {
  return base::Error::make<resumeRangeError>(std::move(status));
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string objectURL(const net::HttpsUrl& route, std::string_view suffix) {
  std::string_view target = route.target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return fmt::format("https://{}{}{}{}", route.hostHeader(), path, suffix, query);
}

bool isNotFoundOrNone(const base::Error& err) { return !err || platform::isNotFound(err); }

// A cached object that fails verification is removed; ok tells whether a
// valid one is there.
base::Error checkCached(const installStore& store, const base::Context& ctx, const std::string& rel,
                        int64_t size, std::string_view digest, bool& ok) {
  auto verified = hashFileProgress(store, ctx, rel, size, digest, nullptr);
  ok = verified.has_value();
  if (ok) return {};
  if (ctx.done()) return ctx.err();
  if (base::is(verified.error(), ErrUnsafeClientInstallPath)) return verified.error();
  if (platform::isNotFound(verified.error())) return {};
  base::Error err = platform::unlinkAt(store.r, rel);
  return isNotFoundOrNone(err) ? base::Error() : err;
}

// Writes go to the end, so the file is positioned at its length.
constexpr unsigned kPartialFlags = platform::kReadWrite | platform::kAppend;

base::Result<openedFile> openPartial(const installStore& store, const std::string& rel) {
  auto f = store.openRegular(rel, kPartialFlags, 0);
  if (f || !platform::isNotFound(f.error())) return f;
  return store.openRegular(rel, kPartialFlags | platform::kCreate | platform::kExclusive, 0600);
}

// Only the partial file's own content disqualifies it; other verification
// failures are the caller's to see.
bool isContentMismatch(const base::Error& err) { return base::is(err, ErrFileContentMismatch); }

// Before any request: a partial file of the object's size is published
// as it is when intact, so no byte travels; one of that size that is not,
// or a longer one, starts afresh. have is the length to continue from.
base::Error settleFullPartial(const installStore& store, const base::Context& ctx,
                              const std::string& partial, std::string_view object, int64_t size,
                              std::string_view digest, platform::Fd& file, int64_t& have,
                              bool& published) {
  published = false;
  if (have < size) return {};
  if (have > size) {
    have = 0;
    return platform::truncateFile(file, 0);
  }
  file.reset();
  base::Error err = publishResumeChunk(store, ctx, partial, object, size, digest);
  if (!isContentMismatch(err)) {
    published = !err;
    return err;
  }
  if (err = platform::unlinkAt(store.r, partial); !isNotFoundOrNone(err)) return err;
  auto again =
      store.openRegular(partial, kPartialFlags | platform::kCreate | platform::kExclusive, 0600);
  if (!again) return again.error();
  file = std::move(again->File);
  have = 0;
  return {};
}

// Feeds the first n bytes of the partial file to hash.
base::Error hashPrefix(const base::Context& ctx, const platform::Fd& file, int64_t n,
                       base::Sha256& hash) {
  fileRangeReader range(file, 0, n);
  installContextReader reader(range, ctx);
  std::vector<char> buf(kCopyBufferSize);
  int64_t done = 0;
  while (done < n) {
    auto got = reader.read(buf);
    if (!got) return got.error();
    if (*got == 0) return wrapWith("partial chunk shrank: ", ErrUnexpectedEOF);
    hash.update(buf.data(), *got);
    done += static_cast<int64_t>(*got);
  }
  return {};
}

// What the response head allows: an error, or the body bytes to read and
// whether the partial file starts again from zero.
struct headVerdict {
  base::Error err;
  int64_t expected = 0;
  bool restart = false;
};

bool contentRangeMatches(const net::ResponseStream& s, int64_t offset, int64_t size) {
  const std::string want = fmt::format("bytes {}-{}/{}", offset, size - 1, size);
  int seen = 0;
  bool match = false;
  for (const auto& [name, value] : s.headers()) {
    if (!base::equalFold(name, "Content-Range")) continue;
    ++seen;
    match = base::equalFold(trimSpace(value), want);
  }
  return seen == 1 && match;
}

headVerdict judgeHead(const net::ResponseStream& s, int64_t offset, int64_t size) {
  std::string enc = s.header("Content-Encoding");
  if (!enc.empty() && !base::equalFold(enc, "identity"))
    return {sourceError(base::errorf("不支援的分塊編碼 {}", base::quote(enc)), false)};
  const auto declared = s.contentLength();
  const int status = s.status();
  if (status == 200) {
    if (declared && *declared != static_cast<uint64_t>(size))
      return {
          sourceError(base::errorf("線路回傳的長度 {}，應為 {} 位元組", *declared, size), false)};
    return {.err = {}, .expected = size, .restart = true};
  }
  if (status == 206) {
    const int64_t rest = size - offset;
    if (offset > 0 && contentRangeMatches(s, offset, size) &&
        (!declared || *declared == static_cast<uint64_t>(rest)))
      return {.err = {}, .expected = rest};
    if (offset > 0) return {rangeError("續傳範圍或長度與簽名清單不符")};
    return {sourceError(base::newError("線路在完整請求中回傳了部分分塊"), false)};
  }
  if (status == 416) {
    if (offset > 0) return {rangeError("線路拒絕續傳範圍（HTTP 416）")};
    return {sourceError(base::newError("線路拒絕完整分塊請求（HTTP 416）"), false)};
  }
  return {sourceError(base::errorf("HTTP {}", status), retryableStatus(status))};
}

// The body as the watchdog sees it: every read that brings bytes is a sign
// of life.
class watchedReader : public base::Reader {
 public:
  watchedReader(net::ResponseStream& body, resumeWatch& watch) : body_(body), watch_(watch) {}
  base::Result<size_t> read(std::span<char> buf) override {
    auto n = body_.read(buf);
    if (n && *n > 0) watch_.noteRead(*n);
    return n;
  }

 private:
  net::ResponseStream& body_;
  resumeWatch& watch_;
};

base::Result<std::unique_ptr<net::ResponseStream>> sendRequest(net::HttpsClient& client,
                                                               resumeWatch& watch,
                                                               const std::string& url,
                                                               int64_t offset, bool retryPass) {
  net::Request req{.url = url, .headers = {{"Accept-Encoding", "identity"}}};
  if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  if (retryPass) req.headers.emplace_back("Cache-Control", "no-cache");
  return client.open(watch.context(), req);
}

}  // namespace

std::string resumeRouteKey(const net::HttpsUrl& route) {
  return fmt::format("https://{}{}", route.hostHeader(), route.target);
}

std::optional<net::HttpsUrl> nextResumeRoute(resumeRouteState& routes,
                                             const std::set<std::string>& remaining) {
  std::lock_guard lock(routes.mu);
  for (const net::HttpsUrl& r : routes.order) {
    if (remaining.contains(resumeRouteKey(r))) return r;
  }
  return std::nullopt;
}

void deferPreferredRoute(resumeRouteState& routes, const net::HttpsUrl& route) {
  std::lock_guard lock(routes.mu);
  auto& order = routes.order;
  if (order.size() < 2 || resumeRouteKey(order.front()) != resumeRouteKey(route)) return;
  std::rotate(order.begin(), order.begin() + 1, order.end());
}

std::chrono::nanoseconds resumeTick(const DownloadOptions& options,
                                    std::chrono::nanoseconds maxTick) {
  auto tick = std::min({options.IdleTimeout / 5, maxTick, options.SlowWindow / 10});
  return tick <= 1ms ? std::chrono::nanoseconds(1ms) : tick;
}

resumeWatch::resumeWatch(const base::Context& parent, const DownloadOptions& options,
                         std::chrono::nanoseconds maxTick)
    : ctx_(parent.withCancel()),
      options_(options),
      tick_(resumeTick(options, maxTick)),
      last_(clock::now()),
      monitor_([this](std::stop_token st) { monitor(std::move(st)); }) {}

void resumeWatch::beginBody(int64_t expected) {
  std::lock_guard lock(mu_);
  last_ = clock::now();
  bodyStarted_ = last_;
  size_ = expected;
}

void resumeWatch::noteRead(size_t n) {
  std::lock_guard lock(mu_);
  last_ = clock::now();
  received_ += static_cast<int64_t>(n);
}

void resumeWatch::stop() {
  if (std::exchange(stopped_, true)) return;
  monitor_.request_stop();
  if (monitor_.joinable()) monitor_.join();
  ctx_.cancel();
}

base::Error resumeWatch::transferError(base::Error err) const {
  if (base::as<base::SystemError>(err)) return err;
  base::Error cause = ctx_.cause();
  if (cause && (base::is(cause, errResumeIdle) || base::is(cause, errResumeSlow)))
    return sourceError(cause, true);
  return chunkTransferError(std::move(err));
}

void resumeWatch::monitor(std::stop_token stop) {
  std::deque<sample> samples;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_for(lock, stop, tick_, [] { return false; });
    if (stop.stop_requested() || ctx_.done()) return;
    base::Error cause = judgeLocked(clock::now(), samples);
    if (cause) {
      lock.unlock();
      ctx_.cancel(cause);
      return;
    }
  }
}

base::Error resumeWatch::judgeLocked(clock::time_point t, std::deque<sample>& samples) const {
  if (t - last_ >= options_.IdleTimeout) return errResumeIdle;
  if (!bodyStarted_ || size_ - received_ < kResumeSlowTail) return {};
  if (samples.empty()) samples.push_back({*bodyStarted_, 0});
  samples.push_back({t, received_});
  while (samples.size() > 2 && samples[1].at <= t - options_.SlowWindow) samples.pop_front();
  const auto span = t - samples.front().at;
  if (span < options_.SlowWindow) return {};
  const double seconds = std::chrono::duration<double>(span).count();
  const double rate = static_cast<double>(received_ - samples.front().bytes) / seconds;
  return rate < static_cast<double>(options_.MinBytesPerSecond) ? errResumeSlow : base::Error();
}

base::Error commitResumeChunk(const installStore& store, std::string_view partialPath,
                              std::string_view objectPath) {
  if (base::Error err = store.check(partialPath, false)) return err;
  if (base::Error err = store.check(objectPath, true)) return err;
  const base::Error appeared = base::newError("chunk cache destination appeared");
  auto there = platform::statAt(store.r, objectPath);
  if (there || !platform::isNotFound(there.error())) return appeared;
  // Unsynced like a plain download's: a lost move only means a refetch.
  base::Error err = platform::renameNoReplaceUnsyncedAt(store.r, partialPath, store.r, objectPath);
  return platform::isExists(err) ? appeared : err;
}

base::Error publishResumeChunk(const installStore& store, const base::Context& ctx,
                               std::string_view partialPath, std::string_view objectPath,
                               int64_t size, std::string_view digest) {
  auto verified = hashFileProgress(store, ctx, partialPath, size, digest, nullptr);
  if (!verified) return verified.error();
  return commitResumeChunk(store, partialPath, objectPath);
}

namespace {

// The body of one transfer once the head is accepted: copy, flush, verify,
// publish (steps after the request in downloadResumeChunk).
struct transfer {
  const installStore& store;
  const base::Context& ctx;
  resumeWatch& watch;
  const std::string& partial;
  std::string_view object;
  int64_t size;
  std::string_view digest;
  int64_t offset;

  base::Error run(net::ResponseStream& body, platform::Fd& file, int64_t have, int64_t expected,
                  base::Sha256& hash, const objectProgressFunc& progress) {
    watch.beginBody(expected);
    if (progress) progress(have, size);
    watchedReader reader(body, watch);
    int64_t got = 0;
    base::Error copyErr = copyInto(reader, file, expected + 1, hash, got, [&](int64_t g) {
      if (progress) progress(have + g, size);
    });
    watch.stop();
    if (got > expected) return overrun(file, have);
    base::Error flushed = got > 0 ? platform::syncFile(file) : base::Error();
    base::Error closed = platform::closeFile(file);
    if (flushed || closed) return flushed ? flushed : closed;
    if (ctx.done()) return ctx.err();
    const std::string received = fmt::format("已接收 {}/{} 位元組：", have + got, size);
    if (copyErr) return watch.transferError(wrapWith(received, copyErr));
    if (got < expected) return watch.transferError(wrapWith(received, ErrUnexpectedEOF));
    if (base::sha256Hex(hash.finish()) == digest) return commitResumeChunk(store, partial, object);
    if (base::Error err = platform::unlinkAt(store.r, partial); !isNotFoundOrNone(err)) return err;
    return sourceError(base::newError("分塊 SHA-256 與簽名清單不符"), have > 0);
  }

  // More bytes than announced: what was there before stays, the rest goes.
  base::Error overrun(platform::Fd& file, int64_t have) {
    if (base::Error err = platform::truncateFile(file, have)) return err;
    if (base::Error err = platform::syncFile(file)) return err;
    if (offset > 0) return rangeError("續傳回應超過聲明範圍");
    return sourceError(base::newError("分塊回應超過簽名大小"), false);
  }
};

}  // namespace

base::Error downloadResumeChunk(const installStore& store, const base::Context& ctx,
                                net::HttpsClient& client, const std::string& url,
                                std::string_view objectPath, bool noRange, int64_t size,
                                std::string_view digest, bool retryPass,
                                const DownloadOptions& options, const objectProgressFunc& progress,
                                const resumeTimings& timings) {
  const std::string partial = fmt::format("{}/{}{}", kChunksDir, kResumePrefix, digest);
  auto opened = openPartial(store, partial);
  if (!opened) return opened.error();
  platform::Fd file = std::move(opened->File);
  int64_t have = opened->Stamp.Size;
  bool published = false;
  if (base::Error err =
          settleFullPartial(store, ctx, partial, objectPath, size, digest, file, have, published))
    return err;
  if (published) return {};

  const int64_t offset = noRange ? 0 : have;
  base::Sha256 hash;
  if (offset > 0) {
    if (base::Error err = hashPrefix(ctx, file, offset, hash)) return err;
  }
  resumeWatch watch(ctx, options, timings.maxTick);
  auto stream = sendRequest(client, watch, url, offset, retryPass);
  if (!stream) {
    watch.stop();
    return ctx.done() ? ctx.err() : watch.transferError(stream.error());
  }
  headVerdict head = judgeHead(**stream, offset, size);
  if (head.err) return head.err;
  if (head.restart) {
    if (have > 0) {
      if (base::Error err = platform::truncateFile(file, 0)) return err;
    }
    hash.reset();
    have = 0;
  }
  transfer t{store, ctx, watch, partial, objectPath, size, digest, offset};
  return t.run(**stream, file, have, head.expected, hash, progress);
}

base::Error obtainObject(const installStore& store, const base::Context& ctx,
                         net::HttpsClient& client, resumeRouteState& routes, int64_t size,
                         std::string_view digest, const chunkSourceLabelFunc& onSource,
                         std::string_view pathSuffix, const objectProgressFunc& progress,
                         const resumeTimings& timings) {
  const std::string object = fmt::format("{}/{}", kChunksDir, digest);
  bool cached = false;
  if (base::Error err = checkCached(store, ctx, object, size, digest, cached)) return err;
  if (cached) return {};

  std::set<std::string> remaining, noRange;
  {
    std::lock_guard lock(routes.mu);
    for (const net::HttpsUrl& r : routes.order) remaining.insert(resumeRouteKey(r));
  }
  int attempts = 0;
  base::Error cause;
  const std::chrono::nanoseconds waits[] = {0ns, timings.secondPassWait, timings.thirdPassWait};
  for (int pass = 0; pass < kPasses && !remaining.empty(); ++pass) {
    if (pass > 0 && base::sleepFor(ctx, waits[pass])) return ctx.err();
    std::set<std::string> nextPass;
    while (auto route = nextResumeRoute(routes, remaining)) {
      const std::string key = resumeRouteKey(*route);
      remaining.erase(key);
      if (ctx.done()) return ctx.err();
      if (onSource) onSource(key);
      ++attempts;
      base::Error err = downloadResumeChunk(store, ctx, client, objectURL(*route, pathSuffix),
                                            object, noRange.contains(key), size, digest, pass > 0,
                                            routes.options, progress, timings);
      if (!err) return {};
      if (ctx.done()) return ctx.err();
      if (base::as<resumeRangeError>(err)) {
        noRange.insert(key);
        nextPass.insert(key);
      } else if (const auto* source = base::as<chunkSourceError>(err)) {
        if (source->retry()) nextPass.insert(key);
        deferPreferredRoute(routes, *route);
      } else {
        return err;
      }
      cause = wrapWith(fmt::format("{}：", route->hostHeader()), err);
    }
    remaining = std::move(nextPass);
  }
  return base::Error::make<ChunkDownloadError>(std::string(digest), attempts, std::move(cause));
}

resumableChunkFunc resumableChunks(resumeTimings timings) {
  return [timings](const installStore& store, const base::Context& ctx,
                   const std::shared_ptr<net::HttpsClient>& client, resumeRouteState& routes,
                   const std::string& objectPath, const Chunk& chunk,
                   const chunkSourceLabelFunc& onSource) {
    return obtainObject(store, ctx, *client, routes, chunk.Size, chunk.SHA256, onSource, objectPath,
                        nullptr, timings);
  };
}

base::Error obtainResumableChunk(const installStore& store, const base::Context& ctx,
                                 const std::shared_ptr<net::HttpsClient>& client,
                                 resumeRouteState& routes, const std::string& objectPath,
                                 const Chunk& chunk, const chunkSourceLabelFunc& onSource) {
  return obtainObject(store, ctx, *client, routes, chunk.Size, chunk.SHA256, onSource, objectPath,
                      nullptr, resumeTimings{});
}

}  // namespace clientdist
