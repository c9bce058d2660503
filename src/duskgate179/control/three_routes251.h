// The three-route launcher policy: in a managed three-route build the
// version-2 control policy is also published on each route root, launcher
// packages come from all three roots through the resumable download, and
// the release channel is decided by two routes agreeing. Outside that mode
// the functions fall back to the managed-CDN rules or the plain transfers.
// threeUpdates251 itself lives in build_settings.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "clientdist/install_store.h"
#include "clientdist/resumable_download.h"
#include "duskgate179/selfupdate/launcher_stage241.h"
#include "duskgate179/selfupdate/launcher_transfer210.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/errors.h"
#include "launchercontrol210/control210.h"
#include "net/https_client.h"

namespace duskgate {

inline constexpr std::string_view kInvalidPolicyEndpoint = "invalid launcher policy endpoint";
inline constexpr std::string_view kInvalidNativeThreeRoutePolicy =
    "invalid native three-route policy";
inline constexpr std::string_view kThreeRouteMismatch = "登入器更新線路與簽名設定不相符";
inline constexpr std::string_view kNoThreeRoutePolicy = "無可用的三線簽名設定";
inline constexpr std::string_view kNoChannelConsensus = "無法確認預下載版本，請稍後再試。";

inline constexpr std::string_view kV2PolicyPath = "/launcher/v2/policy";
// The policy's path below a route root.
inline constexpr std::string_view kRoutePolicyPath = "/launcher/v2/policy.json";
inline constexpr size_t kActivePolicyMaxBytes = 65536;
// Folder beside the update stage where the package fetch keeps its partial
// object, so an interrupted download resumes next time.
inline constexpr std::string_view kPackageDownloadCache = ".vhm-launcher-download";

// The control URL with the path "/launcher/v2/policy". Accepted only when it
// passes controlURLValid210, has no query (not even "?"), no escaped path,
// serialises back to the same text and its path is "/launcher/v1/policy" or
// "/launcher/v2/policy"; otherwise "invalid launcher policy endpoint".
base::Result<std::string> updateEndpoint251(std::string_view controlURL);

// Route root 1 + "/launchers/" + a file name of 5..255 characters from
// [A-Za-z0-9._~-], starting with a letter or digit and ending in ".exe".
bool v2PackageURL251(std::string_view url);

// v2PackageURL251 in three-route mode, else a managed CDN executable URL.
bool allowedUpdateURL251(std::string_view url);

// Outside three-route mode validateManagedVHMPolicy241. In it, Mirrors must
// be exactly route roots 1, 2, 3 in order and an offered update's URL must
// pass v2PackageURL251; otherwise "登入器更新線路與簽名設定不相符".
base::Error validateActivePolicy251(const launchercontrol210::Document& d);

// Whether a verified policy may drive the native-shell update.
bool validNativeEnvelope251(const launchercontrol210::Document& d);

// The control-policy cache file for policyURL: UserDir/launcher-control210/
// hex(SHA-256(policyURL + "\n" + cfg.ControlKey)) + ".json".
std::string controlPolicyCachePath251(const launcherConfig& cfg, std::string_view policyURL);

// The revision of the version-1 cache (computed from cfg.ControlURL without
// the rewrite) when it verifies with key at now and passes the managed
// rules; 0 otherwise. Takes no lock; never fails.
uint64_t legacyPolicyFloor251(std::string_view key, const launcherConfig& cfg);
uint64_t legacyPolicyFloor251(std::string_view key, const launcherConfig& cfg,
                              const base::Time& now);

struct ActivePolicyOptions {
  std::chrono::milliseconds primaryDeadline{5000};
  // One deadline over the three route fetches.
  std::chrono::milliseconds routesDeadline{4000};
  LauncherTransferLimits limits = kControlTransferLimits;
};

// The policy bytes to use. Outside three-route mode one fetch of url,
// returned unchecked. In it, an answer is acceptable when it verifies with
// key, passes validateActivePolicy251, its revision is at least
// max(floor, legacy) and, at revision == floor, its bytes equal cached. The
// primary url is asked first; otherwise the three route roots (in the saved
// route's order) are asked at once and the highest acceptable revision wins
// unless another acceptable answer of that revision differs: then, or with
// none, "無可用的三線簽名設定". Blocks up to both deadlines; the fetches
// run under ctx, and in three-route mode a ctx that has ended fails the
// call with ctx.cause().
base::Result<std::string> fetchActivePolicy251(const base::Context& ctx,
                                               const net::HttpsClient& client, std::string_view url,
                                               std::string_view key, uint64_t floor,
                                               uint64_t legacy, const launcherConfig& cfg,
                                               std::string_view cached,
                                               const ActivePolicyOptions& options = {});

struct StageNativeOptions {
  std::chrono::milliseconds deadline{900000};
  clientdist::DownloadOptions download{true, std::chrono::seconds(10), std::chrono::seconds(15),
                                       262144};
  clientdist::ResumeTimings timings{};
  // Only outside three-route mode.
  LauncherTransferLimits limits = kLauncherFileTransferLimits;
};

// Stages d's launcher update into stage and returns the candidate's path.
// Outside three-route mode stageLauncherContext241. In it, d needs an update
// and validateActivePolicy251 ("invalid native three-route policy"), and the
// package is fetched resumably from the three route roots into
// kPackageDownloadCache beside stage; a failure comes back joined with
// errPackageTransferIncomplete (errors.h). Blocks.
base::Result<std::string> stageVerifiedNative251(
    const base::Context& ctx, const std::shared_ptr<net::HttpsClient>& client,
    std::string_view stage, const LauncherProgress& notify, const launchercontrol210::Document& d,
    const launcherConfig& cfg, const StageNativeOptions& options = {});

// The route roots in the order the saved route choice gives.
std::vector<std::string> threeRouteOrder251(const launcherConfig& cfg);

}  // namespace duskgate
