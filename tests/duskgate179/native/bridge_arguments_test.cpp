// The bridge forms of the command line: which argument lists are accepted,
// the configuration each builds, and the refusals with their texts.
#include "duskgate179/native/bridge_arguments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "duskgate179/front_ends.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using Args = std::vector<std::string>;

const std::string kInvalid(kBridgeArgumentsInvalid);

// A registry holding one InstallPath value for the partner installer's key.
class OneValueRegistry : public platform::RegistryReader {
 public:
  explicit OneValueRegistry(std::optional<std::string> folder) : folder_(std::move(folder)) {}
  base::Result<platform::RegistryValue> query(std::string_view key, std::string_view name,
                                              size_t) const override {
    // Any other key or value name is answered as not found, and so is the right one when no folder
    // is set, which stands for a machine without the partner installer.
    if (!folder_ || key != kKorrinInstallerKey || name != kInstallPathValueName)
      return platform::ErrRegistryNotFound;
    platform::RegistryValue v{platform::kRegSZ, {}};
    // String values in the registry are UTF-16 little endian with a terminating null. Each byte
    // gets a zero high byte, so "A" becomes 41 00, and the appended '\0' becomes the terminator 00
    // 00. This widening holds for ASCII paths only.
    for (char c : *folder_ + '\0') {
      v.data.push_back(c);
      v.data.push_back('\0');
    }
    return v;
  }

 private:
  std::optional<std::string> folder_;
};

// Works with up to three folders under tmp_: "own" for the running program, "installed" for an
// installed launcher and "base" for bundled data. Only the launcher.json files are written. The
// executables named in the arguments do not exist, so a form that is accepted has not asked for
// them on disk.
class BridgeArguments : public ::testing::Test {
 protected:
  BridgeArguments() : settings_(testsupport::plainRouteBuild()) {
    env_.ownExecutable = tmp_.join("own/duskgate179");
    // env_ keeps the address, so a test that assigns a new value to registry_ changes what later
    // plans read without touching env_.
    env_.registry = &registry_;
  }

  // A launcher.json at rel; extra members replace the fixture's.
  void config(const std::string& rel, const std::string& extra = "") {
    tmp_.writeFile(rel, testsupport::launcherConfigText(tmp_, extra));
  }

  // An installed launcher's folder with its launcher.json.
  void installed(const std::string& extra = "\"InstalledLauncher\":true") {
    // Paths are absolute here, unlike in a portable layout. extra follows a comma and closes the
    // object, so it must hold at least one member for the text to stay valid JSON.
    tmp_.writeFile("installed/launcher.json",
                   "{\"ManifestKey\":\"" + std::string(testsupport::kTestManifestKeyHex) +
                       "\",\"InstallRoot\":\"" + tmp_.join("installed-game") + "\",\"UserDir\":\"" +
                       tmp_.join("installed-user") +
                       "\",\"Mirrors\":[\"https://a.example/webroot\"]," + extra + "}");
  }

  base::Result<NativeBridgeStart> plan(const Args& args) { return planNativeBridge(args, env_); }

  // The marker for an accepted list matches no refusal text, so an unexpected success fails the
  // comparison and is readable in the output.
  std::string refusal(const Args& args) {
    auto r = plan(args);
    if (r) return "<accepted>";
    return r.error().message();
  }

  ScopedBuildSettings settings_;
  testsupport::TempDir tmp_;
  OneValueRegistry registry_{std::nullopt};
  NativeBridgeEnvironment env_;
};

// The form is chosen by its exact name and by the number of arguments. After the name, the plain
// form takes one argument, the bundled form two to four, the installed form one or two, and the
// managed form exactly two, since its stage is required. The bundled form also wants absolute
// paths: "/c/launcher.json" with "base" has the right count and is still refused. A wrong letter
// case in the name is refused too.
TEST_F(BridgeArguments, ListsOfNoFormAreRefused) {
  const std::vector<Args> cases = {
      {},
      {"--native-bridge"},
      {"--native-bridge", "/c/launcher.json", "extra"},
      {"--native-bridge-bundled", "/c/launcher.json"},
      {"--native-bridge-bundled", "/c/launcher.json", "base"},
      {"--native-bridge-bundled", "launcher.json", "/base"},
      {"--native-bridge-bundled", "/c/launcher.json", "/base", "shell.exe"},
      {"--native-bridge-bundled", "/c/launcher.json", "base", "/shell.exe", "stage"},
      {"--native-bridge-bundled", "/c/launcher.json", "/base", "/shell.exe", "stage", "x"},
      {"--native-bridge-installed"},
      {"--native-bridge-installed", "/i/launcher.exe", "stage", "x"},
      {"--native-bridge-installed-managed"},
      {"--native-bridge-installed-managed", "/i/launcher.exe"},
      {"--native-bridge-installed-managed", "/i/launcher.exe", "stage", "x"},
      {"--NATIVE-BRIDGE", "/c/launcher.json"},
      {"--native-bridge-other", "/c/launcher.json"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(refusal(args), kInvalid);
  }
  // The entry point that takes no environment must give the same refusal as the planner.
  base::Error err = nativeBridgeArguments({"--native-bridge", "a", "b"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), kInvalid);
}

// Neither form reads a file here, which is why config stays empty and the paths need not exist.
// The plain form keeps even a relative path untouched, while the bundled form cleans both of its
// paths: "/base//data/" becomes "/base/data".
TEST_F(BridgeArguments, TheConfigFormsPassTheirPathsOnForStartUp) {
  auto plain = plan({"--native-bridge", "conf/./launcher.json"});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->configPath, "conf/./launcher.json") << "used as given";
  EXPECT_EQ(plain->bundledDataFolder, "");
  EXPECT_FALSE(plain->config);

  auto bundled = plan({"--native-bridge-bundled", "/conf/x/../launcher.json", "/base//data/"});
  ASSERT_TRUE(bundled) << bundled.error().message();
  EXPECT_EQ(bundled->configPath, "/conf/launcher.json");
  EXPECT_EQ(bundled->bundledDataFolder, "/base/data");
  EXPECT_FALSE(bundled->config);
}

// Naming a shell makes the planner load the configuration itself, so config is filled. The
// relative folders are resolved against the base folder, giving "base/Game" and "base/UserData".
TEST_F(BridgeArguments, TheShellFormTakesTheShellPathAndTheInstallersRoot) {
  const std::string bundledLayout =
      "\"Portable\":true,\"InstallRoot\":\"Game\",\"UserDir\":\"UserData\"";
  config("base/launcher.json", bundledLayout);
  const std::string shell = tmp_.join("installer/KorrinVeyrholm GO.exe");
  const Args args = {"--native-bridge-bundled", tmp_.join("base/./launcher.json"),
                     tmp_.join("base/"), tmp_.join("installer/./KorrinVeyrholm GO.exe")};

  auto noInstaller = plan(args);
  ASSERT_TRUE(noInstaller) << noInstaller.error().message();
  ASSERT_TRUE(noInstaller->config);
  EXPECT_EQ(noInstaller->configPath, tmp_.join("base/launcher.json"));
  EXPECT_EQ(noInstaller->config->desktopLauncher, shell);
  EXPECT_EQ(noInstaller->config->InstallRoot, tmp_.join("base/Game"));
  EXPECT_EQ(noInstaller->config->UserDir, tmp_.join("base/UserData"));
  EXPECT_TRUE(noInstaller->config->bundledNative);
  // No stage was passed, so there is no update to acknowledge and both acknowledgement fields stay
  // unset.
  EXPECT_FALSE(noInstaller->config->nativeUpdateAck242);
  EXPECT_FALSE(noInstaller->acknowledgement210);

  // With an installer registered, "Game" is resolved against the installer's folder instead of the
  // base folder.
  registry_ = OneValueRegistry(tmp_.join("installer"));
  auto withInstaller = plan(args);
  ASSERT_TRUE(withInstaller) << withInstaller.error().message();
  EXPECT_EQ(withInstaller->config->InstallRoot, tmp_.join("installer/Game"));
}

TEST_F(BridgeArguments, TheShellFormReturnsItsLoadAndAcknowledgementErrors) {
  const Args missing = {"--native-bridge-bundled", tmp_.join("none/launcher.json"),
                        tmp_.join("none"), tmp_.join("shell.exe")};
  // The expected text comes from loading the same path directly, which shows that the planner
  // passes the loader's error on unchanged.
  auto direct = loadLauncherConfigAt(tmp_.join("none/launcher.json"), tmp_.join("none"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(refusal(missing), direct.error().message());

  config("base/launcher.json", "\"Portable\":true,\"InstallRoot\":\"Game\",\"UserDir\":\"U\"");
  // The stage is not checked by the form but by the acknowledgement: a
  // missing one fails there.
  std::string err = refusal({"--native-bridge-bundled", tmp_.join("base/launcher.json"),
                             tmp_.join("base"), tmp_.join("shell.exe"), "no-such-stage"});
  // The exact text belongs to the acknowledgement, so the test only requires a refusal that
  // differs from the one for a malformed list.
  EXPECT_NE(err, "<accepted>");
  EXPECT_NE(err, kInvalid);
}

// Two configurations are merged: the folders and the installed mark come from the launcher named
// in the argument, the remaining settings from the launcher.json beside the running program. The
// extension may be in any letter case.
TEST_F(BridgeArguments, TheInstalledFormTakesTheInstalledFoldersIntoTheOwnConfiguration) {
  installed();
  config("own/launcher.json", "\"ControlKey\":\"" + std::string(64, 'b') + "\"");
  for (const std::string name : {"Launcher.EXE", "launcher.exe"}) {
    SCOPED_TRACE(name);
    const std::string exe = tmp_.join("installed/" + name);
    // Folder "x" does not exist, so the ".." has to be removed from the text of the path before it
    // is used; desktopLauncher shows the cleaned result.
    auto start = plan({"--native-bridge-installed", tmp_.join("installed/x/../" + name)});
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(start->configPath, tmp_.join("own/launcher.json"));
    ASSERT_TRUE(start->config);
    const launcherConfig& cfg = *start->config;
    EXPECT_EQ(cfg.InstallRoot, tmp_.join("installed-game"));
    EXPECT_EQ(cfg.UserDir, tmp_.join("installed-user"));
    EXPECT_TRUE(cfg.InstalledLauncher);
    EXPECT_FALSE(cfg.Portable);
    EXPECT_EQ(cfg.portableBase, "");
    EXPECT_TRUE(cfg.bundledNative);
    EXPECT_EQ(cfg.desktopLauncher, exe);
    EXPECT_EQ(cfg.ControlKey, std::string(64, 'b')) << "the rest is the own configuration";
    EXPECT_FALSE(cfg.nativeUpdateAck242);
    EXPECT_FALSE(start->acknowledgement210);
  }
}

// The own configuration is valid in each row, so the refusals come from the installed side or the
// stage. The last extension of the file name decides: "launcher.exe.bak" ends in ".bak", and the
// dot in "installed.exe/launcher" belongs to the folder, so both are refused as paths.
TEST_F(BridgeArguments, TheInstalledFormsRefuseWithTheirTexts) {
  config("own/launcher.json");
  const std::string pathInvalid(kInstalledLauncherPathInvalid);
  const std::string unusable(kInstalledSettingsUnusable);
  struct Case {
    const char* name;
    std::string installedExtra;  // empty: no installed launcher.json
    Args args;
    std::string refusal;  // empty: checked below as "some other error"
  };
  const std::string exe = tmp_.join("installed/launcher.exe");
  const std::vector<Case> cases = {
      {"a further extension",
       "\"InstalledLauncher\":true",
       {"--native-bridge-installed", exe + ".bak"},
       pathInvalid},
      {"no extension",
       "\"InstalledLauncher\":true",
       {"--native-bridge-installed", tmp_.join("installed/launcher")},
       pathInvalid},
      {"a dot in the folder only",
       "\"InstalledLauncher\":true",
       {"--native-bridge-installed", tmp_.join("installed.exe/launcher")},
       pathInvalid},
      {"not marked installed",
       "\"InstalledLauncher\":false",
       {"--native-bridge-installed", exe},
       unusable},
      {"portable",
       "\"InstalledLauncher\":true,\"Portable\":true,\"InstallRoot\":\"Game\"",
       {"--native-bridge-installed", exe},
       unusable},
      {"managed form, not marked installed",
       "\"InstalledLauncher\":false",
       {"--native-bridge-installed-managed", exe, "stage"},
       unusable},
      {"no installed launcher.json", "", {"--native-bridge-installed", exe}, ""},
      {"a relative executable",
       "\"InstalledLauncher\":true",
       {"--native-bridge-installed", "launcher.exe"},
       ""},
      {"a stage the acknowledgement refuses",
       "\"InstalledLauncher\":true",
       {"--native-bridge-installed", exe, tmp_.join("no-stage")},
       ""},
      {"a managed stage the acknowledgement refuses",
       "\"InstalledLauncher\":true",
       {"--native-bridge-installed-managed", exe, tmp_.join("no-stage")},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(tmp_.join("installed/launcher.json").c_str());
    // The file of the previous row has just been removed, so a row with empty text really runs
    // without an installed launcher.json.
    if (!c.installedExtra.empty()) installed(c.installedExtra);
    const std::string got = refusal(c.args);
    if (c.refusal.empty()) {
      // These rows fail in the loader, the path check or the acknowledgement; the test only makes
      // sure that none of the fixed texts hides that error.
      EXPECT_NE(got, "<accepted>");
      EXPECT_NE(got, kInvalid);
      EXPECT_NE(got, pathInvalid);
      EXPECT_NE(got, unusable);
    } else {
      EXPECT_EQ(got, c.refusal);
    }
  }
}

TEST_F(BridgeArguments, InstalledConfigurationsBehindALinkOrMissingAreRefused) {
  installed();
  tmp_.makeDir("elsewhere");
  ASSERT_EQ(::symlink(tmp_.join("installed").c_str(), tmp_.join("elsewhere/linked").c_str()), 0);
  // The link leads to a valid configuration, yet the path through it is refused with the text of
  // securePath210. The own launcher.json is missing here as well, so the installed path is checked
  // first.
  EXPECT_EQ(refusal({"--native-bridge-installed", tmp_.join("elsewhere/linked/launcher.exe")}),
            securePath210(tmp_.join("elsewhere/linked/launcher.json")).message());
  // Without the own launcher.json beside this program.
  EXPECT_EQ(refusal({"--native-bridge-installed", tmp_.join("installed/launcher.exe")}),
            loadLauncherConfigAt(tmp_.join("own/launcher.json"), "").error().message());
}

}  // namespace
}  // namespace duskgate
