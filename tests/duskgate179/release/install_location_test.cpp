/*
 * Checks how the game's install folder is chosen and validated, from plain path rules up to the
 * default derived from a registered launcher folder. Path checks run on strings alone, while the
 * saved location, registry values and game data are read from files in a temporary folder. A saved
 * or derived root is used only when it passes its conditions, and otherwise the configured root
 * stands. The tables mostly change one condition per row, so a failing label points at the rule
 * that broke.
 */
#include "duskgate179/release/install_location.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/text.h"
#include "duskgate179/startup/settings.h"
#include "platform/registry.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::TempDir;

// Both paths must be absolute and free of quotes and control characters, then the root must not be
// the volume itself, and finally neither path may equal or contain the other. Paths are cleaned
// first: "/x/.." becomes "/" and gets the volume message, and "/a/b/../root" becomes "/a/root",
// which contains "/a/root/user".
TEST(CheckInstallLocationTest, KeepsRootAndUserDataApart) {
  const std::string kInvalid = "請選擇有效的絕對路徑。";
  const std::string kVolume = "請選擇磁碟下的遊戲資料夾。";
  const std::string kApart = "遊戲安裝目錄必須與遊戲資料目錄分開。";
  // Containment goes by whole path components, so "/data/gamer" is not inside "/data/game". The
  // NUL case passes its length of 10 explicitly, since the string would otherwise end at
  // "/games/a".
  struct Case {
    std::string root, user;
    std::string want;  // the cleaned root, or the message
    bool ok;
  } cases[] = {
      {"/games/Veyrholm//./x/../", "/home/u/data", "/games/Veyrholm", true},
      {"/data/game", "/data/gamer", "/data/game", true},  // a shared prefix is not inside
      {"/data/gamer", "/data/game", "/data/gamer", true},
      {"games", "/home/u/data", kInvalid, false},
      {"/games", "data", kInvalid, false},
      {"", "/home/u/data", kInvalid, false},
      {"/games/\"x\"", "/home/u/data", kInvalid, false},
      {"/games/a\nb", "/home/u/data", kInvalid, false},
      {"/games", "/home/u/da\rta", kInvalid, false},
      {std::string("/games/a\0b", 10), "/home/u/data", kInvalid, false},
      {"/", "/home/u/data", kVolume, false},
      {"/x/..", "/home/u/data", kVolume, false},
      {"/games", "/games", kApart, false},
      {"/games", "/games/user", kApart, false},
      {"/games/root", "/games", kApart, false},
      {"/Games/Root", "/games/root/data", kApart, false},  // letter case plays no part
      {"/games/root", "/GAMES", kApart, false},
      {"/games/root", "/", kApart, false},
      {"/a/b/../root", "/a/root/user", kApart, false},  // cleaned before comparing
  };
  for (const auto& c : cases) {
    auto got = checkInstallLocation(c.root, c.user);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.root << " | " << c.user << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.root;
    } else {
      ASSERT_FALSE(got.has_value()) << c.root << " | " << c.user;
      EXPECT_EQ(got.error().message(), c.want) << c.root << " | " << c.user;
    }
  }
}

// A saved root is checked again on reading, and one that fails gives way to the configured root
// with confirmed false. Portable mode skips the file and counts as confirmed even when nothing was
// saved.
TEST(SavedInstallRootTest, TakesTheSavedRootOnlyWhileItStillPasses) {
  TempDir tmp;
  const std::string user = tmp.join("user"), configured = tmp.join("game");
  struct Case {
    bool portable;
    std::string saved;  // "" writes no file
    std::string root;
    bool confirmed;
  } cases[] = {
      {false, "", configured, false},
      {false, "/games/x/../Veyrholm-QJ版/", "/games/Veyrholm-QJ版", true},
      {true, "/games/Veyrholm-QJ版", configured, true},  // portable ignores the file
      {true, "", configured, true},
      {false, "games", configured, false},
      {false, "/", configured, false},
      {false, user + "/game", configured, false},
      {false, tmp.path(), configured, false},
      {false, "/games/\"x\"", configured, false},
  };
  for (const auto& c : cases) {
    launcherConfig cfg;
    cfg.UserDir = user;
    cfg.InstallRoot = configured;
    cfg.Portable = c.portable;
    std::string file = installLocationFile(cfg);
    ASSERT_EQ(file, user + "/launcher-install-location.json");
    ::unlink(file.c_str());
    // All cases share one user folder, so the file from the previous case is unlinked first. For
    // an empty saved value it then stays absent.
    if (!c.saved.empty()) {
      ASSERT_FALSE(saveLauncherSetting(file, c.saved));
    }
    SavedRoot got = savedInstallRoot(cfg);
    EXPECT_EQ(got.root, c.root) << c.saved;
    EXPECT_EQ(got.confirmed, c.confirmed) << c.saved;
  }
}

// The bytes the registry keeps for a string: UTF-16LE, with its NUL.
std::string regString(std::string_view utf8, bool terminated = true) {
  std::string out;
  std::u16string units = base::toUTF16(utf8);
  if (terminated) units.push_back(0);
  for (char16_t u : units) {
    // The low byte goes first: "/" is 002F and is stored as 2F 00. Characters outside the basic
    // plane arrive from toUTF16 as two units and are written the same way.
    out.push_back(char(u & 0xff));
    out.push_back(char(u >> 8));
  }
  return out;
}

// Anything but a plain string of acceptable size reads as an empty result, not as an error. A
// missing NUL is tolerated, text after the first NUL is dropped, and a lone surrogate (bytes 00
// D8) becomes U+FFFD, which is EF BF BD in UTF-8.
TEST(RegisteredLauncherDirectoryTest, OnlyAPlainStringOfSoundSize) {
  TempDir tmp;
  // The slash and 32766 letters make 32767 units, and the NUL brings them to 32768, or 65536
  // bytes. One more letter gives 65538 bytes and is refused.
  const std::string longPath = "/" + std::string(32766, 'a');  // 65,536 bytes with its NUL
  struct Case {
    std::string label;
    uint32_t type;
    std::string data;
    std::string want;
  } cases[] = {
      {"string", platform::kRegSZ, regString("/opt/夥伴/啟動器"), "/opt/夥伴/啟動器"},
      {"no NUL", platform::kRegSZ, regString("/opt/p", false), "/opt/p"},
      {"cut at NUL", platform::kRegSZ, regString(std::string("/opt/p\0/evil", 12)), "/opt/p"},
      {"only NUL", platform::kRegSZ, regString(""), ""},
      {"largest", platform::kRegSZ, regString(longPath), longPath},
      {"too large", platform::kRegSZ, regString(longPath + "a"), ""},
      {"expandable", platform::kRegExpandSZ, regString("/opt/p"), ""},
      {"binary", platform::kRegBinary, regString("/opt/p"), ""},
      {"odd size", platform::kRegSZ, regString("/opt/p") + "x", ""},
      {"one byte", platform::kRegSZ, "/", ""},
      {"empty", platform::kRegSZ, "", ""},
      {"lone surrogate", platform::kRegSZ, std::string("/\0\x00\xd8", 4), "/\xef\xbf\xbd"},
  };
  platform::FileRegistryReader reader(tmp.path());
  for (const auto& c : cases) {
    // Each case overwrites the same value file, so no cleanup is needed between them.
    tmp.writeFile("Software/VHM/LauncherInstaller/InstallPath",
                  platform::registryValueFileBytes(c.type, c.data));
    EXPECT_EQ(readRegisteredLauncherDirectory(kPlainInstallerKey, reader), c.want) << c.label;
  }
  EXPECT_EQ(readRegisteredLauncherDirectory(kKorrinInstallerKey, reader), "");  // missing key
  // A key path with a ".." component yields nothing, so a key name cannot climb out of the store's
  // folder.
  EXPECT_EQ(readRegisteredLauncherDirectory("Software\\..\\VHM", reader), "");
}

TEST(RegisteredLauncherDirectoryTest, ReadsTheCurrentUsersStore) {
  TempDir tmp;
  // The guard must stay alive during the reads below, because the call without a reader finds the
  // user's store under the data home, in registry/HKEY_CURRENT_USER.
  testsupport::ScopedDataHome home(tmp.path());
  tmp.writeFile("registry/HKEY_CURRENT_USER/Software/VHM/KorrinLauncherInstaller/InstallPath",
                platform::registryValueFileBytes(platform::kRegSZ, regString("/opt/partner")));
  EXPECT_EQ(readRegisteredLauncherDirectory(kKorrinInstallerKey), "/opt/partner");
  EXPECT_EQ(readRegisteredLauncherDirectory(kPlainInstallerKey), "");
}

// One entry in versions, .ready, .chunks or .staging is enough, whatever its kind. The names match
// by exact case, so "Versions" does not count, and a plain file named versions neither counts nor
// stops the look into .staging.
TEST(NativeGameDataTest, AnyDataFolderWithAnEntry) {
  struct Case {
    std::string label;
    std::vector<std::string> files, dirs;
    bool want;
  } cases[] = {
      {"nothing", {}, {}, false},
      {"empty folders", {}, {"versions", ".ready", ".chunks", ".staging"}, false},
      {"versions", {"versions/1.0/x"}, {}, true},
      {"ready", {".ready/1.0"}, {}, true},
      {"chunks", {}, {".chunks/ab"}, true},  // an empty folder is an entry
      {"staging after a file", {"versions", ".staging/p"}, {}, true},
      {"other folders", {"Versions/x", "game/x", ".cache/x"}, {}, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    for (const auto& f : c.files) tmp.writeFile(f, "x");
    for (const auto& d : c.dirs) tmp.makeDir(d);
    EXPECT_EQ(hasNativeGameData(tmp.path()), c.want) << c.label;
  }
  TempDir tmp;
  tmp.writeFile("elsewhere/x", "x");
  // The link leads to a folder that does hold an entry, so the false result shows that a linked
  // data folder is not followed.
  ASSERT_EQ(::symlink(tmp.join("elsewhere").c_str(), tmp.join("versions").c_str()), 0);
  EXPECT_FALSE(hasNativeGameData(tmp.path())) << "linked versions folder";
  EXPECT_FALSE(hasNativeGameData(tmp.join("missing")));
  EXPECT_FALSE(hasNativeGameData("relative"));
}

// The derived root is the Game folder below the registered launcher folder. It needs a bundled,
// portable setup and a desktop launcher of the expected name directly in that folder; otherwise
// the configured root is returned. The launcher's file name may differ in letter case, its folder
// may not.
TEST(MsiDefaultGameRootTest, DerivesTheRootFromTheRegisteredLauncherFolder) {
  // Tells which of the two roots already holds game data. Data in the configured root alone keeps
  // that root, while data in the candidate, or in both, leaves the derived one in force.
  enum Data { none, candidate, configured, both };
  struct Case {
    std::string label;
    std::string registered;  // "@" stands for the temp folder
    std::string launcher;    // path of the desktop launcher below "@"
    bool bundled = true, portable = true;
    std::string userDir = "@/user";
    Data data = none;
    bool derived;
  } cases[] = {
      {"all hold", "@/partner", "@/partner/KorrinVeyrholm GO.exe", true, true, "@/user", none,
       true},
      {"cleaned", "@/partner/./", "@/partner//KorrinVeyrholm GO.exe", true, true, "@/user", none,
       true},
      {"name case", "@/partner", "@/partner/korrinveyrholm go.EXE", true, true, "@/user", none,
       true},
      {"other name", "@/partner", "@/partner/Launcher.exe", true, true, "@/user", none, false},
      {"not bundled", "@/partner", "@/partner/KorrinVeyrholm GO.exe", false, true, "@/user", none,
       false},
      {"not portable", "@/partner", "@/partner/KorrinVeyrholm GO.exe", true, false, "@/user", none,
       false},
      {"relative", "partner", "@/partner/KorrinVeyrholm GO.exe", true, true, "@/user", none, false},
      {"unregistered", "", "@/partner/KorrinVeyrholm GO.exe", true, true, "@/user", none, false},
      {"relative launcher", "@/partner", "KorrinVeyrholm GO.exe", true, true, "@/user", none,
       false},
      {"other folder", "@/partner", "@/other/KorrinVeyrholm GO.exe", true, true, "@/user", none,
       false},
      {"folder case", "@/partner", "@/PARTNER/KorrinVeyrholm GO.exe", true, true, "@/user", none,
       false},
      {"user data inside", "@/partner", "@/partner/KorrinVeyrholm GO.exe", true, true,
       "@/partner/Game/user", none, false},
      {"configured holds data", "@/partner", "@/partner/KorrinVeyrholm GO.exe", true, true,
       "@/user", configured, false},
      {"candidate holds data", "@/partner", "@/partner/KorrinVeyrholm GO.exe", true, true, "@/user",
       candidate, true},
      {"both hold data", "@/partner", "@/partner/KorrinVeyrholm GO.exe", true, true, "@/user", both,
       true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto at = [&](const std::string& s) {
      // "@/partner" becomes the temporary path plus "/partner", while "partner" and the empty
      // string pass through unchanged and so test the relative and unregistered cases.
      return s.starts_with("@") ? tmp.path() + s.substr(1) : s;
    };
    launcherConfig cfg;
    cfg.bundledNative = c.bundled;
    cfg.Portable = c.portable;
    cfg.desktopLauncher = at(c.launcher);
    cfg.UserDir = at(c.userDir);
    cfg.InstallRoot = tmp.join("portable/Game");
    // Only these writes create folders on disk. In the rows without data neither root exists, so
    // deriving the root does not depend on the folder being there.
    if (c.data == candidate || c.data == both) tmp.writeFile("partner/Game/versions/1/x", "x");
    if (c.data == configured || c.data == both) tmp.writeFile("portable/Game/.ready/1", "x");
    std::string want = c.derived ? tmp.join("partner/Game") : cfg.InstallRoot;
    EXPECT_EQ(msiDefaultGameRoot(at(c.registered), cfg), want) << c.label;
  }
}

}  // namespace
}  // namespace duskgate
