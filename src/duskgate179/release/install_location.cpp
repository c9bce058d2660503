/*
 * Decides which folder the game is installed in, and refuses folders that would mix with the user
 * data. checkInstallLocation is the gate: a root taken from the saved setting or built from a
 * registered installer folder is returned only after passing it, while cfg.InstallRoot is the
 * fallback and is returned as it stands. The path rules work on text alone; the disk is touched
 * only to read the setting, query the registry and look for game data. Failures end in a fallback
 * or an empty result, except in checkInstallLocation, which returns the player's message.
 */
#include "duskgate179/release/install_location.h"

#include <array>
#include <utility>
#include <vector>

#include "base/text.h"
#include "duskgate179/startup/settings.h"
#include "platform/files.h"
#include "platform/folder_open.h"
#include "platform/path.h"

namespace duskgate {
namespace {

bool usablePath(std::string_view p) {
  // The explicit length 4 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it.
  return platform::isAbsolutePath(p) &&
         p.find_first_of(std::string_view("\"\r\n\0", 4)) == std::string_view::npos;
}

// True when inner is outer or lies below it; both cleaned and absolute.
bool within(std::string_view outer, std::string_view inner) {
  std::vector<std::string> o = platform::pathElements(outer);
  std::vector<std::string> i = platform::pathElements(inner);
  // Whole elements are compared, so "/games/ab" is not inside "/games/a". This test also keeps
  // i[k] in range below.
  if (o.size() > i.size()) return false;
  for (size_t k = 0; k < o.size(); k++) {
    if (!base::equalFold(o[k], i[k])) return false;
  }
  return true;
}

// The folder a cleaned absolute path lies in, and its last element.
std::pair<std::string, std::string> splitLast(std::string_view cleanAbsolute) {
  // Needs a path with a slash, which usablePath ensures for the caller. "/opt/x.exe" gives "/opt"
  // and "x.exe"; for "/x.exe" the slash is at 0 and the empty folder becomes "/".
  size_t slash = cleanAbsolute.rfind('/');
  std::string dir(cleanAbsolute.substr(0, slash));
  return {dir.empty() ? "/" : dir, std::string(cleanAbsolute.substr(slash + 1))};
}

bool launchedByDesktopLauncher(std::string_view registered, const launcherConfig& cfg) {
  if (!cfg.bundledNative || !cfg.Portable || !usablePath(registered)) return false;
  if (!usablePath(cfg.desktopLauncher)) return false;
  auto [folder, name] = splitLast(platform::cleanPath(cfg.desktopLauncher));
  // Folders differing in letter case are different folders here, so the
  // installer's folder must be the launcher's exactly.
  return base::equalFold(name, kDesktopLauncherFileName) &&
         platform::cleanPath(registered) == folder;
}

}  // namespace

base::Result<std::string> checkInstallLocation(std::string_view root, std::string_view userDir) {
  if (!usablePath(root) || !usablePath(userDir)) return base::newError("請選擇有效的絕對路徑。");
  std::string cleanRoot = platform::cleanPath(root);
  std::string cleanUser = platform::cleanPath(userDir);
  if (cleanRoot == "/") return base::newError("請選擇磁碟下的遊戲資料夾。");
  // Both directions are tested, since either folder may be the outer one; equal paths are refused
  // too.
  if (within(cleanRoot, cleanUser) || within(cleanUser, cleanRoot))
    return base::newError("遊戲安裝目錄必須與遊戲資料目錄分開。");
  return cleanRoot;
}

std::string installLocationFile(const launcherConfig& cfg) {
  if (!platform::isAbsolutePath(cfg.UserDir)) return {};
  return platform::joinPath(cfg.UserDir, kInstallLocationFileName);
}

SavedRoot savedInstallRoot(const launcherConfig& cfg) {
  if (cfg.Portable) return {cfg.InstallRoot, true};
  std::string file = installLocationFile(cfg);
  std::string saved = file.empty() ? std::string() : readLauncherSetting(file);
  // A saved root that no longer passes, for example because UserDir now lies inside it, is ignored
  // and the default comes back unconfirmed.
  if (!saved.empty()) {
    auto root = checkInstallLocation(saved, cfg.UserDir);
    if (root) return {*root, true};
  }
  return {cfg.InstallRoot, false};
}

std::string readRegisteredLauncherDirectory(std::string_view keyPath,
                                            const platform::RegistryReader& reader) {
  auto value = reader.query(keyPath, kInstallPathValueName, kRegisteredPathMaxBytes);
  if (!value || value->type != platform::kRegSZ) return {};
  const std::string& d = value->data;
  if (d.size() <= 1 || d.size() % 2 != 0) return {};
  std::u16string text;
  for (size_t i = 0; i < d.size(); i += 2) {
    // Units are little-endian: bytes 0x48 0x72 give 0x7248. Going through uint8_t stops a byte
    // above 0x7F from being sign-extended into the other half.
    char16_t unit = char16_t(uint8_t(d[i]) | uint16_t(uint8_t(d[i + 1])) << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return base::fromUTF16(text);
}

std::string readRegisteredLauncherDirectory(std::string_view keyPath) {
  return readRegisteredLauncherDirectory(keyPath, platform::FileRegistryReader());
}

std::string msiDefaultGameRoot(std::string_view registeredFolder, const launcherConfig& cfg) {
  if (!launchedByDesktopLauncher(registeredFolder, cfg)) return cfg.InstallRoot;
  auto candidate = checkInstallLocation(
      platform::joinPath(platform::cleanPath(registeredFolder), "Game"), cfg.UserDir);
  if (!candidate) return cfg.InstallRoot;
  // The default wins only when it alone holds game data, so an existing install is not left
  // behind; with both empty, the candidate is taken.
  if (hasNativeGameData(*candidate) || !hasNativeGameData(cfg.InstallRoot)) return *candidate;
  return cfg.InstallRoot;
}

bool hasNativeGameData(std::string_view root) {
  if (!platform::isAbsolutePath(root)) return false;
  auto dir = platform::openFolderFollowing(platform::cleanPath(root));
  if (!dir) return false;
  static constexpr std::array<std::string_view, 4> kDataFolders = {"versions", ".ready", ".chunks",
                                                                   ".staging"};
  for (std::string_view name : kDataFolders) {
    auto sub = platform::openBeneath(*dir, name, platform::kReadOnly | platform::kDirectory);
    // A folder that is missing or can't be opened or listed counts as empty, and the next name is
    // tried.
    if (!sub) continue;
    auto names = platform::listDir(*sub);
    if (names && !names->empty()) return true;
  }
  return false;
}

}  // namespace duskgate
