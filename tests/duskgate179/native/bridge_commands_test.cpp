// The bridge's command table and the page's two frames, on a launcher that
// starts no work: its root is not confirmed, so every release command stops
// at release work's own refusal.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "duskgate179/launcher.h"
#include "duskgate179/native/bridge_session.h"
#include "duskgate179/session/sign_in.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "duskgate179/startup/routes.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using Items = std::vector<std::string>;

const std::string kUnknown(kBridgeUnknownCommand);
const std::string kUpdating(kBridgeLauncherUpdating);
// These messages are written out here instead of being taken from a header, so a changed wording
// in the launcher fails the table below.
const std::string kNoPause = "目前沒有可暫停的下載或修復。";
const std::string kNoResume = "目前沒有可繼續的下載或修復。";
const std::string kConfirmFirst = "請先確認安裝目錄。";

// Keeps a launcher whose fields are filled by hand, with no configuration file, server or process
// behind it. GoogleTest builds a new fixture for each test, so changes to l_ reach from row to row
// inside one test but not from one test to the next.
class BridgeCommands : public ::testing::Test {
 protected:
  // The root is set both in the configuration and in the launcher's own field, because nothing in
  // this constructor carries one over to the other.
  BridgeCommands() : settings_(testsupport::plainRouteBuild()) {
    l_.cfg.UserDir = tmp_.join("user");
    l_.cfg.InstallRoot = tmp_.join("game");
    l_.cfg.Mirrors = {"https://a.example/webroot"};
    l_.installRoot = tmp_.join("game");
  }

  // Hands the items straight to the command function, with no frame around them. The returned text
  // is the reply: empty when the command has nothing to refuse, a message otherwise.
  std::string run(const Items& items) {
    return l_.nativeBridgeCommand(base::Context::background(), items);
  }

  // The order of these members matters: the build settings are replaced before the launcher is
  // constructed, and the launcher is destroyed before its folder and before settings_.
  ScopedBuildSettings settings_;
  testsupport::TempDir tmp_;
  launcher l_;
};

struct CommandCase {
  const char* name;
  Items items;
  // Changes the launcher just before the command runs. A nullptr in the table makes an empty
  // function, which the loop skips.
  std::function<void(launcher&)> prepare;
  std::string reply;
};

// The rows also fix which check comes first. A plain {"route"} is unknown for its missing value,
// but with the handoff flag set the same items get the updating message, so that refusal precedes
// the matching. In the same way a closed registration answers before the items are counted. Extra
// items are no error for update, pause and resume, while native-ready with an extra item is
// unknown.
TEST_F(BridgeCommands, EachCommandGetsItsReplyOrRefusal) {
  const auto handoff = [](launcher& l) { l.nativeLauncherPackage.handoff = true; };
  // A cancel function that is not empty is what marks a job as running. Its body does nothing, as
  // no job stands behind it.
  const auto jobRuns = [](launcher& l) { l.nativeLauncherPackage.cancel = [] {}; };
  const std::vector<CommandCase> cases = {
      {"no items", {}, nullptr, kUnknown},
      {"unknown name", {"nope"}, nullptr, kUnknown},
      {"names match in their case only", {"Check"}, nullptr, kUnknown},
      {"check reaches release work", {"check"}, nullptr, kConfirmFirst},
      {"update reaches release work", {"update", "extra"}, nullptr, kConfirmFirst},
      {"repair reaches release work", {"repair"}, nullptr, kConfirmFirst},
      {"pause with nothing running", {"pause"}, nullptr, kNoPause},
      {"resume with nothing paused", {"resume", "x", "y"}, nullptr, kNoResume},
      {"route outside the list", {"route", "9"}, nullptr, std::string(kRouteInvalidMessage)},
      {"route without a value", {"route"}, nullptr, kUnknown},
      {"route with two values", {"route", "0", "1"}, nullptr, kUnknown},
      {"realm without an id", {"realm"}, nullptr, kUnknown},
      {"directory with two paths", {"directory", "/a", "/b"}, nullptr, kUnknown},
      {"directory relative", {"directory", "game"}, nullptr, "請選擇有效的絕對路徑。"},
      {"native-ready with an item", {"native-ready", "x"}, nullptr, kUnknown},
      {"native-ready with nothing pending", {"native-ready"}, nullptr, ""},
      {"launcher update without an offer",
       {"launcher-update-download"},
       nullptr,
       "目前沒有可驗證的登入器更新。"},
      {"login with three items",
       {"login", "u", "p"},
       nullptr,
       std::string(kBridgeAccountIncomplete)},
      {"register with three items",
       {"register", "u", "p"},
       nullptr,
       std::string(kBridgeAccountIncomplete)},
      {"register closed comes before the count",
       {"register", "u", "p"},
       [](launcher& l) { l.cfg.GameRealmSelection = true; },
       std::string(kBridgeRegistrationClosed)},
      {"register closed",
       {"register", "u", "p", "x"},
       [](launcher& l) { l.cfg.GameRealmSelection = true; },
       std::string(kBridgeRegistrationClosed)},
      {"register needs an invite",
       {"register", "u", "p", "x"},
       [](launcher& l) { l.cfg.RequireInvite = true; },
       std::string(kBridgeInviteRequired)},
      {"handoff refuses check", {"check"}, handoff, kUpdating},
      {"handoff refuses before matching", {"route"}, handoff, kUpdating},
      {"handoff refuses native-ready with an item", {"native-ready", "x"}, handoff, kUpdating},
      {"handoff leaves native-ready", {"native-ready"}, handoff, ""},
      {"handoff leaves the update command",
       {"launcher-update-download"},
       handoff,
       "目前沒有可驗證的登入器更新。"},
      {"a running job without the pinned key refuses nothing", {"pause"}, jobRuns, kNoPause},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    launcher& l = l_;
    // All rows share one launcher, so the fields that the prepare functions change are put back
    // here. A row that changes some other field needs its reset here too. Without the next line,
    // the flag left by the handoff rows would turn the reply of the last row, pause, into the
    // updating message.
    l.cfg.GameRealmSelection = l.cfg.RequireInvite = false;
    l.nativeLauncherPackage = {};
    if (c.prepare) c.prepare(l);
    EXPECT_EQ(run(c.items), c.reply);
  }
}

// Sets the same running job as the last row of the table above. The build settings alone make the
// difference: there pause got its usual reply, here check and login are refused.
TEST_F(BridgeCommands, WithThePinnedKeyARunningUpdateJobHoldsEveryCommandButTwo) {
  BuildSettings pinned = testsupport::plainRouteBuild();
  pinned.builtinControlKey = std::string(64, 'a');
  // Replaces the fixture's settings until the end of this test. It is destroyed before settings_,
  // so the two replacements unwind in the reverse of their order.
  ScopedBuildSettings scoped(pinned);
  l_.nativeLauncherPackage.cancel = [] {};
  EXPECT_EQ(run({"check"}), kUpdating);
  EXPECT_EQ(run({"login", "u", "p", "true"}), kUpdating);
  EXPECT_EQ(run({"launcher-update-download"}), "目前沒有可驗證的登入器更新。");
  // The text of diagnostics is not fixed here; it matters only that the command got past the
  // refusal.
  EXPECT_NE(run({"diagnostics"}), kUpdating);
  // Clearing the function ends the running state at once: check reaches release work again, with
  // the pinned key still in force.
  l_.nativeLauncherPackage.cancel = nullptr;
  EXPECT_EQ(run({"check"}), kConfirmFirst);
}

// The user name loses its surrounding white space (a name of two letters
// is too short), and only a remember item of exactly "false" forgets the
// remembered account, whatever the sign-in's outcome.
TEST_F(BridgeCommands, LoginTrimsTheNameAndForgetsTheAccountOnlyForFalse) {
  const std::string shortName(kSignInShortCredentials);
  EXPECT_EQ(run({"login", "  ab \t", "secret", "true"}), shortName);
  // U+3000 is the full-width space of Chinese and Japanese text, three bytes in UTF-8, so trimming
  // the ASCII space and tab would not be enough.
  EXPECT_EQ(run({"login", "\u3000ab\u3000", "secret", "true"}), shortName);
  struct Case {
    std::string remember;
    bool forgotten;
  };
  // The remember item is not trimmed as the name is: "false " with its trailing space keeps the
  // account, and so does an empty item.
  for (const Case& c : {Case{"true", false}, Case{"False", false}, Case{"FALSE", false},
                        Case{"false ", false}, Case{"", false}, Case{"false", true}}) {
    SCOPED_TRACE("remember \"" + c.remember + "\"");
    // The account is kept in this file and in recentAccount. Both are set again in each round, so
    // the result of a row does not depend on a row before it having removed them.
    tmp_.writeFile("user/launcher-last-account.json", "\"player\"\n");
    {
      // The inner braces release the mutex before the command runs; a std::mutex still held by
      // this thread would deadlock if the command took it.
      std::lock_guard lock(l_.mu);
      l_.recentAccount = "player";
    }
    // The name is too short in each round, so the sign-in fails with the same reply while the
    // remembered account may still go.
    EXPECT_EQ(run({"login", "ab", "secret", c.remember}), shortName);
    EXPECT_EQ(tmp_.exists("user/launcher-last-account.json"), !c.forgotten);
    std::lock_guard lock(l_.mu);
    EXPECT_EQ(l_.recentAccount, c.forgotten ? "" : "player");
  }
}

// The pending function is the whole state of the acknowledgement: native-ready calls it, keeps it
// after an error and clears it after success.
TEST_F(BridgeCommands, TheShellUpdateAckStaysPendingUntilItSucceeds) {
  int calls = 0;
  base::Error result = base::newError("stage not ready");
  // Captures by reference, so assigning to result below changes what the next call returns.
  l_.pendingNativeUpdateAck = [&] {
    ++calls;
    return result;
  };
  // The reply is the bridge's fixed message, not the text of the error.
  EXPECT_EQ(run({"native-ready"}), std::string(kBridgeReadyAckFailed));
  EXPECT_TRUE(l_.pendingNativeUpdateAck);
  result = {};
  EXPECT_EQ(run({"native-ready"}), "");
  EXPECT_FALSE(l_.pendingNativeUpdateAck);
  EXPECT_EQ(run({"native-ready"}), "");
  // Three commands but two calls: the third found nothing pending.
  EXPECT_EQ(calls, 2);
}

// ---- the page's frames ---------------------------------------------------------

launcherPage samplePage() {
  // Gives the text fields values that differ from one another, so that two swapped items of a
  // frame show up in the comparison.
  launcherPage p;
  releaseView& v = p.Release;
  v.Ready = v.Login = v.Admission = v.PreDownload = v.VersionUpdate = true;
  v.ProgressKnown = true;
  v.ProgressPercent = 42;
  v.Version = "1.2.0";
  v.Message = "ready";
  v.Progress = "12 MiB";
  v.Notice = "notice";
  v.RealmState = "online";
  v.ReleaseIdentity = std::string(64, 'e');
  p.InstallRoot = "/games/root";
  p.InstallConfirmed = true;
  p.Website = "https://site.example/";
  p.RequireInvite = true;
  p.DownloadOptions = {{"auto", "自動", false}, {"0", "線路一", true}};
  return p;
}

TEST_F(BridgeCommands, StateAndOperationsFramesFollowThePage) {
  // This text comes from the launcher and not from the page; it is item 15 of the state frame.
  l_.gameFailure213 = "上次啟動失敗";
  launcherConfig current;
  current.Server = "https://current.example";
  auto realm = remote(current);
  ASSERT_TRUE(realm) << realm.error().message();
  l_.realm = *realm;
  struct Case {
    const char* name;
    std::function<void(launcherPage&, launcher&)> change;
    Items state;
    Items operations;
  };
  // The frame has 24 items: the kind, 17 fixed ones, then three for each route, which are its id,
  // its label and whether it is chosen. Two routes give 18 + 2 * 3. Flags are the words "true" and
  // "false".
  const Items base = {"state",        "false",  "true",   "true",        "true",
                      "false",        "false",  "true",   "42",          "1.2.0",
                      "ready",        "12 MiB", "notice", "/games/root", "https://site.example/",
                      "上次啟動失敗", "true",   "true",   "auto",        "自動",
                      "false",        "0",      "線路一", "true"};
  // Copies base and replaces the items at the given positions, so a case names just what differs:
  // {8, "-1"} is a percentage that is not known. Positions must stay below 24, as nothing checks
  // them.
  auto with = [&](std::initializer_list<std::pair<size_t, std::string>> changes) {
    Items out = base;
    for (const auto& [i, v] : changes) out[i] = v;
    return out;
  };
  // What remains when the directory no longer has the realm: readiness, version, progress and
  // notice are withdrawn and the message tells why, while the root, the website, the last failure
  // and the routes stay.
  const Items forgotten = with({{2, "false"},
                                {3, "false"},
                                {4, "false"},
                                {8, "-1"},
                                {9, ""},
                                {10, std::string(kBridgeRealmListChanged)},
                                {11, ""},
                                {12, ""},
                                {17, "false"}});
  const std::vector<Case> cases = {
      {"as the page says", nullptr, base, {"operations", "online", "true", "idle"}},
      {"unknown progress",
       [](launcherPage& p, launcher&) { p.Release.ProgressKnown = false; },
       with({{8, "-1"}}),
       {"operations", "online", "true", "idle"}},
      {"game running and starting",
       [](launcherPage& p, launcher& l) {
         // Running is read from the page and starting from the launcher, so the case has to set
         // both.
         p.Running = true;
         l.starting = true;
       },
       with({{5, "true"}, {6, "true"}}),
       {"operations", "online", "true", "idle"}},
      {"no routes",
       [](launcherPage& p, launcher&) { p.DownloadOptions.clear(); },
       Items(base.begin(), base.begin() + 18),
       {"operations", "online", "true", "idle"}},
      {"the configured realm is the current one",
       [](launcherPage&, launcher& l) { l.nativeRealms.fallback = "https://current.example"; },
       base,
       {"operations", "online", "true", "idle"}},
      {"a realm the directory no longer knows",
       [](launcherPage&, launcher& l) { l.nativeRealms.fallback = "https://gone.example"; },
       forgotten,
       {"operations", "checking", "false", "idle"}},
      {"an unknown realm while the game runs keeps its details",
       [](launcherPage& p, launcher& l) {
         l.nativeRealms.fallback = "https://gone.example";
         p.Running = true;
       },
       with({{5, "true"}}),
       {"operations", "online", "true", "idle"}},
      {"an unknown realm while busy keeps busy",
       [](launcherPage& p, launcher& l) {
         l.nativeRealms.fallback = "https://gone.example";
         p.Release.Busy = true;
       },
       [&] {
         // Starts from forgotten, which with() cannot do because it copies base.
         Items s = forgotten;
         s[1] = "true";
         return s;
       }(),
       {"operations", "checking", "false", "idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcherPage page = samplePage();
    // The page is new in each round but the launcher is shared, so the launcher fields that the
    // cases change are reset here.
    l_.starting = false;
    l_.nativeRealms = {};
    if (c.change) c.change(page, l_);
    NativePageFrames frames = l_.nativePageState254(page);
    EXPECT_EQ(frames.state, c.state);
    EXPECT_EQ(frames.operations, c.operations);
  }
}

// The busy flag and the download are set on the launcher while the page stays as it was, so the
// stage has to come from the launcher. Busy with no download recorded reads as "checking"; a
// recorded download gives its own stage.
TEST_F(BridgeCommands, OperationsShowTheDownloadStage) {
  launcherPage page = samplePage();
  {
    std::lock_guard lock(l_.mu);
    l_.releaseView.Busy = true;
  }
  EXPECT_EQ(l_.nativePageState254(page).operations.back(), "checking");
  {
    std::lock_guard lock(l_.mu);
    l_.releaseView.Busy = false;
    l_.nativeDownload = {l_.installRoot, releaseWorkMode::update, "paused"};
  }
  EXPECT_EQ(l_.nativePageState254(page).operations.back(), "paused");
}

}  // namespace
}  // namespace duskgate
