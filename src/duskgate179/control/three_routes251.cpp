/*
 * Obtains signed launcher policies and launcher packages over several routes, and falls back to
 * the managed CDN rules or single transfers when three-route mode is off. The control URL is
 * rewritten to its version-2 form, which also names the cache file; fetchActivePolicy251 asks that
 * address first and the route roots second. The staging step then maps the update of a verified
 * document onto the same roots. validateActivePolicy251 is the shared check in both steps. No
 * state is kept here: callers pass in the floor, the cached bytes and the configuration.
 */
#include "duskgate179/control/three_routes251.h"

#include <array>
#include <optional>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "base/queue.h"
#include "clientdist/package_fetch.h"
#include "duskgate179/control/managed_policy241.h"
#include "duskgate179/selfupdate/vhm_policy241.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/routes.h"
#include "duskgate179/startup/secure_files210.h"
#include "net/url.h"
#include "platform/files.h"
#include "platform/path.h"

namespace duskgate {
namespace {

using launchercontrol210::Document;

constexpr std::string_view kV1PolicyPath = "/launcher/v1/policy";
constexpr std::string_view kLaunchersPath = "/launchers/";
constexpr size_t kLegacyCacheReadLimit = 65537;

bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool packageNameChar(char c) { return isAlnum(c) || c == '.' || c == '_' || c == '~' || c == '-'; }

base::Time nowTime() { return base::Time::fromSystem(std::chrono::system_clock::now()); }

}  // namespace

base::Result<std::string> updateEndpoint251(std::string_view controlURL) {
  const base::Error invalid = base::newError(std::string(kInvalidPolicyEndpoint));
  if (!controlURLValid210(controlURL)) return invalid;
  auto u = net::parseHttpsUrl(controlURL);
  if (!u || u->query || u->fragment) return invalid;
  const std::string& path = u->writtenPath;
  if (path.find('%') != std::string::npos) return invalid;
  if (path != kV1PolicyPath && path != kV2PolicyPath) return invalid;
  // Only the one written form: a scheme in capitals or any other spelling
  // that a writer would change is refused.
  if (controlURL != "https://" + u->writtenAuthority + path) return invalid;
  // A control URL that already names version 2 comes back unchanged, so rewriting twice is
  // harmless.
  return "https://" + u->writtenAuthority + std::string(kV2PolicyPath);
}

bool v2PackageURL251(std::string_view url) {
  const std::string prefix = routeRoot(1) + std::string(kLaunchersPath);
  if (url.size() <= prefix.size() || url.substr(0, prefix.size()) != prefix) return false;
  std::string_view name = url.substr(prefix.size());
  // Five is the shortest name that fits, one letter or digit plus ".exe", as in "a.exe". The slash
  // is not among the permitted characters, so a name cannot reach into a subfolder.
  if (name.size() < 5 || name.size() > 255 || !isAlnum(name.front())) return false;
  if (name.substr(name.size() - 4) != ".exe") return false;
  for (char c : name) {
    if (!packageNameChar(c)) return false;
  }
  return true;
}

bool allowedUpdateURL251(std::string_view url) {
  if (threeUpdates251()) return v2PackageURL251(url);
  return vhmCDNURL241(url, true);
}

base::Error validateActivePolicy251(const Document& d) {
  if (!threeUpdates251()) return validateManagedVHMPolicy241(d);
  const base::Error mismatch = base::newError(std::string(kThreeRouteMismatch));
  if (d.Mirrors.size() != 3) return mismatch;
  for (int i = 0; i < 3; ++i) {
    // Mirrors count from 0 and route roots from 1. The position matters: the right three roots in
    // another order are a mismatch.
    if (d.Mirrors[size_t(i)] != routeRoot(i + 1)) return mismatch;
  }
  if (d.Launcher && !v2PackageURL251(d.Launcher->URL)) return mismatch;
  return {};
}

bool validNativeEnvelope251(const Document& d) {
  if (d.Launcher && vhmCDNURL241(d.Launcher->URL, true)) {
    if (!threeUpdates251()) return true;
    auto current = currentLauncherSequence210();
    // In three-route mode a document whose update still lies on the managed CDN passes only when
    // it describes the running launcher itself: sequence 254 is accepted by build 254 and refused
    // by build 253 or 255.
    return current && *current == d.Launcher->Sequence && !validateManagedVHMPolicy241(d);
  }
  return d.Launcher && threeUpdates251() && !validateActivePolicy251(d);
}

std::string controlPolicyCachePath251(const launcherConfig& cfg, std::string_view policyURL) {
  std::string material(policyURL);
  // URL and key together name the file, so changing either one selects a different cache and its
  // copy is not held against the new pair.
  material += '\n';
  material += cfg.ControlKey;
  return platform::joinPath(platform::joinPath(cfg.UserDir, "launcher-control210"),
                            base::sha256Hex(material) + ".json");
}

uint64_t legacyPolicyFloor251(std::string_view key, const launcherConfig& cfg,
                              const base::Time& now) {
  const std::string path = controlPolicyCachePath251(cfg, cfg.ControlURL);
  if (securePath210(path)) return 0;
  auto fd = platform::openPath(path, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return 0;
  // The handle closes when fd goes out of scope, on every way out.
  auto bytes = platform::readUpTo(*fd, kLegacyCacheReadLimit);
  if (!bytes) return 0;
  auto d = launchercontrol210::ParseAndVerify(*bytes, key, now);
  // The version-1 copy is judged by the managed rules even in three-route mode, because it lists
  // one CDN mirror and would fail the three-root check. Returning 0 leaves the caller's own floor
  // in charge.
  if (!d || validateManagedVHMPolicy241(*d)) return 0;
  return d->Revision;
}

uint64_t legacyPolicyFloor251(std::string_view key, const launcherConfig& cfg) {
  return legacyPolicyFloor251(key, cfg, nowTime());
}

std::vector<std::string> threeRouteOrder251(const launcherConfig& cfg) {
  return vhmOrderedGameMirrors(loadDownloadRoute(cfg));
}

base::Result<std::string> fetchActivePolicy251(const base::Context& ctx,
                                               const net::HttpsClient& client, std::string_view url,
                                               std::string_view key, uint64_t floor,
                                               uint64_t legacy, const launcherConfig& cfg,
                                               std::string_view cached,
                                               const ActivePolicyOptions& options) {
  if (!threeUpdates251()) {
    return fetchControlContext241(ctx, client, url, kActivePolicyMaxBytes, options.limits);
  }
  // The stricter floor applies to the primary and the routes alike: with floor 7 and legacy 9,
  // revisions 7 and 8 are refused.
  const uint64_t minimum = std::max(floor, legacy);
  auto acceptable = [&](std::string_view bytes) -> std::optional<uint64_t> {
    auto d = launchercontrol210::ParseAndVerify(bytes, key, nowTime());
    if (!d || validateActivePolicy251(*d) || d->Revision < minimum) return std::nullopt;
    // The same revision as the floor must be the very copy already cached.
    if (d->Revision == floor && bytes != cached) return std::nullopt;
    return d->Revision;
  };

  {
    // The primary gets a deadline of its own, so a server that hangs uses up none of the time set
    // aside for the routes.
    auto primaryCtx = ctx.withTimeout(options.primaryDeadline);
    auto primary =
        fetchControlContext241(primaryCtx, client, url, kActivePolicyMaxBytes, options.limits);
    primaryCtx.cancel();
    if (primary && acceptable(*primary)) return std::move(*primary);
  }
  // Tests the caller's context, not primaryCtx: a primary that merely timed out goes on to the
  // routes, while an ended run stops here.
  if (ctx.done()) return ctx.cause();

  const std::vector<std::string> roots = threeRouteOrder251(cfg);
  auto routesCtx = ctx.withTimeout(options.routesDeadline);
  // There is one slot for each root and each fetch pushes once, so tryPush always finds room. The
  // queue and routesCtx are declared before the threads, so they outlive them when the scope
  // unwinds.
  base::BoundedQueue<std::optional<std::string>> answers(roots.size());
  // jthread: started fetches are joined even if a later start throws.
  std::vector<std::jthread> fetches;
  fetches.reserve(roots.size());
  for (const std::string& root : roots) {
    fetches.emplace_back([&, root] {
      auto got = fetchControlContext241(routesCtx, client, root + std::string(kRoutePolicyPath),
                                        kActivePolicyMaxBytes, options.limits);
      answers.tryPush(got ? std::optional<std::string>(std::move(*got)) : std::nullopt);
    });
  }
  // After the joins no thread can push again, so an empty queue below means that all answers were
  // seen. The slowest route is waited for even when another has already answered.
  for (std::jthread& t : fetches) t.join();
  routesCtx.cancel();
  if (ctx.done()) return ctx.cause();

  std::optional<std::string> kept;
  uint64_t keptRevision = 0;
  bool conflict = false;
  while (auto answer = answers.tryPop()) {
    if (!*answer) continue;
    auto revision = acceptable(**answer);
    if (!revision) continue;
    // A higher revision clears an earlier conflict, so arrival order does not matter. Two
    // differing copies of 8 followed by a 9 give 9; if the 9 comes first, both copies of 8 are
    // ignored. Differing copies of the highest revision leave no winner, since nothing here tells
    // which one to prefer.
    if (!kept || *revision > keptRevision) {
      kept = std::move(**answer);
      keptRevision = *revision;
      conflict = false;
    } else if (*revision == keptRevision && **answer != *kept) {
      conflict = true;
    }
  }
  if (!kept || conflict) return base::newError(std::string(kNoThreeRoutePolicy));
  return std::move(*kept);
}

base::Result<std::string> stageVerifiedNative251(const base::Context& ctx,
                                                 const std::shared_ptr<net::HttpsClient>& client,
                                                 std::string_view stage,
                                                 const LauncherProgress& notify, const Document& d,
                                                 const launcherConfig& cfg,
                                                 const StageNativeOptions& options) {
  if (!threeUpdates251()) {
    if (!d.Launcher || !client) return base::newError("no launcher update offered");
    return stageLauncherContext241(ctx, *client, stage, notify, *d.Launcher, cfg, options.limits);
  }
  if (!d.Launcher || validateActivePolicy251(d)) {
    return base::newError(std::string(kInvalidNativeThreeRoutePolicy));
  }
  const launchercontrol210::Update update = *d.Launcher;
  // The policy check above has proved that the URL starts with route root 1, so cutting that
  // length leaves "/launchers/" and the file name, which is then appended to each root in the
  // saved order.
  const std::string objectPath = update.URL.substr(routeRoot(1).size());
  std::vector<std::string> locations;
  for (const std::string& root : threeRouteOrder251(cfg)) locations.push_back(root + objectPath);
  // The ".." is folded away as text, so a stage of "/a/stage" gives "/a/.vhm-launcher-download",
  // outside the stage folder itself.
  const std::string cache = platform::cleanPath(
      platform::joinPath(platform::joinPath(stage, ".."), kPackageDownloadCache));

  std::string candidate;
  auto consume = [&](base::Reader& package) -> base::Error {
    auto written = writeLauncherCandidate210(package, stage, {}, update);
    if (!written) return written.error();
    // The path is set only after the candidate was written; a write error goes back through
    // FetchPackage and candidate stays unused.
    candidate = std::move(*written);
    return {};
  };
  auto bounded = ctx.withTimeout(options.deadline);
  base::Error err =
      clientdist::FetchPackage(bounded, client, cache, locations, notify, update.Size,
                               update.SHA256, options.download, consume, options.timings);
  bounded.cancel();
  if (err) return base::join({errPackageTransferIncomplete, err});
  return candidate;
}

}  // namespace duskgate
