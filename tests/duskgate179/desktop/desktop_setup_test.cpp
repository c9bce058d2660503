/*
 * Tests the two background desktop jobs of the launcher and the functions behind the second one.
 * The early tests call the partner link code directly: it looks through numbered names for a
 * shortcut that already fits, and otherwise creates one under the first free name. The later tests
 * start jobs on a launcher with its own environment and wait for files or an error text to appear.
 * Setup and partner link share one once-guard, so whichever gets past its checks first keeps the
 * other from running. To show that a job did nothing, the launcher is destroyed first, which joins
 * its threads.
 */
#include "duskgate179/desktop/desktop_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "duskgate179/desktop/desktop_copy.h"
#include "duskgate179/desktop/desktop_entry.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;

const std::string kShellName = "KorrinVeyrholm GO.desktop";

// A folder that cannot be opened looks the same as an empty one here, so an expected count above
// zero also shows that the folder exists.
std::vector<std::string> namesIn(const std::string& folder) {
  auto fd = platform::openPath(folder, platform::kPathOnly | platform::kDirectory);
  if (!fd) return {};
  return platform::listDir(*fd).value_or(std::vector<std::string>{"<unreadable>"});
}

// The first name carries no number and the second is "(2)", so n is the position in the order of
// trying.
std::string partnerName(int n) {
  return n == 1 ? kShellName : "KorrinVeyrholm GO (" + std::to_string(n) + ").desktop";
}

// args is pasted straight after the closing quote and needs its own leading space, as in " --x".
// The default description differs from the one the launcher writes, so entries that match do so
// without it.
std::string entry(const std::string& target, const std::string& folder,
                  const std::string& args = "", const std::string& comment = "x") {
  return "[Desktop Entry]\nType=Application\nComment=" + comment + "\nExec=\"" + target + "\"" +
         args + "\nPath=" + folder + "\n";
}

// The target must be equal byte for byte: neither letter case nor a "/./" is smoothed over. The
// folder is looser, as separators at its end are ignored. The description has no say, and one
// argument is enough to rule a link out.
TEST(VhmLinkMatches, TargetFolderAndArguments) {
  const std::string shell = "/opt/Shell/VHM.exe";
  struct Case {
    std::string name, target, folder;
    std::vector<std::string> arguments;
    bool matches;
  } cases[] = {
      {"exact", shell, "/opt/Shell", {}, true},
      {"folder with trailing separators", shell, "/opt/Shell//", {}, true},
      {"arguments", shell, "/opt/Shell", {"-x"}, false},
      {"target in other case", "/opt/shell/vhm.exe", "/opt/Shell", {}, false},
      {"target cleaned differently", "/opt/./Shell/VHM.exe", "/opt/Shell", {}, false},
      {"other folder", shell, "/opt", {}, false},
      {"relative folder", shell, "opt/Shell", {}, false},
      {"no folder", shell, "", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vhmLinkMatches(c.target, "any description", c.arguments, c.folder, shell), c.matches)
        << c.name;
}

class PartnerLinkTest : public ::testing::Test {
 protected:
  PartnerLinkTest() {
    dir_.writeFile("Shell Folder/VHM.exe", "shell", 0700);
    dir_.makeDir("Desktop");
  }
  // The blank in the folder name makes every link here depend on correct quoting in the Exec line.
  std::string shell() const { return dir_.join("Shell Folder/VHM.exe"); }
  std::string desktop() const { return dir_.join("Desktop"); }
  std::string matching() const { return entry(shell(), dir_.join("Shell Folder")); }
  testsupport::TempDir dir_;
};

TEST_F(PartnerLinkTest, ANewLinkStartsTheShellInItsFolder) {
  ASSERT_FALSE(publishVHMDesktopLink(desktop(), shell()));
  EXPECT_EQ(namesIn(desktop()), std::vector<std::string>{kShellName});
  EXPECT_EQ(dir_.readFile("Desktop/" + kShellName),
            "[Desktop Entry]\nType=Application\nName=KorrinVeyrholm GO\n"
            "Comment=KorrinVeyrholm GO\nExec=\"" +
                shell() + "\"\nPath=" + dir_.join("Shell Folder") + "\nTerminal=false\n");
  // Once there it is left alone.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(dir_.join("Desktop/" + kShellName).c_str(), &before), 0);
  // The second call must recognise its own link. An unchanged inode shows that the file was not
  // replaced.
  ASSERT_FALSE(publishVHMDesktopLink(desktop(), shell()));
  ASSERT_EQ(::stat(dir_.join("Desktop/" + kShellName).c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// The search must look past foreign files before it creates anything. In the first case names 1
// and 2 belong to others but 3 already fits, so no link is made; stopping at the first free or
// foreign name would leave the user with duplicates.
TEST_F(PartnerLinkTest, ExistingFilesAreNeverReplaced) {
  const std::string folder = dir_.join("Shell Folder");
  struct Case {
    std::string name;
    std::map<int, std::string> existing;  // name number -> content
    std::optional<int> created;           // none: nothing new
  } cases[] = {
      {"a match under the third name",
       {{1, "note"}, {2, entry("/other.exe", "/")}, {3, matching()}},
       std::nullopt},
      {"a match whose folder ends in a separator",
       {{1, entry(shell(), folder + "/")}},
       std::nullopt},
      {"another target first", {{1, entry("/other.exe", folder)}}, 2},
      {"arguments first", {{1, entry(shell(), folder, " --x")}}, 2},
      {"two foreign files", {{1, "note"}, {2, "note"}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The desktop is new for each case, while the shell stays in the fixture's folder, because the
    // matching entries were built with that path.
    testsupport::TempDir d;
    for (const auto& [n, text] : c.existing) d.writeFile("Desktop/" + partnerName(n), text);
    ASSERT_FALSE(publishVHMDesktopLink(d.join("Desktop"), shell()));
    for (const auto& [n, text] : c.existing)
      EXPECT_EQ(d.readFile("Desktop/" + partnerName(n)), text) << n;
    EXPECT_EQ(namesIn(d.join("Desktop")).size(), c.existing.size() + (c.created ? 1 : 0));
    if (c.created) {
      auto f = shortcutRead(d.join("Desktop/" + partnerName(*c.created)));
      ASSERT_TRUE(f.has_value()) << f.error().message();
      EXPECT_EQ(f->target, shell());
    }
  }
}

TEST_F(PartnerLinkTest, AllNamesTakenOrBadPathsFail) {
  for (int n = 1; n <= 32; ++n) dir_.writeFile("Desktop/" + partnerName(n), "note");
  EXPECT_TRUE(base::is(publishVHMDesktopLink(desktop(), shell()), ErrPartnerLinkNames));
  EXPECT_EQ(namesIn(desktop()).size(), 32u);

  // The ending is compared without regard to case: .EXE passes here, while .sh is refused below.
  dir_.writeFile("Shell Folder/VHM.EXE", "shell", 0700);
  dir_.makeDir("Other");
  EXPECT_FALSE(publishVHMDesktopLink(dir_.join("Other"), dir_.join("Shell Folder/VHM.EXE")));
  EXPECT_TRUE(platform::isNotFound(publishVHMDesktopLink(dir_.join("None"), shell())));
  // In turn a relative desktop, a relative shell path and a wrong ending. The desktop still holds
  // 32 foreign files, so getting the path error and not the one for used-up names shows that paths
  // are checked first.
  for (auto [folder, sh] : {std::pair{std::string("Desktop"), shell()},
                            std::pair{desktop(), std::string("Shell Folder/VHM.exe")},
                            std::pair{desktop(), dir_.join("Shell Folder/VHM.sh")}})
    EXPECT_TRUE(base::is(publishVHMDesktopLink(folder, sh), ErrPartnerLinkPaths)) << sh;

  EXPECT_TRUE(platform::isNotFound(publishVHMDesktopLink(desktop(), dir_.join("none.exe"))));
  // The link leads to a real executable and has the right ending, yet it is refused because it is
  // a link.
  ASSERT_EQ(::symlink(shell().c_str(), dir_.join("link.exe").c_str()), 0);
  EXPECT_EQ(publishVHMDesktopLink(desktop(), dir_.join("link.exe")).message(),
            "啟動器檔案路徑包含連結或非普通檔案");
}

// A launcher whose desktop jobs see a home of their own: data and
// configuration folders, a desktop named by user-dirs.dirs, and a source
// executable with its launcher.json.
class DesktopJobs : public ::testing::Test {
 protected:
  DesktopJobs() : settings_(build("true", "")) {
    // $HOME in this file has to be resolved through the launcher's own lookup, not the environment
    // of the test process, or the jobs would write to the real desktop.
    dir_.writeFile("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    dir_.makeDir("home/桌面");
    dir_.writeFile("src/DU-Verivari.exe",
                   "\x7f"
                   "ELF build",
                   0700);
    dir_.writeFile("src/launcher.json", testsupport::launcherConfigText(dir_));
    dir_.writeFile("shell/VHM.exe", "shell", 0700);
    env_ = {{"HOME", dir_.join("home")}, {"DISPLAY", ":0"}};
    l_ = makeLauncher();
  }

  // Both switches are texts with one exact value that counts: setup runs only for "true", and the
  // partner link is off only for "1".
  static BuildSettings build(std::string setup, std::string linkOff) {
    BuildSettings s = testsupport::plainRouteBuild();
    s.desktopSetupEnabled = std::move(setup);
    s.desktopLinkAndMaintenanceOff = std::move(linkOff);
    return s;
  }

  std::unique_ptr<launcher> makeLauncher() {
    auto l = std::make_unique<launcher>();
    l->desktopSources.executable = dir_.join("src/DU-Verivari.exe");
    // The lookup reads env_ at the time of the call, possibly on a job's thread and without a
    // lock. The tests therefore change env_ only while no job is running.
    l->desktopSources.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    l->cfg.desktopLauncher = dir_.join("shell/VHM.exe");
    return l;
  }

  std::string copyShortcut() const { return "home/.local/share/applications/ROzavido.desktop"; }
  std::string partnerLink() const { return "home/桌面/" + kShellName; }

  // Waits for what the job leaves; it either appears or the test fails.
  void waitFor(const std::function<bool()>& done) {
    // Polls for up to 3000 times 10 ms, about 30 seconds. The ASSERT returns from this helper
    // only, so after a timeout the calling test is marked failed but continues.
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done());
  }
  // A job may set the text from its own thread, so it is read under the launcher's mutex and
  // returned as a copy.
  std::string shortcutError() {
    std::lock_guard lock(l_->mu);
    return l_->shortcutError;
  }
  // Joins every job the launcher started.
  void endLauncher() { l_.reset(); }

  // Members are destroyed in reverse order. l_ must stay last so that its jobs are joined while
  // the folder, the settings and the environment they use still exist.
  testsupport::TempDir dir_;
  ScopedBuildSettings settings_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<launcher> l_;
};

TEST_F(DesktopJobs, SetupRunsOnceAfterTheFolderIsConfirmed) {
  l_->cfg.UserDir = dir_.join("user");
  l_->installRoot = dir_.join("game");
  l_->releaseView.Busy = true;  // the run in progress takes the update over
  EXPECT_EQ(l_->confirmInstallRoot(), "");
  // The desktop entry is written after the menu entry, so once it appears the menu entry can be
  // checked without further waiting.
  waitFor([&] { return dir_.exists("home/桌面/ROzavido.desktop"); });
  EXPECT_TRUE(dir_.exists(copyShortcut()));
  const std::string digest = base::sha256Hex(
      "\x7f"
      "ELF build");
  EXPECT_EQ(dir_.readFile("home/.local/share/Programs/DUVerivari/" + digest + "/launcher.json"),
            dir_.readFile("src/launcher.json"));
  EXPECT_EQ(shortcutError(), "");

  // The once-guard is spent: neither job runs again in this process.
  std::remove(dir_.join(copyShortcut()).c_str());
  // With the menu entry deleted, a second setup would show itself by writing it again. The
  // launcher is ended before the check, since absence proves nothing while a job might still be
  // running.
  l_->startDesktopSetup();
  l_->prepareVHMDesktopLink();
  endLauncher();
  EXPECT_FALSE(dir_.exists(copyShortcut()));
  EXPECT_FALSE(dir_.exists(partnerLink()));
}

TEST_F(DesktopJobs, TheBuildAndTheConfigurationCanRuleSetupOut) {
  struct Case {
    std::string name, setupEnabled;
    bool installed, portable;
  } cases[] = {
      {"switch in other case", "True", false, false},
      {"switch as 1", "1", false, false},
      {"switch off", "", false, false},
      {"installed launcher", "true", true, false},
      {"portable", "true", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These settings replace the fixture's for one round. The launcher is made after them and
    // ended before they go out of scope.
    ScopedBuildSettings s(build(c.setupEnabled, ""));
    l_ = makeLauncher();
    l_->cfg.InstalledLauncher = c.installed;
    l_->cfg.Portable = c.portable;
    l_->startDesktopSetup();
    // Ruled out before the once-guard: the partner link still may run.
    l_->prepareVHMDesktopLink();
    // The link can appear only if the refused setup left the once-guard unused.
    waitFor([&] { return dir_.exists(partnerLink()); });
    endLauncher();
    EXPECT_FALSE(dir_.exists("home/.local/share/Programs"));
    // Both places the partner job writes to are cleared, so the next round cannot pass on files
    // left by this one.
    std::remove(dir_.join(partnerLink()).c_str());
    std::remove(dir_.join("home/.local/share/applications/" + kShellName).c_str());
  }
}

TEST_F(DesktopJobs, AFailedSetupLeavesOnlyItsText) {
  // Without the launcher.json beside the executable, setup has no configuration to install and
  // fails.
  std::remove(dir_.join("src/launcher.json").c_str());
  l_->startDesktopSetup();
  waitFor([&] { return !shortcutError().empty(); });
  EXPECT_EQ(shortcutError(), kDesktopSetupFailed);
  // The same text reaches the user as the release notice of the UI snapshot.
  EXPECT_EQ(l_->uiSnapshot().Release.Notice, kDesktopSetupFailed);
}

TEST_F(DesktopJobs, ThePartnerLinkRunsInsteadOfSetupInBridgeMode) {
  l_->prepareVHMDesktopLink();
  waitFor([&] { return dir_.exists(partnerLink()); });
  EXPECT_TRUE(dir_.exists("home/.local/share/applications/" + kShellName));
  // The partner link has spent the once-guard, so this call must do nothing. The check follows the
  // join for the same reason as above.
  l_->startDesktopSetup();
  endLauncher();
  EXPECT_FALSE(dir_.exists("home/.local/share/Programs"));
}

TEST_F(DesktopJobs, ThePartnerLinkNeedsASwitchAShellAndADisplay) {
  struct Case {
    std::string name, linkOff;
    bool shell, display;
    bool runs;
  } cases[] = {
      {"switched off", "1", true, true, false},
      {"switch other than 1", "true", true, true, true},
      {"no shell", "", false, true, false},
      {"no display", "", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedBuildSettings s(build("true", c.linkOff));
    // Taken out before the launcher is made and put back after it has ended, so no job sees the
    // change halfway.
    if (!c.display) env_.erase("DISPLAY");
    l_ = makeLauncher();
    if (!c.shell) l_->cfg.desktopLauncher.clear();
    l_->prepareVHMDesktopLink();
    // Only a link that should appear can be waited for; in the other cases the join below gives
    // the check its meaning.
    if (c.runs) waitFor([&] { return dir_.exists(partnerLink()); });
    endLauncher();
    EXPECT_EQ(dir_.exists(partnerLink()), c.runs);
    std::remove(dir_.join(partnerLink()).c_str());
    std::remove(dir_.join("home/.local/share/applications/" + kShellName).c_str());
    env_["DISPLAY"] = ":0";
  }
  env_.erase("DISPLAY");
  // A Wayland display alone is enough, without DISPLAY being set.
  env_["WAYLAND_DISPLAY"] = "wayland-0";
  l_ = makeLauncher();
  l_->prepareVHMDesktopLink();
  waitFor([&] { return dir_.exists(partnerLink()); });
}

TEST_F(DesktopJobs, AFailedPartnerLinkLeavesItsText) {
  // The shell is still configured, so the job starts and fails on the missing file, unlike the
  // case with no shell set, where it does not run at all.
  std::remove(dir_.join("shell/VHM.exe").c_str());
  l_->prepareVHMDesktopLink();
  waitFor([&] { return !shortcutError().empty(); });
  EXPECT_EQ(shortcutError(), kPartnerLinkFailed);
}

}  // namespace
}  // namespace duskgate
