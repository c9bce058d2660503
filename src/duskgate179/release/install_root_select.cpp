#include <functional>
#include <string>
#include <vector>

#include "base/text.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/install_location.h"
#include "platform/path.h"

namespace duskgate {
namespace {

// The folder the player picked with the game folder name appended, unless
// its last element already is that name in any letter case.
std::string gameFolderIn(std::string_view picked) {
  std::string folder = platform::cleanPath(picked);
  std::vector<std::string> elements = platform::pathElements(folder);
  if (!elements.empty() && base::equalFold(elements.back(), kGameFolderName)) return folder;
  return platform::joinPath(folder, kGameFolderName);
}

}  // namespace

std::string launcher::selectInstallRoot(const std::string& folder) {
  if (cfg.Portable) return std::string(kInstallRootPortableMessage);
  if (!platform::isAbsolutePath(folder) || platform::hasNul(folder))
    return std::string(kInstallRootInvalidMessage);
  auto root = checkInstallLocation(gameFolderIn(folder), cfg.UserDir);
  if (!root) return root.error().message();

  std::function<void()> stop;
  {
    std::lock_guard lock(mu);
    if (starting || running) return std::string(kInstallRootBusyMessage);
    // Linux paths differ by letter case: only the very same root is a no-op.
    if (*root == installRoot) return {};
    installRoot = *root;
    installConfirmed = false;
    restartInstall = false;
    manifest.reset();
    stop = stopDownload;
    bool busy = releaseView.Busy;
    releaseView = {};
    releaseView.Busy = busy;
    releaseView.Message = std::string(kInstallRootConfirmMessage);
  }
  // Called outside mu: a cancel may run callbacks that take it.
  if (stop) stop();
  return {};
}

}  // namespace duskgate
