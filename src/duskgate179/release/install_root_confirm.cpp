// launcher::confirmInstallRoot.
#include <string>

#include "clientdist/install.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/startup/settings.h"

namespace duskgate {
namespace {

constexpr std::string_view kUnusableRoot = "無法使用這個安裝位置，請瀏覽選擇可用磁碟上的目錄。";
constexpr std::string_view kSaveFailed = "無法儲存遊戲安裝目錄。";
constexpr std::string_view kRestartAfterWork = "正在結束上一項下載，隨後將在新位置開始。";

}  // namespace

std::string launcher::confirmInstallRoot() {
  std::lock_guard lock(mu);
  if (starting || running) return std::string(kInstallRootBusyMessage);
  if (installConfirmed) return {};
  if (clientdist::CheckInstallTarget(installRoot)) return std::string(kUnusableRoot);
  if (saveLauncherSetting(installLocationFile(cfg), installRoot)) return std::string(kSaveFailed);
  installConfirmed = true;
  startDesktopSetup();
  // Work that still runs belongs to the root the player left; its end step
  // starts the update here.
  if (!releaseView.Busy)
    return beginReleaseLockedWithMaintenance(releaseWorkMode::update, true, false);
  restartInstall = true;
  releaseView.Message = std::string(kRestartAfterWork);
  return {};
}

}  // namespace duskgate
