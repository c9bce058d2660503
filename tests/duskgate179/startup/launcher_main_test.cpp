// Program entry in this process (the routing of the command line's forms,
// the flag parser's exit codes, the failure line of no-browser mode) and
// start-up's steps before the front end, without a network.
#include "duskgate179/startup/launcher_main.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/io.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/native/bridge_frames.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/flags.h"
#include "duskgate179/startup/routes.h"
#include "duskgate179/startup/settings.h"
#include "launchercontrol210/control210.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// -1 until launcherMain returns, so it cannot be mistaken for the 0, 1 or 2 expected below.
struct Entry {
  int code = -1;
  std::string out, err;
};

// The one line no-browser mode writes for a failed start-up.
bool isDatedLine(const std::string& text, const std::string& message) {
  // The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all, the offset at
  // which the message must start. The message must then fill the rest up to one final line break.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_search(text, stamp) && text.size() > 20 && text.substr(20) == message + "\n";
}

class LauncherEntry : public ::testing::Test {
 protected:
  LauncherEntry()
      : home_("HOME", dir_.join("home")),
        xdg_("XDG_DATA_HOME", dir_.join("xdg")),
        build_(testsupport::plainRouteBuild()) {}
  // launcherMain stores these flags in variables that outlive the call, so they are cleared here,
  // or a later test would start with this one's values.
  ~LauncherEntry() override {
    updateAck210.clear();
    updateRecovered210 = false;
  }

  // Runs the real entry point in this process, with both output streams captured as strings.
  Entry run(const std::vector<std::string>& args) {
    Entry e;
    base::StringWriter out(e.out), err(e.err);
    e.code = launcherMain(args, out, err);
    return e;
  }

  std::string writeConfig(std::string_view text) {
    dir_.writeFile("cfg/launcher.json", text);
    return dir_.join("cfg/launcher.json");
  }

  TempDir dir_;
  ScopedEnv home_, xdg_;
  ScopedBuildSettings build_;
};

// The first argument alone chooses the bridge. What follows is judged by the bridge's own argument
// check, so "-h" there does not print the usage list.
TEST_F(LauncherEntry, BridgeFormsGoToTheBridgeWhateverFollows) {
  const std::vector<std::vector<std::string>> cases = {
      {"--native-bridge", "a", "b", "c"},
      {"--native-bridge"},
      {"--native-bridge-bundled", "relative", "-h"},
      {"--native-bridge-installed", "-x"},
      {"--native-bridge-installed-managed"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " with " + std::to_string(args.size() - 1) + " more");
    // The expected text is taken from the argument check itself, so the test does not repeat its
    // wording but does require that it refuses these lists.
    const std::string want = nativeBridgeArguments(args).message();
    ASSERT_FALSE(want.empty());
    Entry e = run(args);
    EXPECT_EQ(e.code, 1);
    // In bridge form a failure travels as a frame on standard output; standard error stays empty.
    EXPECT_EQ(e.err, "");
    base::StringReader in(e.out);
    auto frame = readNativeFrame(in);
    ASSERT_TRUE(frame) << frame.error().message();
    EXPECT_EQ(*frame, (std::vector<std::string>{"fatal", want}));
    // Reading on after the frame must give 0 bytes, the end of the captured output.
    std::vector<char> rest(1);
    auto more = in.read(rest);
    ASSERT_TRUE(more);
    EXPECT_EQ(*more, 0u) << "one frame only";
  }
}

TEST_F(LauncherEntry, OtherFormsAreFlags) {
  const std::string usage = launcherUsage();
  // These lists look close to the bridge and helper forms but miss on spelling, position or number
  // of arguments, so they reach the flag parser. Its exit code and text must then come through
  // unchanged, with nothing on standard output.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      // Byte comparison: another spelling is an undefined flag.
      {{"--Native-Bridge", "a"}, 2, "flag provided but not defined: -Native-Bridge\n" + usage},
      {{"-native-bridge", "a"}, 2, "flag provided but not defined: -native-bridge\n" + usage},
      // Only first in the list is a bridge form.
      {{"-no-browser", "--native-bridge", "a"},
       2,
       "flag provided but not defined: -native-bridge\n" + usage},
      // A helper form only when it stands alone.
      {{"--apply-update210", "x"}, 2, "flag provided but not defined: -apply-update210\n" + usage},
      {{"--apply-native-update242", "x"},
       2,
       "flag provided but not defined: -apply-native-update242\n" + usage},
      {{"-h"}, 0, usage},
      {{"--help", "--native-bridge"}, 0, usage},
      {{"-no-browser=2"}, 2, "invalid boolean value \"2\" for -no-browser: parse error\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Entry e = run(c.args);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(e.out, "");
  }
}

TEST_F(LauncherEntry, UpdateHelpersFailQuietlyOutsideAStage) {
  // This test program is no update helper: both refuse, writing no frame
  // and no flag text (the executable helper's box goes to the process's own
  // standard error, as there is no display).
  ScopedEnv display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt);
  for (const char* form : {"--apply-native-update242", "--apply-update210"}) {
    Entry e = run({form});
    EXPECT_EQ(e.code, 1) << form;
    EXPECT_EQ(e.out, "") << form;
    EXPECT_EQ(e.err, "") << form;
  }
}

TEST_F(LauncherEntry, NoBrowserStartUpFailureIsOneDatedLine) {
  // The folder "none" is never created, so opening the file fails.
  const std::string missing = dir_.join("none/launcher.json");
  // Cut off after the colon, so the file is found but does not parse.
  const std::string badFormat = writeConfig("{\"Server\":");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing config",
       {"-no-browser", "-config", missing},
       "找不到發行設定，請使用包含正式下載位址的登入器。"},
      {"two dashes, value after =",
       {"--no-browser=true", "--config=" + missing},
       "找不到發行設定，請使用包含正式下載位址的登入器。"},
      {"malformed config", {"-no-browser", "-config", badFormat}, "登入器設定格式不正確。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry e = run(c.args);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.out, "");
    // The stamp varies from run to run, so its shape is checked and the message exactly.
    EXPECT_TRUE(isDatedLine(e.err, c.message)) << e.err;
  }
}

// Start-up is made to fail on a missing configuration. The values are still there afterwards,
// which shows that they were stored before the configuration was loaded.
TEST_F(LauncherEntry, FlagsAreStoredBeforeStartUp) {
  Entry e = run({"-update-ack210", "/stage/.qj-update210-1", "-update-recovered210", "-no-browser",
                 "-config", dir_.join("none.json")});
  EXPECT_EQ(e.code, 1);
  EXPECT_EQ(updateAck210, "/stage/.qj-update210-1");
  EXPECT_TRUE(updateRecovered210);
}

TEST(DatedLogLine, LocalDateAndTimeThenTheText) {
  // Fixes the time zone, so the local time does not depend on the machine; the check itself looks
  // at the stamp's shape and not its value.
  ScopedEnv tz("TZ", "UTC");
  EXPECT_TRUE(isDatedLine(datedLogLine("失敗"), "失敗"));
  // A line break inside the text is kept as it is, and one more is added at the end.
  EXPECT_TRUE(isDatedLine(datedLogLine("a\nb"), "a\nb"));
}

// ---- start-up before the front end -------------------------------------------

class StartUp : public ::testing::Test {
 protected:
  // The configuration is filled in directly, not loaded, so these tests can hold values that
  // loading would have refused or changed.
  StartUp() : home_("HOME", dir_.join("home")), xdg_("XDG_DATA_HOME", dir_.join("xdg")) {
    cfg_.Server = "https://127.0.0.1:1";
    cfg_.UserDir = dir_.join("user");
    cfg_.InstallRoot = dir_.join("game");
    cfg_.Mirrors = {"https://a.example/webroot", "https://b.example/webroot"};
  }

  // As in the network tests, managed is the one setting that varies between calls.
  BuildSettings build(bool managed) const {
    BuildSettings s = testsupport::plainRouteBuild();
    s.korrinEdition.clear();
    s.vhmManaged = managed ? "1" : "";
    return s;
  }

  // The launcher.json named here is never written: start-up takes its settings from cfg_ and uses
  // the path without reading a configuration from it.
  base::Result<LauncherStart> start(bool noBrowser, bool bridge,
                                    std::function<base::Error()> ack = nullptr) {
    return startLauncher(base::Context::background(), dir_.join("launcher.json"), noBrowser, bridge,
                         std::move(ack), cfg_);
  }
  std::string failure(bool noBrowser, bool bridge) {
    auto s = start(noBrowser, bridge);
    return s ? "(started)" : s.error().message();
  }

  TempDir dir_;
  ScopedEnv home_, xdg_;
  launcherConfig cfg_;
};

TEST_F(StartUp, MakesTheLauncherItsFrontEndRunsOn) {
  ScopedBuildSettings b(build(false));
  // Saves the second mirror as the user's choice, so the selection checked below cannot be
  // confused with simply taking the first. An empty Error is false, so this asserts that saving
  // worked.
  ASSERT_FALSE(saveLauncherSetting(routeFile(cfg_), "https://b.example/webroot"));
  bool acked = false;
  // A placeholder; it is replaced inside the block by the launcher's own context, which must be
  // looked at after the launcher is gone.
  base::Context ctx = base::Context::background();
  {
    auto s = start(true, false, [&] {
      acked = true;
      return base::Error();
    });
    ASSERT_TRUE(s) << s.error().message();
    launcher& l = *s->l;
    EXPECT_EQ(l.cfg.Server, cfg_.Server);
    EXPECT_EQ(l.cfg.Mirrors, cfg_.Mirrors);
    ASSERT_TRUE(l.realm);
    EXPECT_EQ(l.realm->url.host, "127.0.0.1");
    ASSERT_TRUE(l.downloadClient);
    EXPECT_EQ(l.selectedMirror, "https://b.example/webroot");
    ASSERT_TRUE(l.pendingUpdateAck);
    // Runs the acknowledgement handed to start-up; the false result is its empty Error, and acked
    // shows that it was this callback.
    EXPECT_FALSE(l.pendingUpdateAck());
    EXPECT_TRUE(acked);
    // This copy outlives the block. When s is destroyed at the closing brace, the stop function
    // cancels the context, and the last check sees that.
    ctx = l.ctx;
    EXPECT_FALSE(ctx.done());
    // Nothing of the release work has started yet.
    EXPECT_EQ(l.installRoot, "");
    // One interrupt watch per process: the front end's.
    auto second = platform::InterruptWatch::start(base::Context::background());
    EXPECT_FALSE(second);
  }
  // The stop function runs once start-up's caller is done with it.
  EXPECT_TRUE(ctx.done());
}

// On the bridge, a build that carries a control key demands a plain HTTPS control URL and the same
// key in the configuration. Each refused row breaks one of these, and the last two rows fall
// outside the rule.
TEST_F(StartUp, BridgeKeyPinnedByTheBuild) {
  const std::string key(64, 'a');
  const std::string url = "https://127.0.0.1:1/launcher/v1/policy";
  const std::string refused(kBridgeKeyMissing);
  struct Case {
    std::string name, builtin, controlURL, controlKey;
    bool bridge;
    bool refusedWanted;
  } cases[] = {
      {"no control URL", key, "", key, true, true},
      {"plain http", key, "http://127.0.0.1:1/launcher/v1/policy", key, true, true},
      {"fragment", key, url + "#x", key, true, true},
      {"other key", key, url, std::string(64, 'b'), true, true},
      {"no key", key, url, "", true, true},
      // Not the bridge, or a build without the key: the check does not apply
      // (the half-set pair then fails on its own rule).
      {"not the bridge", key, "", key, false, false},
      {"build without key", "", "", key, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSettings s = build(false);
    s.builtinControlKey = c.builtin;
    ScopedBuildSettings b(s);
    cfg_.ControlURL = c.controlURL;
    cfg_.ControlKey = c.controlKey;
    const std::string got = failure(false, c.bridge);
    // Rows outside the rule may still fail for another reason, so they check just that this
    // particular message is absent.
    if (c.refusedWanted)
      EXPECT_EQ(got, refused);
    else
      EXPECT_NE(got, refused);
  }
}

TEST_F(StartUp, TestServerAddressFailureEndsStartUp) {
  ScopedBuildSettings b(build(false));
  // A path after the port makes the address invalid, as it must be a host and port alone.
  cfg_.Server = "https://127.0.0.1:1/realm";
  EXPECT_EQ(failure(true, false), "測試服位址須為 HTTPS 網域名稱和連接埠");
  // Restored to a valid address, so the missing certificate is the one fault left. Loading a
  // configuration does not look for that file; start-up does.
  cfg_.Server = "https://127.0.0.1:1";
  cfg_.TrustedCA = dir_.join("missing-ca.pem");
  EXPECT_EQ(failure(true, false), "無法讀取指定的測試憑證");
}

// An offered launcher update, by mode. The configuration names no control
// pair, so the policy step keeps the offer as it was set here.
TEST_F(StartUp, OfferedLauncherUpdateByMode) {
  // A required update stops the bridge unless the build is managed. After a recovered update, an
  // optional offer just adds to the status, while a required one stops start-up even in no-browser
  // mode. Without recovery, no-browser mode goes on and leaves the status alone. In window mode
  // the launcher tries to prepare the update, and a failure there is fatal only if the update is
  // required.
  struct Case {
    std::string name;
    bool managed, bridge, noBrowser, recovered, required;
    std::string error;   // "" when start-up goes on; "*" any error but those named here
    std::string status;  // controlStatus210 after a start that went on; "*…": this prefix
  } cases[] = {
      {"bridge, required, not managed", false, true, false, false, true,
       std::string(kBridgeUpdateRequired), ""},
      {"bridge, required, managed", true, true, false, false, true, "", "old"},
      {"bridge, optional", false, true, false, false, false, "", "old"},
      {"recovered, optional", false, false, false, true, false, "",
       "old" + std::string(kRecoveredStatus)},
      {"recovered, required", false, false, false, true, true,
       std::string(kRecoveredRequiredUpdate), ""},
      {"recovered, required, no-browser", false, false, true, true, true,
       std::string(kRecoveredRequiredUpdate), ""},
      {"no-browser, required", false, false, true, false, true, "", "old"},
      {"window, optional, preparation fails", false, false, false, false, false, "",
       "*old" + std::string(kSelfUpdateIncompleteStatus)},
      {"window, required, preparation fails", false, false, false, false, true, "*", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedBuildSettings b(build(c.managed));
    // Set before the start that reads it.
    updateRecovered210 = c.recovered;
    launchercontrol210::Update u;
    u.Version = "9.0.0";
    u.Sequence = 900;
    // The .example domain is reserved and has no real host, so in window mode fetching the update
    // is bound to fail.
    u.URL = "https://a.example/launchers/launcher-900.exe";
    u.SHA256 = std::string(64, 'c');
    u.Size = 4096;
    u.Required = c.required;
    cfg_.controlUpdate210 = std::make_shared<const launchercontrol210::Update>(u);
    cfg_.controlStatus210 = "old";
    auto s = start(c.noBrowser, c.bridge);
    // Reset before the assertions, since a failed ASSERT leaves the test at once and would pass
    // the value on to other tests.
    updateRecovered210 = false;
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      const std::string& status = s->l->cfg.controlStatus210;
      if (c.status.starts_with("*")) {
        EXPECT_TRUE(status.starts_with(c.status.substr(1))) << status;
        // c.status still has its leading "*", so its size less one is the prefix's length; a
        // longer status means that some error text was added.
        EXPECT_GT(status.size(), c.status.size() - 1) << "the error's text follows";
      } else {
        EXPECT_EQ(status, c.status);
      }
    } else {
      ASSERT_FALSE(s);
      if (c.error == "*") {
        EXPECT_NE(s.error().message(), "");
        // The start must have failed outright, and not ended because the update was handed over.
        EXPECT_FALSE(base::is(s.error(), errLauncherUpdateHandoff));
      } else {
        EXPECT_EQ(s.error().message(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace duskgate
