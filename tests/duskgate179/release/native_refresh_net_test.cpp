// The bridge's status refresh against devserver as the realm (its release
// status read from a file on every request) and a scripted content server
// that can hold a manifest back while the test looks at the page.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "clientdist/release_status.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "support/devserver_process.h"
#include "support/https_test_server.h"
#include "support/launcher_config_fixture.h"
#include "support/realm_world.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::DevServerProcess;
using testsupport::HttpsTestServer;
using testsupport::ScriptedResponse;

const std::string kNewVersion = "已偵測到新版本，正在取得版本資訊。";
const std::string kOffline = "暫時無法連線至遊戲伺服器，將自動重試。";
const std::string kDownloadOrRepair = "請下載或修復客戶端，校驗完成後即可啟動。";

// Only Bin/Game.exe carries the tag, so any two releases share readme.txt and differ in the game
// file alone.
std::map<std::string, std::string> release(const std::string& tag) {
  return {{"Bin/Game.exe", std::string(9000, 'g') + tag}, {"readme.txt", "Test zone client.\n"}};
}

// Polls because the launcher works on threads of its own. 6,000 rounds of 5 ms give it at least 30
// seconds; running out adds a failure but does not stop the test. The condition is called without
// any lock held, so it may take mu itself.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 6000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "condition never held";
  return false;
}

// Login and admission move together. The tests expect the realm state "maintenance" when login is
// false and "online" when it is true.
std::string statusText(const std::string& identity, bool login) {
  clientdist::Status s;
  s.Release = identity;
  s.PreDownload = true;
  s.Login = login;
  s.Admission = login;
  return base::json::encode(s);
}

// Holds requests for one path until released; the others pass.
class Gate {
 public:
  // Counts the request before waiting, so waitArrived can return while the answer is still held.
  // The wait gives up after 30 seconds and answers anyway, so a failing test cannot hang the
  // server for good.
  ScriptedResponse pass(const std::string& body) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, 30s, [&] { return open_; });
    return {.body = body};
  }
  // The count runs from the start of the test and is never reset: to wait for a second request,
  // pass 2 and not 1.
  void waitArrived(int n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return arrived_ >= n; }));
  }
  // There is no way to shut the gate again; once it is open, later requests pass without waiting.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  // Guards both the count and the flag, which server threads and the test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Runs a complete launcher against two local servers: devserver answers for the release status and
// content_ for manifests and chunks. The tests steer it by announcing another release, moving the
// fake clock or holding back one manifest.
class NativeRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The realm names release a at the start, which installA relies on. The other two are
    // published but become the current release only when a test announces them.
    a_ = world_.publish(release("a"), "1.0.0");
    b_ = world_.publish(release("b"), "2.0.0", false);
    c_ = world_.publish(release("c"), "3.0.0", false);
    const std::string held = "/r/manifests/" + b_.Identity + ".json";
    // Offers the published tree as plain files under /r, except the manifest of b. Its text is put
    // aside so that the handler can hand it out through the gate.
    for (const auto& e : fs::recursive_directory_iterator(world_.tree())) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), world_.tree()).generic_string();
      if ("/r/" + rel == held) {
        heldManifest_ = world_.dir.readFile("tree/" + rel);
        continue;
      }
      content_.serveFile("/r/" + rel, world_.dir.readFile("tree/" + rel));
    }
    // Requests for anything not registered as a file end up here: the held manifest waits at the
    // gate, and the rest get 404.
    content_.setHandler([this, held](const testsupport::RecordedRequest& r) {
      if (r.target != held) return ScriptedResponse{.status = 404};
      return gate_.pass(heldManifest_);
    });
    devserver_ = std::make_unique<DevServerProcess>(
        world_.devserverArgs(testsupport::realmsPayload(1, "{{issuedAt}}", "{{expiresAt}}", {})));
    // The launcher takes a single CA file, while each server has certificates of its own, so the
    // two PEM texts are joined.
    tmp_.writeFile("ca.pem", devserver_->caPem() + content_.certs().caPem);

    launcherConfig c;
    c.Server = devserver_->info().Realm;
    c.TrustedCA = tmp_.join("ca.pem");
    c.UserDir = tmp_.join("user");
    c.InstallRoot = tmp_.join("game");
    c.Mirrors = {content_.baseURL() + "/r"};
    c.releaseKey = world_.releaseKey;
    l_ = std::make_unique<launcher>();
    l_->cfg = c;
    l_->realm = remote(c).value();
    l_->downloadClient = newDownloadClient(*l_->realm).value();
    l_->installRoot = c.InstallRoot;
    l_->installConfirmed = true;
    l_->nativeMode = true;
    // This clock moves only when a test advances it, which is why due times can be compared for
    // equality.
    l_->nativeSchedule.clock = &clock_;
    l_->maintenanceDelay = std::chrono::hours(1);  // kept out of the way
  }

  void TearDown() override {
    // The gate opens first, or a task waiting for the held manifest would delay the launcher's
    // end. The launcher then goes while both servers still run.
    gate_.open();
    l_.reset();
  }

  // Returns a copy made under mu, so all its fields belong to the same moment.
  releaseView view() const {
    std::lock_guard lock(l_->mu);
    return l_->releaseView;
  }

  // Waits for both signs of a finished run: the view is no longer busy and the stop function has
  // been given up.
  void waitIdle() {
    eventually([&] {
      std::lock_guard lock(l_->mu);
      return !l_->releaseView.Busy && !l_->stopDownload;
    });
  }

  // The cancel function exists only while a refresh runs. If none was started this returns at
  // once, so it also works after a call that should do nothing.
  void waitRefreshEnded() {
    eventually([&] {
      std::lock_guard lock(l_->mu);
      return !l_->nativeRefresh.cancel;
    });
  }

  // Release a installed and ready, as an update run leaves it.
  void installA() {
    // An empty string means the work was accepted; it then goes on in the background, hence the
    // wait.
    ASSERT_EQ(l_->beginReleaseWork(releaseWorkMode::update), "");
    waitIdle();
    ASSERT_TRUE(view().Ready) << view().Message;
    ASSERT_EQ(view().ReleaseIdentity, a_.Identity);
  }

  // Counts from the start of devserver, so tests compare it with an earlier count and not with a
  // fixed number.
  size_t realmStatusRequests() const {
    size_t n = 0;
    for (const auto& e : devserver_->log())
      if (e.Path == "/realm/v1/release") ++n;
    return n;
  }

  // Lets a test prove that a check fetched no file data.
  size_t chunkRequests() const {
    size_t n = 0;
    for (const auto& r : content_.requests())
      if (r.target.starts_with("/r/chunks/")) ++n;
    return n;
  }

  // A zero time point here means that the next unforced call may run at once.
  std::chrono::steady_clock::time_point next() const {
    std::lock_guard lock(l_->mu);
    return l_->nativeRefresh.next;
  }

  // Declared first, so the settings are in force before the other members are built and until the
  // last of them is gone.
  ScopedBuildSettings settings_{testsupport::plainRouteBuild()};
  base::FakeClock clock_;
  testsupport::TempDir tmp_;
  testsupport::RealmWorld world_;
  clientdist::Manifest a_, b_, c_;
  std::string heldManifest_;
  Gate gate_;
  HttpsTestServer content_;
  std::unique_ptr<DevServerProcess> devserver_;
  std::unique_ptr<launcher> l_;  // last: its tasks end before the servers go
};

TEST_F(NativeRefresh, RunsOnlyInNativeModeWhileIdleOnAConfirmedRootAndAKnownRealm) {
  struct Case {
    std::string name;
    std::function<void(launcher&)> set;
  };
  // Each entry breaks one condition and leaves the rest intact. The check just before it must
  // still allow a refresh, so the refusal can be due only to that one change.
  const std::vector<Case> cases = {
      {"not native", [](launcher& l) { l.nativeMode = false; }},
      {"root not confirmed", [](launcher& l) { l.installConfirmed = false; }},
      {"release work", [](launcher& l) { l.releaseView.Busy = true; }},
      {"game starting", [](launcher& l) { l.starting = true; }},
      {"game running", [](launcher& l) { l.running = true; }},
      {"realm switch", [](launcher& l) { l.nativeRealms.switching = true; }},
      {"realm the directory does not know",
       [](launcher& l) { l.nativeRealms.fallback = "https://elsewhere.example"; }},
  };
  const size_t before = realmStatusRequests();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher& l = *l_;
    {
      std::lock_guard lock(l.mu);
      EXPECT_TRUE(l.nativeRefreshAllowedLocked());
      c.set(l);
      EXPECT_FALSE(l.nativeRefreshAllowedLocked());
    }
    // Forced, so that a due time still ahead cannot be the reason why nothing starts.
    l.beginNativeRefresh(true);
    std::lock_guard lock(l.mu);
    EXPECT_FALSE(l.nativeRefresh.cancel);
    // Undoes every change a case can make, ready for the next one.
    l.nativeMode = l.installConfirmed = true;
    l.releaseView.Busy = l.starting = l.running = l.nativeRealms.switching = false;
    l.nativeRealms.fallback.clear();
  }
  EXPECT_EQ(realmStatusRequests(), before);
}

TEST_F(NativeRefresh, DueThirtySecondsAfterAnAnswerAndTenWhileUnreachable) {
  installA();
  // The end of the update run scheduled the first refresh.
  EXPECT_EQ(next(), clock_.now() + 30s);
  const size_t before = realmStatusRequests();
  // At 29 seconds an unforced call is one second early and must send nothing. The next second
  // reaches the due time exactly, and that already counts as due.
  clock_.advance(29s);
  l_->beginNativeRefresh(false);
  waitRefreshEnded();
  EXPECT_EQ(realmStatusRequests(), before);
  clock_.advance(1s);
  l_->beginNativeRefresh(false);
  waitRefreshEnded();
  EXPECT_EQ(realmStatusRequests(), before + 1);
  EXPECT_EQ(next(), clock_.now() + 30s);
  EXPECT_EQ(view().Message, "下載與校驗完成，可以登入並啟動遊戲。");
  // A forced refresh does not wait for its time.
  l_->beginNativeRefresh(true);
  waitRefreshEnded();
  EXPECT_EQ(realmStatusRequests(), before + 2);

  ASSERT_EQ(devserver_->stop(), 0);
  // The forced refresh has set the next due time anew, so the clock moves the full 30 seconds
  // before the unforced call.
  clock_.advance(30s);
  l_->beginNativeRefresh(false);
  waitRefreshEnded();
  releaseView v = view();
  EXPECT_EQ(v.RealmState, "unreachable");
  EXPECT_FALSE(v.Login);
  EXPECT_FALSE(v.Admission);
  EXPECT_EQ(v.Message, kOffline);
  EXPECT_TRUE(v.Ready);  // the installed client stays verified
  // Failure shortens the delay from 30 to 10 seconds, so the page recovers soon after the realm
  // returns.
  EXPECT_EQ(next(), clock_.now() + 10s);

  // A paused download of this root keeps its own text.
  {
    std::lock_guard lock(l_->mu);
    // The root must be the current one, since a paused download counts only for the root it
    // belongs to.
    l_->nativeDownload = {l_->installRoot, releaseWorkMode::update, "paused"};
    l_->releaseView.Message = "已暫停。繼續時會沿用已校驗的分塊。";
  }
  clock_.advance(10s);
  l_->beginNativeRefresh(false);
  waitRefreshEnded();
  // The refresh failed again, as the 10 second delay shows, but the offline text must not hide the
  // offer to resume.
  EXPECT_EQ(view().Message, "已暫停。繼續時會沿用已校驗的分塊。");
  EXPECT_EQ(next(), clock_.now() + 10s);
}

TEST_F(NativeRefresh, NewReleaseShowsDetectionFirstThenTheCheckOfIt) {
  installA();
  const size_t chunks = chunkRequests();
  world_.announceStatus(world_.status[b_.Identity]);
  l_->beginNativeRefresh(true);
  // The refresh has now read the new status and stands at the held manifest, so the page can be
  // examined between the detection and the outcome of the check.
  gate_.waitArrived(1);
  {
    std::lock_guard lock(l_->mu);
    const releaseView& v = l_->releaseView;
    EXPECT_FALSE(v.Ready);
    EXPECT_TRUE(v.VersionUpdate);
    EXPECT_EQ(v.Message, kNewVersion);
    // Identity and version are emptied because the old values no longer apply and the new ones are
    // unknown until the manifest arrives.
    EXPECT_EQ(v.ReleaseIdentity, "");
    EXPECT_EQ(v.Version, "");
    EXPECT_FALSE(v.ProgressKnown);
    EXPECT_FALSE(l_->manifest);  // sign-in refuses meanwhile
    EXPECT_FALSE(l_->versionMaintenance);
  }
  gate_.open();
  waitRefreshEnded();
  {
    std::lock_guard lock(l_->mu);
    const releaseView& v = l_->releaseView;
    EXPECT_FALSE(v.Ready);
    EXPECT_TRUE(v.VersionUpdate);
    EXPECT_EQ(v.ReleaseIdentity, b_.Identity);
    EXPECT_EQ(v.Version, "2.0.0");
    EXPECT_EQ(v.Message, kDownloadOrRepair);
    // Release b is known now but not installed, so the launcher still holds no manifest to start a
    // game with.
    EXPECT_FALSE(l_->manifest);
  }
  EXPECT_EQ(chunkRequests(), chunks);  // a check never downloads
  EXPECT_EQ(next(), clock_.now() + 30s);

  // With a download of this root paused, the text says it will resume.
  {
    std::lock_guard lock(l_->mu);
    l_->nativeDownload = {l_->installRoot, releaseWorkMode::update, "paused"};
  }
  // The manifest of c is an ordinary file on the server, so this refresh runs through without the
  // gate.
  world_.announceStatus(world_.status[c_.Identity]);
  l_->beginNativeRefresh(true);
  waitRefreshEnded();
  releaseView v = view();
  EXPECT_EQ(v.ReleaseIdentity, c_.Identity);
  EXPECT_TRUE(v.VersionUpdate);
  EXPECT_EQ(v.Message, "已偵測到版本變更。繼續時會沿用可用的分塊。");

  // Back to the installed release: ready again, and recorded as installed.
  world_.announceStatus(world_.status[a_.Identity]);
  {
    std::lock_guard lock(l_->mu);
    l_->nativeDownload = {};
  }
  l_->beginNativeRefresh(true);
  waitRefreshEnded();
  std::lock_guard lock(l_->mu);
  EXPECT_TRUE(l_->releaseView.Ready);
  EXPECT_FALSE(l_->releaseView.VersionUpdate);
  ASSERT_TRUE(l_->manifest);
  // The files of a were never touched, so the check alone makes it ready again, with no new
  // download.
  EXPECT_EQ(l_->manifest->Identity, a_.Identity);
  ASSERT_TRUE(l_->installed254.manifest);
  EXPECT_EQ(l_->installed254.manifest->Identity, a_.Identity);
}

TEST_F(NativeRefresh, SameReleaseUpdatesTheRealmStateAndTheReadyText) {
  // Announced before the install, so the update run itself ends with login closed and chooses the
  // waiting text.
  world_.announceStatus(statusText(a_.Identity, false));
  installA();
  EXPECT_EQ(view().RealmState, "maintenance");
  EXPECT_EQ(view().Message, "下載與校驗完成，等待開放登入及入場。");

  // The same release as before; only login and admission differ, so no version change may be
  // reported.
  world_.announceStatus(statusText(a_.Identity, true));
  struct Case {
    std::string name;
    bool ready, resumable;
    std::string message;
  };
  // The realm state and login follow the answer in each case, but the message is rewritten only
  // for a ready client without a paused download. The other two must still show "kept".
  const std::vector<Case> cases = {
      {"ready", true, false, "下載與校驗完成，可以登入並啟動遊戲。"},
      {"ready with a paused download", true, true, "kept"},
      {"not ready", false, false, "kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(l_->mu);
      l_->releaseView.Ready = c.ready;
      l_->releaseView.Message = "kept";
      // Put back each time, so that "online" has to come from this refresh and not from the one
      // before.
      l_->releaseView.RealmState = "maintenance";
      l_->nativeDownload = {l_->installRoot, releaseWorkMode::update, c.resumable ? "paused" : ""};
    }
    l_->beginNativeRefresh(true);
    waitRefreshEnded();
    releaseView v = view();
    EXPECT_EQ(v.RealmState, "online");
    EXPECT_TRUE(v.Login);
    EXPECT_EQ(v.Message, c.message);
  }
}

TEST_F(NativeRefresh, CancelledRefreshSignalsItsEndAndDropsItsOutcome) {
  installA();
  world_.announceStatus(world_.status[b_.Identity]);
  l_->beginNativeRefresh(true);
  gate_.waitArrived(1);
  // The test keeps its own reference, because the launcher drops its pointer when the refresh
  // ends.
  std::shared_ptr<RefreshDoneQueue> done;
  {
    std::lock_guard lock(l_->mu);
    done = l_->nativeRefresh.done;
  }
  ASSERT_TRUE(done);
  // A second start while one runs does nothing.
  l_->beginNativeRefresh(true);
  {
    std::lock_guard lock(l_->mu);
    // The same queue as before shows that the second call did not replace the running refresh.
    EXPECT_EQ(l_->nativeRefresh.done, done);
    l_->cancelNativeRefreshLocked();
  }
  // The end is signalled by closing the queue and not by an entry in it, so pop has to fail with
  // ErrQueueClosed. The gate is still shut, which means the cancel ended the refresh and not the
  // arrival of the manifest.
  auto ended = done->pop(base::Context::background().withTimeout(30s));
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::is(ended.error(), base::ErrQueueClosed));
  {
    std::lock_guard lock(l_->mu);
    EXPECT_FALSE(l_->nativeRefresh.cancel);
    EXPECT_FALSE(l_->nativeRefresh.done);
    // The detection stays; the check's outcome was dropped, so the next tick
    // tries again at once.
    EXPECT_EQ(l_->releaseView.Message, kNewVersion);
    EXPECT_EQ(l_->releaseView.ReleaseIdentity, "");
    EXPECT_EQ(l_->nativeRefresh.next, std::chrono::steady_clock::time_point{});
  }
  gate_.open();
  // Unforced and with the clock unmoved, this runs only because the due time was left at zero.
  l_->beginNativeRefresh(false);
  waitRefreshEnded();
  EXPECT_EQ(view().ReleaseIdentity, b_.Identity);
}

TEST_F(NativeRefresh, RefreshOvertakenByReleaseWorkChangesNothing) {
  installA();
  world_.announceStatus(world_.status[b_.Identity]);
  l_->beginNativeRefresh(true);
  gate_.waitArrived(1);
  // The player's check cancels the refresh and waits at the same manifest.
  ASSERT_EQ(l_->beginReleaseWork(releaseWorkMode::check), "");
  waitRefreshEnded();
  // The cancelled refresh already counted as the first arrival, so the check's own request is the
  // second.
  gate_.waitArrived(2);
  {
    std::lock_guard lock(l_->mu);
    EXPECT_TRUE(l_->releaseView.Busy);
    // The page shows the opening text of the check; the ended refresh must not write its detection
    // or an outcome over it.
    EXPECT_EQ(l_->releaseView.Message, "正在讀取版本狀態…");
    EXPECT_EQ(l_->releaseView.ReleaseIdentity, "");
    EXPECT_EQ(l_->nativeRefresh.next, std::chrono::steady_clock::time_point{});
  }
  gate_.open();
  waitIdle();
  EXPECT_EQ(view().ReleaseIdentity, b_.Identity);
  // The end of the release work schedules the next refresh, just as an answered refresh does.
  EXPECT_EQ(next(), clock_.now() + 30s);
}

TEST_F(NativeRefresh, SignInNotesUpdateThePage) {
  auto manifestA = std::make_shared<const clientdist::Manifest>(a_);
  clientdist::Status open;
  open.Release = a_.Identity;
  open.Login = open.Admission = true;
  clientdist::Status other = open;
  other.Release = b_.Identity;
  // None of the delays reaches 1,000 seconds, so finding this value again proves that the schedule
  // was left alone.
  const auto later = clock_.now() + 1000s;
  // A failed status keeps the client ready and retries after 10 seconds. Another release or a
  // version switch drops the manifest and makes a refresh due at once. The rows outside native
  // mode want every field as it was set up.
  struct Case {
    std::string name;
    bool native;
    std::function<void(launcher&)> note;
    std::string message, realmState;
    bool ready, manifestKept;
    std::chrono::steady_clock::time_point next;
  };
  const auto zero = std::chrono::steady_clock::time_point{};
  const std::vector<Case> cases = {
      {"login status failed", true,
       [](launcher& l) { l.noteNativeLoginStatus(base::newError("down"), "id"); }, kOffline,
       "unreachable", true, true, clock_.now() + 10s},
      {"same release, login open", true,
       [&](launcher& l) { l.noteNativeLoginStatus(open, a_.Identity); },
       "下載與校驗完成，可以登入並啟動遊戲。", "online", true, true, clock_.now() + 30s},
      {"another release", true, [&](launcher& l) { l.noteNativeLoginStatus(other, a_.Identity); },
       kNewVersion, "online", false, false, zero},
      {"version switched", true, [](launcher& l) { l.noteNativeVersionChanged(); }, kNewVersion,
       "maintenance", false, false, zero},
      {"status outside native mode", false,
       [](launcher& l) { l.noteNativeLoginStatus(base::newError("down"), "id"); }, "before",
       "maintenance", true, true, later},
      {"version switch outside native mode", false,
       [](launcher& l) { l.noteNativeVersionChanged(); }, "before", "maintenance", true, true,
       later},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool maintenanceCancelled = false;
    {
      std::lock_guard lock(l_->mu);
      l_->nativeMode = c.native;
      // Starts from an empty view, so that a VersionUpdate set by an earlier row does not carry
      // over.
      l_->releaseView = {};
      l_->releaseView.Ready = true;
      l_->releaseView.ReleaseIdentity = a_.Identity;
      l_->releaseView.Version = "1.0.0";
      l_->releaseView.Message = "before";
      l_->releaseView.RealmState = "maintenance";
      l_->manifest = manifestA;
      l_->nativeRefresh.next = later;
      auto run = std::make_shared<versionMaintenanceRun>();
      run->cancel = [&maintenanceCancelled] { maintenanceCancelled = true; };
      l_->versionMaintenance =
          std::make_shared<versionMaintenance>(versionMaintenance{l_->installRoot, manifestA, run});
    }
    // Called without mu, which the checks below take only after the note has returned.
    c.note(*l_);
    std::lock_guard lock(l_->mu);
    const releaseView& v = l_->releaseView;
    EXPECT_EQ(v.Message, c.message);
    EXPECT_EQ(v.RealmState, c.realmState);
    EXPECT_EQ(v.Ready, c.ready);
    EXPECT_EQ(v.VersionUpdate, !c.ready);
    EXPECT_EQ(v.ReleaseIdentity, c.ready ? a_.Identity : "");
    EXPECT_EQ(l_->manifest != nullptr, c.manifestKept);
    // A version change retires nothing while the release is in question.
    EXPECT_EQ(l_->versionMaintenance != nullptr, c.manifestKept);
    EXPECT_EQ(maintenanceCancelled, !c.manifestKept);
    EXPECT_EQ(l_->nativeRefresh.next, c.next);
  }
}

}  // namespace
}  // namespace duskgate
