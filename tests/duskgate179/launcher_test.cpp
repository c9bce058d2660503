/*
 * Checks how the launcher turns its state into the page shown to the user, and how that state
 * changes when the realm or a background job does. The page tests fill the launcher's fields
 * directly and read one uiSnapshot, which must build its result in a copy. The releaseView tests
 * cover the two ways realm details enter a view and the message drawn from RealmState. The last
 * tests call the Locked methods with mu held, as their callers must.
 */
#include "duskgate179/launcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "net/url.h"

namespace duskgate {
namespace {

const std::string kMirrorA = "https://a.example.test/webroot";
const std::string kMirrorB = "https://b.example.test/webroot";

// Sets three switches to "0" over the compiled values, so the page tests see the same settings
// whatever the binary was built with.
BuildSettings plainBuild() {
  BuildSettings s = BuildSettings::compiled();
  s.vhmManaged = "0";
  s.vhmThreeRoutes = "0";
  s.vhmCDNOnly = "0";
  return s;
}

std::shared_ptr<remoteRealm> realmAt(const std::string& url) {
  auto r = std::make_shared<remoteRealm>();
  auto parsed = net::parseHttpsUrl(url);
  EXPECT_TRUE(parsed.has_value()) << url;
  // A URL that does not parse is recorded as a failure and leaves the default url, instead of
  // reading an empty result.
  if (parsed) r->url = *parsed;
  return r;
}

class LauncherPage : public ::testing::Test {
 protected:
  LauncherPage() : settings_(plainBuild()) {}
  // Declared before l_, so it is constructed first and destroyed last, and the launcher lives
  // wholly inside the replaced settings.
  ScopedBuildSettings settings_;
  launcher l_;
};

// A non-empty policy makes the control notice the base text, even when that notice is empty;
// otherwise the release notice is the base. A status is then joined with a line feed in any case,
// so an empty base and "S" give "\nS". The shortcut error gets its line feed only when there is
// text before it: "" and "E" give "E", while "N" and "E" give "N\nE".
TEST_F(LauncherPage, NoticeComposesPolicyStatusAndShortcutError) {
  struct Case {
    const char* name;
    std::string policy, controlNotice, status, releaseNotice, shortcutError, want;
  } cases[] = {
      {"policy with empty notice and a status", "P", "", "S", "N", "", "\nS"},
      {"policy notice replaces the release notice", "P", "C", "", "N", "", "C"},
      {"policy with empty notice hides the release notice", "P", "", "", "N", "", ""},
      {"everything", "P", "C", "S", "N", "E", "C\nS\nE"},
      {"policy, empty notice, only a shortcut error", "P", "", "", "N", "E", "E"},
      {"only a shortcut error", "", "ignored", "", "", "E", "E"},
      {"release notice and shortcut error", "", "", "", "N", "E", "N\nE"},
      {"status without a policy", "", "", "S", "N", "", "N\nS"},
      {"status line that begins with a line feed", "", "", "\nS", "", "E", "\n\nS\nE"},
      {"nothing", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    l_.cfg.controlPolicy210 = c.policy;
    l_.cfg.controlNotice210 = c.controlNotice;
    l_.cfg.controlStatus210 = c.status;
    l_.releaseView.Notice = c.releaseNotice;
    l_.shortcutError = c.shortcutError;
    EXPECT_EQ(l_.uiSnapshot().Release.Notice, c.want) << c.name;
    // The composed text must not be stored back, or the next snapshot would append the status and
    // the error a second time.
    EXPECT_EQ(l_.releaseView.Notice, c.releaseNotice) << c.name;
  }
}

TEST_F(LauncherPage, SnapshotCopiesStateAndLeavesMessageEmpty) {
  l_.cfg.Mirrors = {kMirrorA, kMirrorB};
  l_.cfg.Website = "https://www.example.test/";
  l_.cfg.Recharge = "https://pay.example.test/";
  l_.cfg.RequireInvite = true;
  l_.cfg.controlPolicy210 = "P";
  l_.cfg.controlNotice210 = "control";
  l_.path = "/r4nd0m";
  l_.realm = realmAt("https://realm.example.test:8443/api");
  l_.running = true;
  l_.installRoot = "/home/p/game";
  l_.installConfirmed = true;
  l_.recentAccount = "player1";
  l_.selectedMirror = kMirrorB;
  l_.installed254.root = "/home/p/game";
  l_.releaseView.Message = "working";
  l_.releaseView.Notice = "release";
  l_.releaseView.Busy = true;
  l_.releaseView.ProgressPercent = 42;

  launcherPage page = l_.uiSnapshot();
  // The page has a Message of its own, which a snapshot leaves empty; the work text travels in
  // Release.Message.
  EXPECT_EQ(page.Message, "");
  EXPECT_EQ(page.Release.Message, "working");
  EXPECT_EQ(page.Release.Notice, "control");
  EXPECT_TRUE(page.Release.Busy);
  EXPECT_EQ(page.Release.ProgressPercent, 42);
  EXPECT_EQ(page.Server, "realm.example.test:8443");
  EXPECT_EQ(page.Path, "/r4nd0m");
  EXPECT_TRUE(page.Running);
  EXPECT_EQ(page.InstallRoot, "/home/p/game");
  EXPECT_TRUE(page.InstallConfirmed);
  EXPECT_EQ(page.RecentAccount, "player1");
  EXPECT_EQ(page.Website, "https://www.example.test/");
  EXPECT_EQ(page.Recharge, "https://pay.example.test/");
  EXPECT_TRUE(page.RequireInvite);
  EXPECT_EQ(page.installed254.root, "/home/p/game");
  // Two mirrors give three options: the automatic choice at index 0, then the mirrors in
  // configured order, so kMirrorB is at index 2.
  ASSERT_EQ(page.DownloadOptions.size(), 3u);
  EXPECT_FALSE(page.DownloadOptions[0].Selected);  // automatic
  EXPECT_TRUE(page.DownloadOptions[2].Selected);
  EXPECT_EQ(l_.releaseView.Notice, "release");

  // Without a port the server is the bare host; without a realm it is empty.
  l_.realm = realmAt("https://realm.example.test/api");
  EXPECT_EQ(l_.uiSnapshot().Server, "realm.example.test");
  l_.realm.reset();
  EXPECT_EQ(l_.uiSnapshot().Server, "");
  EXPECT_FALSE(l_.currentRelease(base::Context::background()).has_value());
}

// The state is compared exactly, so "Online" with a capital gets the waiting message, as does an
// empty or unlisted state.
TEST(ReleaseView, ReadyMessageFollowsRealmState) {
  struct Case {
    std::string state;
    std::string_view want;
  } cases[] = {
      {"online", kReadyOnlineMessage},
      {"unreachable", kReadyUnreachableMessage},
      {"maintenance", kReadyWaitingMessage},
      {"checking", kReadyWaitingMessage},
      {"", kReadyWaitingMessage},
      {"Online", kReadyWaitingMessage},
  };
  for (const auto& c : cases) {
    releaseView v;
    v.RealmState = c.state;
    EXPECT_EQ(v.readyMessage(), c.want) << c.state;
  }
}

// The state becomes "online" only when login and admission are both allowed. Any other pair gives
// "maintenance", which also replaces the earlier "unreachable".
TEST(ReleaseView, SetRealmDetailsTakesPermissionsAndNoticeOnly) {
  struct Case {
    bool login, admission;
    std::string want;
  } cases[] = {
      {true, true, "online"},
      {true, false, "maintenance"},
      {false, true, "maintenance"},
      {false, false, "maintenance"},
  };
  for (const auto& c : cases) {
    releaseView v;
    v.ReleaseIdentity = "old";
    v.Version = "1.0";
    v.Message = "kept";
    v.RealmState = "unreachable";
    // The identity "new" differs from the view's "old" so that copying it by mistake would show.
    clientdist::Status s{"new", true, c.login, c.admission, "notice"};
    v.setRealmDetails(s);
    EXPECT_EQ(v.RealmState, c.want) << c.login << c.admission;
    EXPECT_EQ(v.Login, c.login);
    EXPECT_EQ(v.Admission, c.admission);
    EXPECT_TRUE(v.PreDownload);
    EXPECT_EQ(v.Notice, "notice");
    // The release a view describes changes only with a verified manifest.
    EXPECT_EQ(v.ReleaseIdentity, "old");
    EXPECT_EQ(v.Version, "1.0");
    EXPECT_EQ(v.Message, "kept");
  }
}

// Details go from the argument into the object called. What describes the realm and its release is
// taken over; Message, Ready, Busy and Progress belong to the receiver's own work and stay.
TEST(ReleaseView, KeepRealmDetailsLeavesWorkStateAlone) {
  releaseView from;
  from.RealmState = "online";
  from.ReleaseIdentity = std::string(64, 'a');
  from.Version = "2.0";
  from.PreDownload = from.Login = from.Admission = from.VersionUpdate = true;
  from.Notice = "notice";
  from.Message = "from";
  from.Ready = from.Busy = true;
  from.Progress = "10 MiB";

  releaseView v;
  v.Message = "mine";
  v.keepRealmDetails(from);
  EXPECT_EQ(v.RealmState, "online");
  EXPECT_EQ(v.ReleaseIdentity, from.ReleaseIdentity);
  EXPECT_EQ(v.Version, "2.0");
  EXPECT_TRUE(v.PreDownload && v.Login && v.Admission && v.VersionUpdate);
  EXPECT_EQ(v.Notice, "notice");
  EXPECT_EQ(v.Message, "mine");
  EXPECT_FALSE(v.Ready || v.Busy);
  EXPECT_EQ(v.Progress, "");
}

// A download can resume when its folder equals installRoot and its stage is "paused" or "failed".
// Going offline then keeps the message, so "paused at 40%" survives for "/g" but gives way to the
// offline text for "/other". Login and admission are withdrawn in both cases.
TEST(LauncherState, RealmOfflineKeepsTheMessageOfAResumableDownload) {
  struct Case {
    std::string root, stage;
    bool keepsMessage;
  } cases[] = {
      {"/g", "paused", true},      {"/g", "failed", true}, {"/g", "updating", false},
      {"/g", "pausing", false},    {"/g", "", false},      {"/other", "paused", false},
      {"/other", "failed", false},
  };
  for (const auto& c : cases) {
    launcher l;
    l.installRoot = "/g";
    l.nativeDownload = {c.root, releaseWorkMode::update, c.stage};
    l.releaseView.Message = "paused at 40%";
    l.releaseView.RealmState = "online";
    l.releaseView.Login = l.releaseView.Admission = true;
    // Declared after l, so the mutex is released before the launcher that owns it is destroyed.
    std::lock_guard lock(l.mu);
    EXPECT_EQ(l.nativeDownloadCanResumeLocked(), c.keepsMessage) << c.root << " " << c.stage;
    l.markRealmOfflineLocked();
    EXPECT_EQ(l.releaseView.RealmState, "unreachable");
    EXPECT_FALSE(l.releaseView.Login || l.releaseView.Admission);
    EXPECT_EQ(l.releaseView.Message,
              c.keepsMessage ? "paused at 40%" : std::string(kRealmOfflineMessage))
        << c.root << " " << c.stage;
  }
}

TEST(LauncherState, PausingMaintenanceCancelsTheRunAndKeepsTheRecord) {
  launcher l;
  base::Context run = base::Context::background().withCancel();
  l.versionMaintenance = std::make_shared<versionMaintenance>();
  l.versionMaintenance->root = "/g";
  l.versionMaintenance->run = std::make_shared<versionMaintenanceRun>();
  // The lambda holds a copy of the context; cancelling through the copy must show in run, which is
  // checked below.
  l.versionMaintenance->run->cancel = [run] { run.cancel(); };
  base::Context refresh = base::Context::background().withCancel();
  l.nativeRefresh.cancel = [refresh] { refresh.cancel(); };

  std::lock_guard lock(l.mu);
  l.pauseVersionMaintenanceLocked();
  EXPECT_TRUE(run.done());
  ASSERT_NE(l.versionMaintenance, nullptr);
  EXPECT_EQ(l.versionMaintenance->root, "/g");
  // Dropping the run while keeping the record leaves the root known, so the maintenance stays
  // pending.
  EXPECT_EQ(l.versionMaintenance->run, nullptr);
  l.pauseVersionMaintenanceLocked();  // pending only: nothing to cancel

  l.cancelNativeRefreshLocked();
  EXPECT_TRUE(refresh.done());
  // With no cancel function set, the next call has to do nothing instead of calling an empty one.
  l.nativeRefresh.cancel = nullptr;
  l.cancelNativeRefreshLocked();
}

}  // namespace
}  // namespace duskgate
