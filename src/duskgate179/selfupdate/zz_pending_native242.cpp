// TEMPORARY: see zz_pending_native242.h.
#include "duskgate179/selfupdate/zz_pending_native242.h"

#include <fmt/format.h>

#include "duskgate179/startup/secure_files210.h"
#include "launchercontrol210/control210.h"
#include "platform/files.h"
#include "platform/path.h"

namespace duskgate {

// Compares the marker's whole text with the configured update, so a marker left by another
// sequence or digest does not count. With sequence 7 the file must read "7 ", the digest and a
// newline. An absent, refused or unreadable marker gives false.
bool nativeUpdateFailed242(const launcherConfig& cfg) {
  const auto& u = cfg.controlUpdate210;
  if (!u || !platform::isAbsolutePath(cfg.desktopLauncher)) return false;
  std::string marker = platform::cleanPath(cfg.desktopLauncher) + ".update-failed";
  if (securePath210(marker)) return false;
  // Non-blocking, so that a FIFO under this name cannot hold up the open.
  auto fd = platform::openPath(marker, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return false;
  auto text = platform::readUpTo(*fd, 128);
  return text && *text == fmt::format("{} {}\n", u->Sequence, u->SHA256);
}

base::Error prepareNativeSelfUpdate242(const base::Context&,
                                       const std::shared_ptr<net::HttpsClient>&,
                                       const LauncherProgress&, const launcherConfig&) {
  return base::newError("native shell self-update is not built yet");
}

}  // namespace duskgate
