// The partner edition's launcher updates: for every official launcher
// update the operator publishes a second signed policy, signed with the same
// control key, that names the partner executable and binds it to the
// official one; partner executables carry a 15-byte marker resource.
//
// Every check here fails with the one error errKorrinMismatch (by identity);
// only the path, open and read errors of the stored copy and the errors of
// saving it pass up unchanged. The partner cache is the control-policy cache
// path + ".korrin"; callers hold the control-policy cache lock around
// rememberKorrinPolicy, fetchKorrinUpdate and selectKorrinUpdate, which
// serialises the partner cache between processes too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "duskgate179/selfupdate/launcher_transfer210.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/errors.h"
#include "launchercontrol210/control210.h"
#include "net/https_client.h"
#include "platform/resources.h"

namespace duskgate {

inline constexpr size_t kKorrinPolicyMaxBytes = 32768;
inline constexpr uint32_t kKorrinMarkerResource = 304;
inline constexpr size_t kKorrinMarkerBytes = 15;

// The partner policy's path below a route root: "/launcher/v2/korrin/<seq>.json".
std::string korrinPolicyPath(uint64_t officialSequence);

// No error only when the build is in three-route mode, both documents carry
// an update accepted by validateActivePolicy251, the updates agree on
// sequence, version and required, both digests are lower-case hex and
// differ, the partner notice is exactly the marker tag, one space and the
// official digest, and the partner URL is route root 1 +
// "/launchers/VHM-Korrin-<seq>-<first 12 digest characters>.exe".
// Otherwise errKorrinMismatch.
base::Error validateKorrinPair(const launchercontrol210::Document& official,
                               const launchercontrol210::Document& partner);

// The stored partner copy at path: securePath210's error or the open error
// (a missing file included) unchanged; errKorrinMismatch for a file that
// isn't regular or is larger than kKorrinPolicyMaxBytes.
base::Result<std::string> readKorrinPolicy(std::string_view path);

// Stores the verified partner envelope bytes (document partner) at path
// unless that would go back: a missing copy is written; an existing one must
// verify at its own issue time and carry an update, and partner's sequence
// and revision must be at least the stored ones, with identical bytes at an
// equal revision (then nothing is written). Else errKorrinMismatch; read
// errors other than a missing file and save errors unchanged.
base::Error rememberKorrinPolicy(std::string_view path, std::string_view key,
                                 std::string_view bytes,
                                 const launchercontrol210::Document& partner);

struct KorrinFetchOptions {
  // One deadline over the three route fetches.
  std::chrono::milliseconds deadline{4000};
  LauncherTransferLimits limits = kControlTransferLimits;
};

struct KorrinUpdate {
  std::string bytes;  // the partner envelope exactly as fetched
  std::shared_ptr<const launchercontrol210::Update> update;
};

// Fetches the partner policy for official's update from route roots 1, 2
// and 3 at once and waits for all three. Verified answers must all pair
// with official and be byte-identical; unverified ones (failed fetches
// included) are ignored. The accepted copy is remembered at path. Requires
// three-route mode and an official update above launcherSequence. Errors:
// errKorrinMismatch, rememberKorrinPolicy's, or ctx.cause() once ctx has
// ended (nothing is remembered then). Blocks up to the deadline.
base::Result<KorrinUpdate> fetchKorrinUpdate(const base::Context& ctx,
                                             const net::HttpsClient& client, std::string_view key,
                                             std::string_view path,
                                             const launchercontrol210::Document& official,
                                             const KorrinFetchOptions& options = {});

// Turns the partner fetch into cfg's launcher update: on success the
// official envelope moves to korrinOfficialPolicy, the partner one becomes
// controlPolicy210 and its update controlUpdate210; on failure a required
// official update becomes a placeholder (version, sequence, required, no
// URL/digest/size) that blocks sign-in. A status line is appended to
// controlStatus210 either way. Blocks like fetchKorrinUpdate; callers tell
// an interrupted fetch by ctx.done().
void selectKorrinUpdate(const base::Context& ctx, launcherConfig& cfg,
                        const net::HttpsClient& client, std::string_view key, std::string_view path,
                        const launchercontrol210::Document& official,
                        const KorrinFetchOptions& options = {});

// Whether the open executable holds resource RCDATA 304 of exactly 15 bytes
// equal to the build's marker tag. Any read failure answers false.
bool hasKorrinMarker(const platform::ResourceImage& module);

// Opens the executable at path for reading only (nothing is loaded or run)
// and checks its marker: errKorrinMismatch on any failure.
base::Error verifyKorrinMarker(std::string_view path);

}  // namespace duskgate
