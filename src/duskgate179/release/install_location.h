// Where the game client lives: the rule that keeps the install root and the
// user data folder apart, the root the launcher starts with, and the root the
// partner desktop launcher's installer implies.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "duskgate179/startup/config.h"
#include "platform/registry.h"

namespace duskgate {

// The settings file below UserDir that remembers the confirmed root.
inline constexpr std::string_view kInstallLocationFileName = "launcher-install-location.json";
// Appended to a folder the player picks unless it already ends in it.
inline constexpr std::string_view kGameFolderName = "Veyrholm-QJ版";

// Installer keys below HKEY_CURRENT_USER and the value naming the folder the
// installer put its launcher in.
inline constexpr std::string_view kKorrinInstallerKey = "Software\\VHM\\KorrinLauncherInstaller";
inline constexpr std::string_view kPlainInstallerKey = "Software\\VHM\\LauncherInstaller";
inline constexpr std::string_view kInstallPathValueName = "InstallPath";
// Largest InstallPath value read, in bytes.
inline constexpr size_t kRegisteredPathMaxBytes = 65536;

inline constexpr std::string_view kDesktopLauncherFileName = "KorrinVeyrholm GO.exe";

// Messages of launcher::selectInstallRoot.
inline constexpr std::string_view kInstallRootPortableMessage =
    "可攜版使用登入器旁的 Game 目錄。請整體移動資料夾後重新開啟登入器。";
inline constexpr std::string_view kInstallRootInvalidMessage = "請選擇有效的安裝位置。";
inline constexpr std::string_view kInstallRootBusyMessage = "請關閉遊戲後更改安裝目錄。";
inline constexpr std::string_view kInstallRootConfirmMessage =
    "請確認安裝目錄。確認後會建立遊戲資料夾並下載。";

// Both paths absolute, free of double quotes, CR, LF and NUL; the root not
// "/"; neither folder the other or inside it (element by element, ignoring
// letter case, since this rule only refuses). Returns the cleaned root, or an
// error whose text is the player message. Pure: touches no file.
base::Result<std::string> checkInstallLocation(std::string_view root, std::string_view userDir);

struct SavedRoot {
  std::string root;
  bool confirmed = false;
};

// UserDir/launcher-install-location.json; empty when UserDir is not absolute.
std::string installLocationFile(const launcherConfig& cfg);

// The root to start with: a portable configuration's InstallRoot,
// confirmed; else the saved root when checkInstallLocation still accepts it
// against UserDir (cleaned), confirmed; else InstallRoot, unconfirmed.
// Reads one small file; takes no lock.
SavedRoot savedInstallRoot(const launcherConfig& cfg);

// The InstallPath value of keyPath below HKEY_CURRENT_USER: a REG_SZ of an
// even size above 1 byte and at most kRegisteredPathMaxBytes, as UTF-8 up to
// its first NUL. Empty on any failure (missing key or value, another type, a
// bad size or key path). May block on the file system.
std::string readRegisteredLauncherDirectory(std::string_view keyPath,
                                            const platform::RegistryReader& reader);
std::string readRegisteredLauncherDirectory(std::string_view keyPath);

// The install root for a bridge the partner desktop launcher started:
// registeredFolder/Game when the configuration is portable with bundled
// native data, desktopLauncher is "KorrinVeyrholm GO.exe" (any letter case)
// inside exactly registeredFolder, the candidate passes
// checkInstallLocation, and either it holds game data or InstallRoot holds
// none. Otherwise InstallRoot unchanged. Lists folders; takes no lock.
std::string msiDefaultGameRoot(std::string_view registeredFolder, const launcherConfig& cfg);

// True when one of root's folders "versions", ".ready", ".chunks",
// ".staging" opens and lists at least one entry. Links below root are not
// followed. Blocks on the file system.
bool hasNativeGameData(std::string_view root);

}  // namespace duskgate
