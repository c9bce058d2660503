// Fetching the release status from the test server and signed release
// manifests from the download routes (launcher::fetchManifest).
#pragma once

#include <chrono>
#include <cstddef>

#include "base/context.h"
#include "base/result.h"
#include "clientdist/release_status.h"
#include "duskgate179/startup/remote.h"

namespace duskgate {

inline constexpr size_t kRealmStatusLimit = 4096;
inline constexpr size_t kManifestLimit = 16 << 20;

// The release status the realm serves at "/realm/v1/release". Any failure of
// the request gives "無法取得開服狀態，請稍後重試" (cause dropped); a body
// that arrives is ParseStatus'd and its error returned unchanged. Blocks.
base::Result<clientdist::Status> realmReleaseStatus(const base::Context& ctx,
                                                    const remoteRealm& realm);

// Per-request time-out of a manifest fetch over `routes` routes: 15 s, 6 s
// when a three-route build has more than one route to try.
std::chrono::milliseconds manifestFetchTimeout(size_t routes);

}  // namespace duskgate
