/*
 * Runs the launcher's self-install against temporary folders and checks the returned paths and
 * error together with what is left on disk. The fixture builds a tree with a fake executable, a
 * data folder and a desktop, and its install() hands them over; tests that need a fresh tree per
 * case build their own. An install passes the lock file, puts a copy in a folder named by the
 * executable's digest, then writes the menu and desktop entries, so several tests look at how far
 * a failed run got. The last test needs no disk: it checks the rule for recognising the launcher's
 * own shortcuts.
 */
#include "duskgate179/desktop/desktop_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "duskgate179/desktop/desktop_entry.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;

// The literal is split after \x7f because a hex escape swallows every hex digit that follows:
// written in one piece, the E of ELF would become part of the escape.
const std::string kBuild1 =
    "\x7f"
    "ELF launcher build one";
const std::string kBuild2 =
    "\x7f"
    "ELF launcher build two, a little longer";
const std::string kConfig = "{\"InstallRoot\":\"/games\"}";
// The held-lock test has to sit out the wait for the lock, so the timings are fractions of a
// second.
constexpr DesktopLockTiming kShortLock{200ms, 10ms};

// Failures come back as marker names instead of an empty list, so a missing folder cannot pass
// where a test expects an empty one. Comparisons with two names also rely on listDir giving a
// fixed order.
std::vector<std::string> namesIn(const std::string& folder) {
  auto fd = platform::openPath(folder, platform::kPathOnly | platform::kDirectory);
  if (!fd) return {"<no folder>"};
  return platform::listDir(*fd).value_or(std::vector<std::string>{"<unreadable>"});
}

// Uses lstat, so a symbolic link put in a file's place would show its own inode and mode, not
// those of its target. If the call fails, the test is marked failed but goes on with a zeroed
// struct.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The exact text a shortcut to this copy must have. Path is the copy up to its last slash, so
// /a/b/DU-Verivari.exe gives Path=/a/b. The path goes in unescaped, which holds only while the
// temporary folder's name has no quote, backslash, dollar, backtick or percent sign.
std::string ownEntry(const std::string& copy) {
  return "[Desktop Entry]\nType=Application\nName=ROzavido\nComment=DA doviri\nExec=\"" + copy +
         "\"\nPath=" + copy.substr(0, copy.rfind('/')) + "\nTerminal=false\n";
}

class DesktopCopyTest : public ::testing::Test {
 protected:
  // Only the two top folders exist beforehand; Programs, applications and everything below them
  // must come from the install itself.
  DesktopCopyTest() {
    dir_.writeFile("bin/duskgate179", kBuild1, 0700);
    dir_.makeDir("data");
    dir_.makeDir("Desktop");
  }

  std::string exe() const { return dir_.join("bin/duskgate179"); }
  std::string appData() const { return dir_.join("data"); }
  std::string desktop() const { return dir_.join("Desktop"); }
  std::string installRoot() const { return appData() + "/Programs/DUVerivari"; }
  // The folder is named by the SHA-256 of the executable's bytes, 64 hex digits, so a changed
  // build gets a folder of its own and leaves the older copy in place.
  std::string copyOf(const std::string& build) const {
    return installRoot() + "/" + base::sha256Hex(build) + "/DU-Verivari.exe";
  }
  // The first 12 digits of the digest, which go into the fallback shortcut names when the plain
  // name is taken.
  std::string shortName(const std::string& build) const {
    return base::sha256Hex(build).substr(0, 12);
  }

  DesktopInstallResult install(const std::vector<std::string>& configs = {},
                               const base::Context& ctx = base::Context::background()) {
    return installDesktopLauncherAt(ctx, exe(), appData(), desktop(), configs, kShortLock);
  }

  testsupport::TempDir dir_;
};

TEST_F(DesktopCopyTest, FirstRunInstallsTheCopyItsConfigurationAndShortcuts) {
  auto r = install({kConfig});
  ASSERT_FALSE(r.err) << r.err.message();
  const std::string copy = copyOf(kBuild1);
  EXPECT_EQ(r.paths.copy, copy);
  EXPECT_EQ(r.paths.menuShortcut, appData() + "/applications/ROzavido.desktop");
  EXPECT_EQ(r.paths.desktopShortcut, desktop() + "/ROzavido.desktop");

  EXPECT_EQ(
      dir_.readFile("data/Programs/DUVerivari/" + base::sha256Hex(kBuild1) + "/DU-Verivari.exe"),
      kBuild1);
  // Comparing the whole listing, not just looking for the expected names, also shows that no
  // temporary file stays behind. The lock file does remain after a successful run.
  EXPECT_EQ(namesIn(installRoot()),
            (std::vector<std::string>{".install.lock", base::sha256Hex(kBuild1)}));
  EXPECT_EQ(namesIn(installRoot() + "/" + base::sha256Hex(kBuild1)),
            (std::vector<std::string>{"DU-Verivari.exe", "launcher.json"}));
  EXPECT_EQ(
      dir_.readFile("data/Programs/DUVerivari/" + base::sha256Hex(kBuild1) + "/launcher.json"),
      kConfig);
  EXPECT_EQ(dir_.readFile("data/applications/ROzavido.desktop"), ownEntry(copy));
  EXPECT_EQ(dir_.readFile("Desktop/ROzavido.desktop"), ownEntry(copy));
  EXPECT_EQ(namesIn(desktop()), std::vector<std::string>{"ROzavido.desktop"});
  EXPECT_EQ(namesIn(appData() + "/applications"), std::vector<std::string>{"ROzavido.desktop"});

  // The mask drops the file type bits that lstat puts in st_mode beside the permissions.
  EXPECT_EQ(statOf(installRoot()).st_mode & 0777, 0700u);
  EXPECT_EQ(statOf(copy).st_mode & 0777, 0700u);
  EXPECT_EQ(statOf(installRoot() + "/.install.lock").st_mode & 0777, 0600u);
  EXPECT_EQ(statOf(r.paths.desktopShortcut).st_mode & 0777, 0700u);
}

TEST_F(DesktopCopyTest, ASecondRunOfTheSameBuildChangesNothing) {
  auto first = install();
  ASSERT_FALSE(first.err) << first.err.message();
  auto copy = statOf(first.paths.copy);
  auto menu = statOf(first.paths.menuShortcut);
  auto desk = statOf(first.paths.desktopShortcut);

  auto second = install();
  ASSERT_FALSE(second.err) << second.err.message();
  EXPECT_EQ(second.paths.desktopShortcut, first.paths.desktopShortcut);
  // A replaced file would have another inode, and one rewritten in place would have a newer
  // modification time, so both are compared for the copy and for each shortcut.
  for (auto [before, path] :
       {std::pair{copy, first.paths.copy}, std::pair{menu, first.paths.menuShortcut},
        std::pair{desk, first.paths.desktopShortcut}}) {
    auto after = statOf(path);
    EXPECT_EQ(after.st_ino, before.st_ino) << path;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << path;
  }
  EXPECT_EQ(namesIn(desktop()), std::vector<std::string>{"ROzavido.desktop"});
}

// The folder name promises a digest that the bytes no longer have. Finding a file there is
// therefore not enough for the install: it must compare the contents, report the mismatch with an
// empty copy path, and not overwrite the file.
TEST_F(DesktopCopyTest, AChangedCopyIsReportedAndLeftAlone) {
  ASSERT_FALSE(install().err);
  const std::string rel =
      "data/Programs/DUVerivari/" + base::sha256Hex(kBuild1) + "/DU-Verivari.exe";
  dir_.writeFile(rel, "tampered", 0700);
  auto r = install();
  EXPECT_TRUE(base::is(r.err, ErrExistingCopyMismatch)) << r.err.message();
  EXPECT_EQ(r.paths.copy, "");
  EXPECT_EQ(dir_.readFile(rel), "tampered");
}

TEST_F(DesktopCopyTest, AnExistingOwnShortcutIsKeptOrRefreshed) {
  const std::string copy1 = copyOf(kBuild1);
  const std::string copy2 = copyOf(kBuild2);
  // 64 times 'A' is a well-formed digest in upper case that no run has created. An entry pointing
  // there still counts as the launcher's own, so it is rewritten under the same name rather than
  // avoided.
  const std::string other = installRoot() + "/" + std::string(64, 'A') + "/DU-Verivari.exe";
  // All four entries have the launcher's description and a target under the install root, so they
  // are owned. What decides between keeping and rewriting is whether target and working folder
  // already fit this build, with a trailing slash on the folder ignored.
  struct Case {
    std::string name;
    std::string existing;  // the desktop's ROzavido.desktop before the run
    bool kept;             // left as it was, not rewritten
  } cases[] = {
      {"right copy and folder", ownEntry(copy1), true},
      {"another build's copy", ownEntry(other), false},
      {"right copy, other working folder",
       "[Desktop Entry]\nType=Application\nComment=DA doviri\nExec=\"" + copy1 + "\"\nPath=/tmp\n",
       false},
      {"right copy, folder with a trailing slash",
       "[Desktop Entry]\nType=Application\nComment=DA doviri\nExec=\"" + copy1 +
           "\"\nPath=" + copy1.substr(0, copy1.rfind('/')) + "/\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the desktop entry, while the copy and the menu entry from the first
    // case stay. The inode has to be read after this write and before the install, or it would say
    // nothing about what the install did.
    dir_.writeFile("Desktop/ROzavido.desktop", c.existing, 0700);
    auto before = statOf(desktop() + "/ROzavido.desktop");
    auto r = install();
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.paths.desktopShortcut, desktop() + "/ROzavido.desktop");
    EXPECT_EQ(namesIn(desktop()), std::vector<std::string>{"ROzavido.desktop"});
    if (c.kept) {
      EXPECT_EQ(statOf(r.paths.desktopShortcut).st_ino, before.st_ino);
      EXPECT_EQ(dir_.readFile("Desktop/ROzavido.desktop"), c.existing);
    } else {
      EXPECT_EQ(dir_.readFile("Desktop/ROzavido.desktop"), ownEntry(copy1));
    }
  }

  // A new build points the same shortcut at its own copy; the old copy stays.
  dir_.writeFile("bin/duskgate179", kBuild2, 0700);
  // The last case left an entry for the first build's copy. Because that target lies under the
  // install root, the new build takes the entry over instead of moving on to a name with a digest
  // in it.
  auto r = install();
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.paths.desktopShortcut, desktop() + "/ROzavido.desktop");
  EXPECT_EQ(dir_.readFile("Desktop/ROzavido.desktop"), ownEntry(copy2));
  EXPECT_EQ(dir_.readFile("data/applications/ROzavido.desktop"), ownEntry(copy2));
  EXPECT_TRUE(
      dir_.exists("data/Programs/DUVerivari/" + base::sha256Hex(kBuild1) + "/DU-Verivari.exe"));
}

TEST_F(DesktopCopyTest, ForeignFilesKeepTheirNames) {
  const std::string copy = copyOf(kBuild1);
  const std::string s12 = shortName(kBuild1);
  // Files that are not the launcher's own shortcut, each a different way.
  const std::vector<std::string> foreign = {
      "just a note",
      "[Desktop Entry]\nType=Application\nComment=DA doviri\nExec=\"" + copy + "\" --flag\n",
      "[Desktop Entry]\nType=Application\nComment=something else\nExec=\"" + copy + "\"\n",
      "[Desktop Entry]\nType=Application\nComment=DA doviri\nExec=\"/usr/bin/DU-Verivari.exe\"\n",
      "[Desktop Entry]\nType=Application\nComment=DA doviri\nExec=\"" + installRoot() + "/" +
          base::sha256Hex(kBuild1) + "/du-verivari.exe\"\n",
  };
  // The candidate names in the order they are tried: the plain one, the one with the short digest,
  // then numbers 2 to 31, 32 in all. From index 2 on, the index equals the number in the name, so
  // names[5] ends in "-5.desktop".
  std::vector<std::string> names = {"ROzavido.desktop", "ROzavido-" + s12 + ".desktop"};
  for (int i = 2; i < 32; ++i)
    names.push_back("ROzavido-" + s12 + "-" + std::to_string(i) + ".desktop");

  // The first `taken` names are occupied and the next one is expected. With 5 taken, indices 0 to
  // 4 are filled and names[5] is wanted; with 32 taken there is no next name.
  struct Case {
    size_t taken;
    std::string want;  // empty: no name left
  } cases[] = {{1, names[1]}, {2, names[2]}, {5, names[5]}, {32, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    testsupport::TempDir d;
    d.writeFile("bin/exe", kBuild1, 0700);
    // The index wraps around the five foreign texts, so with 32 names taken each text turns up at
    // least six times.
    for (size_t i = 0; i < c.taken; ++i)
      d.writeFile("Desktop/" + names[i], foreign[i % foreign.size()], 0700);
    auto r = installDesktopLauncherAt(base::Context::background(), d.join("bin/exe"),
                                      d.join("data"), d.join("Desktop"), {}, kShortLock);
    for (size_t i = 0; i < c.taken; ++i)
      EXPECT_EQ(d.readFile("Desktop/" + names[i]), foreign[i % foreign.size()]) << names[i];
    // The menu entry is expected in every case, even when the desktop has no name left: running
    // out of desktop names must not cost the user the menu entry.
    EXPECT_EQ(r.paths.menuShortcut, d.join("data/applications/ROzavido.desktop"));
    if (c.want.empty()) {
      EXPECT_TRUE(base::is(r.err, ErrNoShortcutName)) << r.err.message();
      // Still 32 files, so the failed run added nothing to the desktop.
      EXPECT_EQ(namesIn(d.join("Desktop")).size(), 32u);
    } else {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.paths.desktopShortcut, d.join("Desktop/" + c.want));
      EXPECT_EQ(namesIn(d.join("Desktop")).size(), c.taken + 1);
    }
  }
}

TEST_F(DesktopCopyTest, TheCopyPathKeepsToTheWindowsLimitInUTF16Units) {
  // Everything after the local application-data folder: 101 units.
  const size_t tail =
      std::string("/Programs/DUVerivari/").size() + 64 + std::string("/DU-Verivari.exe").size();
  // 259 is the longest path accepted and 260 the first refused. With a tail of 101 units, the data
  // folder must be 158 or 159 units long.
  for (size_t units : {size_t{259}, size_t{260}}) {
    SCOPED_TRACE(units);
    testsupport::TempDir d;
    d.writeFile("bin/exe", kBuild1, 0700);
    // Three bytes but one unit each, so a count of bytes would refuse both;
    // folders of at most 60 keep each name within the system's limit.
    size_t room = units - tail - d.path().size() - 1;
    std::string folder;
    size_t used = 0, run = 0;
    // Each pass adds exactly one unit, a character or a slash, so the folder ends at `room` units.
    // A room of 137 gives 60 characters, a slash, 60 characters, a slash and 15 characters.
    while (used < room) {
      // A slash is added only if a character can still follow it; otherwise the path could end in
      // a slash and no longer be a plain folder name of the wanted length.
      if (run == 60 && room - used >= 2) {
        folder += "/";
        run = 0;
      } else {
        folder += "遊";
        ++run;
      }
      ++used;
    }
    std::string appData = d.join(folder);
    // Checks the construction above first, so that a wrong length fails here and not as a puzzling
    // install result.
    ASSERT_EQ(base::toUTF16(appData).size() + tail, units);
    // The data folder has not been created, so the accepted case also shows that the install makes
    // the missing levels. The empty desktop path means no desktop shortcut, which is not an error:
    // its path just comes back empty.
    auto r = installDesktopLauncherAt(base::Context::background(), d.join("bin/exe"), appData, "",
                                      {}, kShortLock);
    if (units == 259) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.paths.desktopShortcut, "");
    } else {
      EXPECT_TRUE(base::is(r.err, ErrCopyPathTooLong)) << r.err.message();
    }
  }
}

// The lock file is the first thing an install relies on, so one that is a link, or that has a
// second name elsewhere, must end the run before a copy is made.
TEST_F(DesktopCopyTest, AnUntrustworthyLockFileStopsBeforeAnyCopy) {
  struct Case {
    std::string name;
    // An ASSERT inside these lambdas returns from the lambda only. A failed setup is recorded, but
    // the loop still goes on to the install.
    std::function<void(const testsupport::TempDir&)> setup;
    std::string message;
  } cases[] = {
      {"symbolic link",
       [](const testsupport::TempDir& d) {
         d.writeFile("elsewhere", "");
         d.makeDir("data/Programs/DUVerivari");
         ASSERT_EQ(::symlink(d.join("elsewhere").c_str(),
                             d.join("data/Programs/DUVerivari/.install.lock").c_str()),
                   0);
       },
       "啟動器檔案路徑包含連結或非普通檔案"},
      {"second hard link",
       [](const testsupport::TempDir& d) {
         d.writeFile("data/Programs/DUVerivari/.install.lock", "");
         ASSERT_EQ(::link(d.join("data/Programs/DUVerivari/.install.lock").c_str(),
                          d.join("twin").c_str()),
                   0);
       },
       "啟動器檔案包含連結或不是普通檔案"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir d;
    d.writeFile("bin/exe", kBuild1, 0700);
    c.setup(d);
    auto r = installDesktopLauncherAt(base::Context::background(), d.join("bin/exe"),
                                      d.join("data"), d.join("Desktop"), {}, kShortLock);
    EXPECT_EQ(r.err.message(), c.message);
    // The planted lock file is still the only name here, so no digest folder was begun.
    EXPECT_EQ(namesIn(d.join("data/Programs/DUVerivari")),
              std::vector<std::string>{".install.lock"});
  }
}

// The rival lock is taken in the same process through a second open file. That can block the
// install only if the lock belongs to the open file; a classic POSIX record lock belongs to the
// process and would not conflict.
TEST_F(DesktopCopyTest, AHeldLockIsWaitedForThenGivenUp) {
  dir_.writeFile("data/Programs/DUVerivari/.install.lock", "");
  auto other = platform::openPath(installRoot() + "/.install.lock", platform::kReadWrite);
  ASSERT_TRUE(other.has_value());
  ASSERT_FALSE(platform::lockFile(*other));

  auto r = install();
  // Only the start of the message is fixed; the rest depends on the underlying error.
  const std::string prefix = "等待啟動器安裝鎖失敗：";
  EXPECT_EQ(r.err.message().substr(0, prefix.size()), prefix) << r.err.message();
  EXPECT_EQ(namesIn(installRoot()), std::vector<std::string>{".install.lock"});

  // The lock is still held here, so the result must name the cancellation instead of reporting
  // another lock wait that ran out.
  base::Context canceled = base::Context::background().withCancel();
  canceled.cancel();
  r = install({}, canceled);
  EXPECT_TRUE(base::is(r.err, base::ErrCanceled)) << r.err.message();

  // Once released, the same lock file serves a normal install, so neither failed attempt left
  // anything that blocks the next one.
  ASSERT_FALSE(platform::unlockFile(*other));
  r = install();
  EXPECT_FALSE(r.err) << r.err.message();
}

// Covers two levels and two kinds of obstacle: a symbolic link in place of Programs, and a regular
// file where the install root should be. Both give the same error.
TEST_F(DesktopCopyTest, FoldersOnTheWayMustBeRealFolders) {
  dir_.makeDir("elsewhere");
  ASSERT_EQ(::symlink(dir_.join("elsewhere").c_str(), dir_.join("data/Programs").c_str()), 0);
  auto r = install();
  EXPECT_TRUE(base::is(r.err, ErrInstallFolderLink)) << r.err.message();
  // An empty list shows that nothing was written through the link into the folder it points to.
  EXPECT_EQ(namesIn(dir_.join("elsewhere")), std::vector<std::string>{});

  testsupport::TempDir d;
  d.writeFile("bin/exe", kBuild1, 0700);
  d.writeFile("data/Programs/DUVerivari", "a file");
  r = installDesktopLauncherAt(base::Context::background(), d.join("bin/exe"), d.join("data"),
                               d.join("Desktop"), {}, kShortLock);
  EXPECT_TRUE(base::is(r.err, ErrInstallFolderLink)) << r.err.message();
}

// One configuration or none is accepted, two are not. Each case then makes just one of the three
// paths relative, so each path must be checked on its own.
TEST_F(DesktopCopyTest, BadRequestsAreRefusedBeforeAnyFile) {
  auto two = install({kConfig, kConfig});
  EXPECT_TRUE(base::is(two.err, ErrPublicConfigCount));
  struct Case {
    std::string exe, appData, desktop;
  } cases[] = {
      {"bin/exe", appData(), desktop()},
      {exe(), "data", desktop()},
      {exe(), appData(), "Desktop"},
  };
  for (const auto& c : cases) {
    auto r = installDesktopLauncherAt(base::Context::background(), c.exe, c.appData, c.desktop, {},
                                      kShortLock);
    EXPECT_TRUE(base::is(r.err, ErrInstallPathRelative)) << c.exe << " " << c.appData;
  }
  // Not even the Programs folder or the lock file was made, so the checks come before the first
  // change on disk.
  EXPECT_EQ(namesIn(appData()), std::vector<std::string>{});
}

// The error and a filled menu path come back together. A caller has to read the paths even when
// err is set, since part of the install may have succeeded.
TEST_F(DesktopCopyTest, ADesktopThatIsNoFolderStillGetsTheMenuEntry) {
  testsupport::TempDir d;
  d.writeFile("bin/exe", kBuild1, 0700);
  d.writeFile("Desktop", "not a folder");
  auto r = installDesktopLauncherAt(base::Context::background(), d.join("bin/exe"), d.join("data"),
                                    d.join("Desktop"), {}, kShortLock);
  EXPECT_TRUE(base::is(r.err, ErrDesktopUnavailable)) << r.err.message();
  EXPECT_EQ(r.paths.menuShortcut, d.join("data/applications/ROzavido.desktop"));
  EXPECT_EQ(d.readFile("Desktop"), "not a folder");
}

// Works on strings alone. A shortcut is owned if its cleaned target is the root, one folder of 64
// hex digits and the exact file name, with the exact description and no arguments. Letter case is
// ignored in the digest but not in the file name, and even one empty argument rules the shortcut
// out. The root with "2" added shares its leading text with the real root, so a bare prefix
// comparison would wrongly accept it.
TEST(ShortcutOwned, TargetDescriptionAndArguments) {
  const std::string root = "/home/p/.local/share/Programs/DUVerivari";
  const std::string hex = std::string(32, 'a') + std::string(32, '0');
  struct Case {
    std::string name, target, description;
    std::vector<std::string> arguments;
    bool owned;
  } cases[] = {
      {"own", root + "/" + hex + "/DU-Verivari.exe", "DA doviri", {}, true},
      {"upper-case digest",
       root + "/" + std::string(32, 'A') + std::string(32, '0') + "/DU-Verivari.exe",
       "DA doviri",
       {},
       true},
      {"cleaned first", root + "/x/../" + hex + "//DU-Verivari.exe", "DA doviri", {}, true},
      {"other description", root + "/" + hex + "/DU-Verivari.exe", "DA doviri ", {}, false},
      {"arguments", root + "/" + hex + "/DU-Verivari.exe", "DA doviri", {""}, false},
      {"63 digits", root + "/" + hex.substr(1) + "/DU-Verivari.exe", "DA doviri", {}, false},
      {"not hex", root + "/" + std::string(63, 'a') + "g/DU-Verivari.exe", "DA doviri", {}, false},
      {"other name", root + "/" + hex + "/DU-Verivari2.exe", "DA doviri", {}, false},
      {"name in other case", root + "/" + hex + "/du-verivari.exe", "DA doviri", {}, false},
      {"one level deeper", root + "/" + hex + "/x/DU-Verivari.exe", "DA doviri", {}, false},
      {"beside the root", root + "2/" + hex + "/DU-Verivari.exe", "DA doviri", {}, false},
      {"relative", "Programs/DUVerivari/" + hex + "/DU-Verivari.exe", "DA doviri", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shortcutOwned(c.target, c.description, c.arguments, root), c.owned) << c.name;
}

}  // namespace
}  // namespace duskgate
