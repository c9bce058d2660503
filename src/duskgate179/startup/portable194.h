// Signed release manifests a portable launcher carries beside itself
// (<portableBase>/manifests/<identity>.json), and the transport release work
// uses when a portable install must not download. The two launcher methods
// are declared in launcher.h: portableManifest194 and
// fetchManifestForStatus194.
#pragma once

#include <cstddef>

#include "net/https_client.h"

namespace duskgate {

inline constexpr size_t kPortableManifestLimit = 16 << 20;

// Client options whose every request fails at once with
// "目前未開放客戶端下載，只能校驗已有客戶端檔案"; no connection is made.
net::ClientOptions portableNoDownload194();

}  // namespace duskgate
