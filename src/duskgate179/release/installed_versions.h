// What the launcher knows of releases already on the disk: the stored
// manifest of the last ready release, the older release an update starts
// from, and the last locally verified install shown by the native bridge.
// The launcher's part lives in launcher.h (readLocalReleaseEnvelope229,
// lastInstalledManifest229, updateBase229, reportLocal254,
// verifyForDisplay254, recheckAfterFailure254, keepInstalledOffline251).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "duskgate179/launcher.h"

namespace duskgate {

inline constexpr size_t kLocalEnvelopeMaxBytes = 16777216;
inline constexpr std::string_view kKeptOfflineMessage =
    "無法連線至遊戲伺服器，已保留現有遊戲，連線恢復後會重新確認版本。";

// The bridge's "installed-versions" frame: the frame name, the launcher
// sequence ("0" when it does not parse), and the identity and version of
// page.installed254 when it names the page's confirmed root (else empty).
std::vector<std::string> installedVersionFrame254(const launcherPage& page);

// A receipt of root/.ready: the release it names and its modification time.
struct ReceiptFile {
  std::string identity;
  int64_t mtimeNS = 0;
};
// The receipts of root/.ready (regular files named by a release identity and
// ".json", no link on the way), in name order.
std::vector<ReceiptFile> listReceipts(const std::string& root);

// True when root/.ready holds a regular file named by a release identity
// and ".json" (no link on the way).
bool holdsInstallReceipt(const std::string& root);

}  // namespace duskgate
