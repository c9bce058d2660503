/*
 * Checks how the desktop folder is found and when a desktop session counts as interactive, with
 * made-up environments instead of the process's own. Each test hands an envOf reader to the
 * function under test. The folder cases also write a user-dirs.dirs file in a temporary folder and
 * compare the path that comes back.
 */
#include "platform/user_dirs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

// The map is captured by value, so the reader outlives the temporary it was built from. A missing
// name gives nullopt, while a name set to "" gives an empty string.
EnvReader envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DesktopDir, ReadsUserDirsAsTheShellWould) {
  testsupport::TempDir dir;
  const std::string home = dir.join("home");
  struct Case {
    std::string name, file, want;  // file empty: none written
  } cases[] = {
      {"no file", "", home + "/Desktop"},
      {"relative to home", "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", home + "/桌面"},
      {"absolute, with blanks and comments",
       "# written by hand\n  XDG_DESKTOP_DIR = \"/srv/desk/\"\nXDG_MUSIC_DIR=\"$HOME/M\"\n",
       "/srv/desk"},
      {"shell escapes", "XDG_DESKTOP_DIR=\"$HOME/my \\\"desk\\\" \\$x\"\n",
       home + "/my \"desk\" $x"},
      {"the last line wins", "XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n",
       home + "/b"},
      {"unsupported forms are skipped",
       "XDG_DESKTOP_DIR=\"relative\"\nXDG_DESKTOP_DIR=\"$HOMEx\"\nXDG_DESKTOP_DIR=\"$HOME/open\n",
       home + "/Desktop"},
      {"home itself switches it off", "XDG_DESKTOP_DIR=\"$HOME/\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so a file left by the previous case would otherwise answer for a
    // case that writes none.
    std::remove(dir.join("config/user-dirs.dirs").c_str());
    if (!c.file.empty()) dir.writeFile("config/user-dirs.dirs", c.file);
    auto got = desktopDir(envOf({{"HOME", home}, {"XDG_CONFIG_HOME", dir.join("config")}}));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Without XDG_CONFIG_HOME the file is looked for in ~/.config.
  dir.writeFile("home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/D\"\n");
  // The relative value "rel" is passed over, so the file under home is read and gives home + "/D".
  EXPECT_EQ(desktopDir(envOf({{"HOME", home}, {"XDG_CONFIG_HOME", "rel"}})).value(), home + "/D");
  EXPECT_FALSE(desktopDir(envOf({})).has_value());
}

TEST(InteractiveDesktop, EitherDisplayCounts) {
  EXPECT_TRUE(interactiveDesktop(envOf({{"DISPLAY", ":0"}})));
  EXPECT_TRUE(interactiveDesktop(envOf({{"WAYLAND_DISPLAY", "wayland-0"}})));
  EXPECT_FALSE(interactiveDesktop(envOf({{"DISPLAY", ""}})));
  EXPECT_FALSE(interactiveDesktop(envOf({})));
}

}  // namespace
}  // namespace platform
