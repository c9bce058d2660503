// Release work as the page model shows it, against a release made by the
// publisher and served over TLS on loopback, the test server's release
// status on the same server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "clientdist/install.h"
#include "clientdist/manifest.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/install_records.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "publish/publisher.h"
#include "support/https_test_server.h"
#include "support/launcher_config_fixture.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpsTestServer;

// Passed to the publisher as its chunk size and used to size the test files, so these span several
// chunks while staying small: Game.exe is 5 * 4096 + 100 = 20580 bytes.
constexpr int64_t kChunk = 4096;
// Compared with the view's message character for character, so a change of wording in the launcher
// has to be made here as well.
const std::string kPaused = "已暫停。繼續時會沿用已校驗的分塊。";

// Has to give the same bytes on each call: tests publish it twice under one version, and the
// repair test calls it again to get the expected content of base.pak.
std::map<std::string, std::string> releaseA() {
  return {{"Bin/Game.exe", testsupport::noise(5 * kChunk + 100, "exe-a")},
          {"Content/base.pak", testsupport::noise(8 * kChunk, "pak")},
          {"readme.txt", "Test zone client.\n"}};
}

// Differs from releaseA in Game.exe alone, which gets other noise and grows from 20580 to 20680
// bytes. The other two files stay equal, so an update from A to B has chunks it can reuse.
std::map<std::string, std::string> releaseB() {
  auto files = releaseA();
  files["Bin/Game.exe"] = testsupport::noise(5 * kChunk + 200, "exe-b");
  return files;
}

class ReleaseWork : public ::testing::Test {
 protected:
  ReleaseWork() : settings_(testsupport::plainRouteBuild()) {}

  void SetUp() override {
    auto keys = base::ed25519Generate();
    ASSERT_TRUE(keys) << keys.error().message();
    // The private half signs in publish() and the public half goes into the launcher's
    // configuration below. Both must come from this one pair, or the launcher would be checking
    // releases against a foreign key.
    seed_ = keys->privateKey;
    tmp_.writeFile("ca.pem", server_.certs().caPem);
    launcherConfig realmCfg;
    realmCfg.Server = server_.baseURL();
    realmCfg.TrustedCA = tmp_.join("ca.pem");
    auto realm = remote(realmCfg);
    ASSERT_TRUE(realm) << realm.error().message();
    // The launcher's fields are set here without taking mu, which works because no release task
    // has been started yet.
    l_.realm = *realm;
    auto client = net::HttpsClient::create(testsupport::trustingTestCa(server_.certs().caPem));
    ASSERT_TRUE(client) << client.error().message();
    l_.downloadClient = *client;
    l_.cfg.UserDir = tmp_.join("user");
    l_.cfg.InstallRoot = tmp_.join("game");
    l_.cfg.releaseKey = keys->publicKey;
    // The "/r" prefix must match the paths publish() serves under, and those that chunkPaths() and
    // chunkRequests() compare.
    l_.cfg.Mirrors = {server_.baseURL() + "/r"};
    l_.installRoot = tmp_.join("game");
    // Work is refused while the root is unconfirmed, as the last test shows, so the fixture starts
    // out confirmed.
    l_.installConfirmed = true;
  }

  // Publishes files as the release the test server and the routes announce.
  clientdist::Manifest publish(const std::map<std::string, std::string>& files,
                               const std::string& version, bool preDownload = true) {
    // Each version gets its own source folder, so files of one release cannot slip into another.
    // Publishing the same version again just writes over the same files.
    const std::string source = "src-" + version;
    for (const auto& [path, content] : files) tmp_.writeFile(source + "/" + path, content);
    publish::ReleaseOptions opts;
    opts.seed = seed_;
    opts.source = tmp_.join(source);
    // All versions share one output folder, and the loop below serves whatever it holds at that
    // moment, including files an earlier publish left there.
    opts.out = tmp_.join("routes");
    opts.version = version;
    opts.entry = "Bin/Game.exe";
    opts.chunkSize = kChunk;
    opts.preDownload = preDownload;
    auto m = publish::publishRelease(opts);
    EXPECT_TRUE(m) << m.error().message();
    // A fatal gtest assertion needs a void function, so a failure is recorded with EXPECT and an
    // empty manifest is returned.
    if (!m) return {};
    for (const auto& e : fs::recursive_directory_iterator(tmp_.join("routes"))) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), tmp_.join("routes")).generic_string();
      if (held_.count("/r/" + rel)) continue;
      server_.serveFile("/r/" + rel, tmp_.readFile("routes/" + rel));
    }
    // One status document answers both for the realm and for the download route, so the two agree
    // until a test scripts one of them to fail.
    const std::string status = tmp_.readFile("routes/status.json");
    server_.serveFile("/realm/v1/release", status);
    server_.serveFile("/r/channel.json", status);
    // Kept as raw bytes, so that stored() can be compared with exactly what was published. Each
    // publish replaces it with the newest release's manifest.
    envelope_ = tmp_.readFile("routes/manifests/" + m->Identity + ".json");
    return *m;
  }

  // Polls until the running work is gone, for at least 60000 * 5 ms = 300 seconds before the test
  // is failed. The returned view is a new snapshot taken after the lock is released, so work
  // restarted in between can already show in it.
  releaseView waitIdle() {
    for (int i = 0; i < 60000; ++i) {
      launcherPage page = l_.uiSnapshot();
      bool idle;
      {
        std::lock_guard lock(l_.mu);
        // Both conditions are read under one lock, so they describe the same moment: no stop
        // handle is left and the view is no longer busy.
        idle = !l_.stopDownload && !l_.releaseView.Busy;
      }
      if (idle) return l_.uiSnapshot().Release;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "release work never ended";
    return {};
  }

  // An empty string from beginReleaseWork means the work was accepted; otherwise it is the text
  // telling why it was refused.
  releaseView run(releaseWorkMode mode) {
    EXPECT_EQ(l_.beginReleaseWork(mode), "");
    return waitIdle();
  }

  // A missing file gives a marker that cannot equal a manifest, so a comparison fails with a
  // readable value.
  std::string stored() const {
    return tmp_.exists("user/launcher-installed-manifest229.json")
               ? tmp_.readFile("user/launcher-installed-manifest229.json")
               : "<none>";
  }

  // Keeps the order and repeats of the requests, so a chunk fetched twice shows up as two entries.
  std::vector<std::string> chunkRequests() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.target.starts_with("/r/chunks/")) out.push_back(r.target);
    return out;
  }

  // A set, because the same chunk can occur in several places of a release but has only one path,
  // named by its hash.
  static std::set<std::string> chunkPaths(const clientdist::Manifest& m) {
    std::set<std::string> out;
    for (const auto& f : m.Files)
      for (const auto& c : f.Chunks) out.insert("/r/chunks/" + c.SHA256.hex());
    return out;
  }

  // Declared before the launcher, so the build settings are in place when it is constructed and
  // are still there when it is destroyed.
  ScopedBuildSettings settings_;
  testsupport::TempDir tmp_;
  HttpsTestServer server_;
  std::string seed_;
  std::string envelope_;
  std::set<std::string> held_;  // chunk paths left to the handler
  launcher l_;                  // last: its tasks end before the server and folders go
};

// The page's messages at each step of an install, in order.
struct PhaseLog {
  // The hook receives no pointer to a launcher, so the one to observe is kept here. It must be set
  // before the hook is installed, since hook() dereferences it unchecked.
  static inline launcher* watched = nullptr;
  static inline std::mutex mu;
  static inline std::vector<std::string> messages;
  static void hook(int, std::string_view) {
    // The snapshot is taken before the log's own mutex, so that mutex is not held while calling
    // into the launcher.
    std::string m = watched->uiSnapshot().Release.Message;
    std::lock_guard lock(mu);
    // Only direct repeats are folded together: A, A, B, A is logged as A, B, A.
    if (messages.empty() || messages.back() != m) messages.push_back(m);
  }
};

TEST_F(ReleaseWork, FreshInstallShowsBusyPhasesThenReadyAndKeepsTheManifest) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  PhaseLog::watched = &l_;
  PhaseLog::messages.clear();
  clientdist::detail::installStepTestHook = &PhaseLog::hook;
  {
    // Held, the task cannot move the view past its busy form yet.
    std::lock_guard lock(l_.mu);
    // The Locked form expects the caller to hold mu. Holding it across the checks below keeps the
    // first busy view in place.
    ASSERT_EQ(l_.beginReleaseLocked(releaseWorkMode::update), "");
    EXPECT_TRUE(l_.releaseView.Busy);
    EXPECT_EQ(l_.releaseView.Message, "正在讀取版本狀態…");
    EXPECT_EQ(l_.releaseView.RealmState, "");
    EXPECT_FALSE(l_.releaseView.Ready);
    // A second start while work is under way is refused with a message and does not replace the
    // first.
    EXPECT_EQ(l_.beginReleaseLocked(releaseWorkMode::update), "請等待目前操作完成或先關閉遊戲。");
  }
  releaseView v = waitIdle();
  // The hook is global, so it is removed before this test's launcher goes away.
  clientdist::detail::installStepTestHook = nullptr;

  EXPECT_TRUE(v.Ready);
  EXPECT_FALSE(v.Busy);
  EXPECT_EQ(v.Message, "下載與校驗完成，可以登入並啟動遊戲。");
  EXPECT_EQ(v.RealmState, "online");
  EXPECT_EQ(v.Version, "1.0.0");
  EXPECT_EQ(v.ReleaseIdentity, m.Identity);
  EXPECT_TRUE(v.ProgressKnown);
  EXPECT_EQ(v.ProgressPercent, 100);
  EXPECT_EQ(stored(), envelope_);
  EXPECT_NE(tmp_.readFile("user/launcher-install-check214.json").find(m.Identity),
            std::string::npos);
  {
    std::lock_guard lock(l_.mu);
    ASSERT_TRUE(l_.manifest);
    EXPECT_EQ(l_.manifest->Identity, m.Identity);
    ASSERT_TRUE(l_.versionMaintenance);
    EXPECT_EQ(l_.versionMaintenance->root, l_.installRoot);
  }
  // The disk check, the cache, the check of the assembled client, done.
  std::vector<std::string> want = {"正在讀取版本狀態…", "正在檢查磁碟空間與快取…",
                                   "正在校驗本機快取分塊…", "正在校驗完整客戶端與啟動元件…",
                                   "客戶端檔案校驗完成。"};
  // Matches the wanted messages as an ordered subsequence, so other messages may come between
  // them. If the third one is missing, at stops at 2 even when the later ones were seen.
  size_t at = 0;
  for (const std::string& seen : PhaseLog::messages)
    if (at < want.size() && seen == want[at]) ++at;
  EXPECT_EQ(at, want.size()) << testing::PrintToString(PhaseLog::messages);

  // A second update finds the client ready: no download, and the stored
  // manifest stays as it is.
  server_.clearRequests();
  v = run(releaseWorkMode::update);
  EXPECT_TRUE(v.Ready);
  EXPECT_TRUE(chunkRequests().empty());
  EXPECT_EQ(server_.requestCount("/r/manifests/" + m.Identity + ".json"), 0u);
}

TEST_F(ReleaseWork, UpdateFromAToBFetchesOnlyTheChangedChunks) {
  clientdist::Manifest a = publish(releaseA(), "1.0.0");
  // The update below is only meaningful on top of a complete install of A, so a failure here ends
  // the test.
  ASSERT_TRUE(run(releaseWorkMode::update).Ready);
  clientdist::Manifest b = publish(releaseB(), "1.1.0");
  server_.clearRequests();
  releaseView v = run(releaseWorkMode::update);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_EQ(v.Version, "1.1.0");
  EXPECT_EQ(stored(), envelope_);
  // The chunks of B minus those of A. A request for any chunk the two releases share fails and
  // prints its path.
  std::set<std::string> onlyB = chunkPaths(b);
  for (const std::string& p : chunkPaths(a)) onlyB.erase(p);
  for (const std::string& p : chunkRequests()) EXPECT_TRUE(onlyB.count(p)) << p;
}

TEST_F(ReleaseWork, RepairRestoresADamagedFile) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  ASSERT_TRUE(run(releaseWorkMode::update).Ready);
  const std::string pak = "game/versions/" + m.Identity + "/Content/base.pak";
  ASSERT_TRUE(tmp_.exists(pak));
  // Seven bytes replace the eight chunks of the installed file. The check run is then expected to
  // report the client as not ready, and the repair run to bring the content back.
  tmp_.writeFile(pak, "damaged");
  releaseView v = run(releaseWorkMode::check);
  EXPECT_FALSE(v.Ready);
  EXPECT_EQ(v.Message, "請下載或修復客戶端，校驗完成後即可啟動。");
  v = run(releaseWorkMode::repair);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_EQ(tmp_.readFile(pak), releaseA()["Content/base.pak"]);
}

TEST_F(ReleaseWork, PauseKeepsVerifiedChunksForTheResume) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  // This first publish is needed to learn the chunk's hash, and with it the path to hold back.
  const std::string slow = "/r/chunks/" + m.Files[0].Chunks[0].SHA256.hex();
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  std::string slowBody = tmp_.readFile("routes/chunks/" + m.Files[0].Chunks[0].SHA256.hex());
  held_.insert(slow);
  server_.script(slow, {});
  server_.setHandler([&](const testsupport::RecordedRequest&) {
    std::unique_lock lock(gate);
    opened.wait(lock, [&] { return open; });
    return testsupport::ScriptedResponse{.body = slowBody};
  });
  // Re-publish without serving the held chunk as a file.
  publish(releaseA(), "1.0.0");

  ASSERT_EQ(l_.beginReleaseWork(releaseWorkMode::update), "");
  // Every other chunk arrives and is verified into the cache.
  const size_t others = chunkPaths(m).size() - 1;
  for (int i = 0; i < 60000; ++i) {
    size_t cached = 0;
    // The cache folder may not exist yet during the first rounds, and iterating a missing folder
    // would throw.
    if (fs::exists(tmp_.join("game/.chunks")))
      for (const auto& e : fs::directory_iterator(tmp_.join("game/.chunks")))
        cached += e.is_regular_file() && e.path().filename().string().size() == 64;
    if (cached >= others) break;
    std::this_thread::sleep_for(5ms);
  }
  // Pausing only once every other chunk is cached makes the outcome exact: the resume has one
  // chunk left to fetch.
  l_.pauseDownload();
  releaseView v = waitIdle();
  EXPECT_FALSE(v.Ready);
  EXPECT_EQ(v.Message, kPaused);
  {
    // The flag is changed under the mutex the handler waits with, so the wake-up cannot fall
    // between its test of the flag and its sleep.
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();

  server_.clearRequests();
  v = run(releaseWorkMode::update);
  EXPECT_TRUE(v.Ready) << v.Message;
  // Equality rather than containment: the resume may ask for the held chunk once and for no other.
  EXPECT_EQ(chunkRequests(), std::vector<std::string>{slow});
}

TEST_F(ReleaseWork, RealmUnreachableTakesTheStatusFromTheRoutes) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  // Only the realm's own path fails; the same status stays available at the route's channel.json.
  // The install can therefore complete while login and admission stay off.
  server_.script("/realm/v1/release", {{.status = 503}});
  releaseView v = run(releaseWorkMode::update);
  EXPECT_TRUE(v.Ready) << v.Message;
  EXPECT_EQ(v.RealmState, "unreachable");
  EXPECT_FALSE(v.Login);
  EXPECT_FALSE(v.Admission);
  EXPECT_EQ(v.Message, "客戶端校驗完成，暫時無法連線至遊戲伺服器。");
  EXPECT_EQ(server_.requestCount("/r/manifests/" + m.Identity + ".json"), 1u);

  // Neither source answers: the channel's text, no download.
  server_.script("/r/channel.json", {{.status = 503}});
  v = run(releaseWorkMode::check);
  EXPECT_EQ(v.RealmState, "unreachable");
  EXPECT_EQ(v.Message, "無法取得發行狀態，請稍後重新整理。");
}

TEST_F(ReleaseWork, ClosedPreDownloadDownloadsNothing) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0", /*preDownload=*/false);
  // Both modes that could download are tried. Each must still write the check file, naming the
  // release with Ready false, though no chunk was requested.
  for (releaseWorkMode mode : {releaseWorkMode::repair, releaseWorkMode::update}) {
    SCOPED_TRACE(int(mode));
    releaseView v = run(mode);
    EXPECT_FALSE(v.Ready);
    EXPECT_EQ(v.Message, "目前未開放客戶端下載。");
    EXPECT_TRUE(chunkRequests().empty());
    std::string check = tmp_.readFile("user/launcher-install-check214.json");
    EXPECT_NE(check.find(m.Identity), std::string::npos);
    EXPECT_NE(check.find("\"Ready\": false"), std::string::npos);
  }
}

TEST_F(ReleaseWork, EventsOfALeftRootAreDroppedButTheirPhaseIsKept) {
  auto phase = std::make_shared<std::string>("prepare");
  releaseView run;
  run.RealmState = "online";
  const std::string oldRoot = l_.installRoot;
  // The callback is tied to the root its run started in. Its events reach the view only while that
  // root is still the launcher's and still confirmed, as the first event here and the cases below
  // show.
  clientdist::ProgressFunc progress = l_.releaseProgress(oldRoot, run, phase);
  clientdist::Progress p;
  p.Phase = "download";
  p.Completed = 1;
  p.Total = 2 << 20;
  progress(p);
  EXPECT_EQ(l_.uiSnapshot().Release.Message, "正在下載或沿用已校驗的分塊…");
  EXPECT_EQ(l_.uiSnapshot().Release.RealmState, "online");

  // In the first and third case only the root differs, in the second only the confirmation. The
  // third root is the old one with an X appended, so sharing the whole old path as a prefix must
  // not be enough.
  struct Case {
    const char* name;
    std::string root;
    bool confirmed;
  } cases[] = {{"another root", tmp_.join("other"), true},
               {"same root, unconfirmed", oldRoot, false},
               {"root in other letter case", oldRoot + "X", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(l_.mu);
      l_.installRoot = c.root;
      l_.installConfirmed = c.confirmed;
      l_.releaseView = {};
      // A marker to show that the dropped event left the view untouched, while the phase, shared
      // through the pointer, still moves to "verify".
      l_.releaseView.Message = "left";
    }
    p.Phase = "verify";
    p.ProcessedBytes = 1;
    p.ProcessTotal = 2;
    progress(p);
    EXPECT_EQ(l_.uiSnapshot().Release.Message, "left");
    EXPECT_EQ(*phase, "verify");
    *phase = "prepare";
  }
}

TEST_F(ReleaseWork, ConfirmingWhileOldWorkEndsRestartsInTheNewRoot) {
  clientdist::Manifest m = publish(releaseA(), "1.0.0");
  const std::string slow = "/r/chunks/" + m.Files[0].Chunks[0].SHA256.hex();
  std::mutex gate;
  std::condition_variable opened;
  bool open = false, asked = false;
  std::string slowBody = tmp_.readFile("routes/chunks/" + m.Files[0].Chunks[0].SHA256.hex());
  held_.insert(slow);
  server_.script(slow, {});
  server_.setHandler([&](const testsupport::RecordedRequest&) {
    std::unique_lock lock(gate);
    // Tells the test that the old run is now stuck inside a download. One condition variable
    // serves both directions, so each side waits on its own flag.
    asked = true;
    opened.notify_all();
    opened.wait(lock, [&] { return open; });
    return testsupport::ScriptedResponse{.body = slowBody};
  });
  publish(releaseA(), "1.0.0");

  ASSERT_EQ(l_.beginReleaseWork(releaseWorkMode::update), "");
  {
    std::unique_lock lock(gate);
    opened.wait(lock, [&] { return asked; });
  }
  tmp_.makeDir("elsewhere");
  const std::string picked = tmp_.join("elsewhere");
  // Choosing a folder while the old run is still blocked is accepted, but the new root then waits
  // for confirmation.
  EXPECT_EQ(l_.selectInstallRoot(picked), "");
  EXPECT_EQ(l_.uiSnapshot().Release.Message, "請確認安裝目錄。確認後會建立遊戲資料夾並下載。");
  {
    // The old run cannot end while we hold mu, so the confirmation sees it.
    std::lock_guard lock(l_.mu);
    EXPECT_TRUE(l_.releaseView.Busy);
  }
  EXPECT_EQ(l_.confirmInstallRoot(), "");
  EXPECT_EQ(l_.confirmInstallRoot(), "");  // already confirmed: nothing more
  // Either the message of the pending restart, or the restarted run.
  {
    std::lock_guard lock(gate);
    open = true;
  }
  // The gate opens only after the confirmation, so the old run finishes with the restart already
  // pending.
  opened.notify_all();
  // The restarted run needs the same chunk, and from here it is served as a plain file instead of
  // through the gate.
  server_.setHandler({});
  server_.serveFile(slow, slowBody);
  // The old run ends, and the end step starts the update in the new root.
  releaseView v;
  // waitIdle can return in the gap between the end of the old run and the start of the new one, so
  // one idle view is not proof; the loop goes on until the client is ready.
  for (int i = 0; i < 60000; ++i) {
    v = waitIdle();
    if (v.Ready) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(v.Ready) << v.Message;
  // The confirmed root is a game folder inside the picked one, not the picked folder itself.
  const std::string newRoot = picked + "/Veyrholm-QJ版";
  EXPECT_EQ(l_.uiSnapshot().InstallRoot, newRoot);
  EXPECT_TRUE(fs::exists(newRoot + "/versions/" + m.Identity));
  EXPECT_NE(tmp_.readFile("user/launcher-install-location.json").find("elsewhere"),
            std::string::npos);
}

TEST_F(ReleaseWork, ConfirmingTellsWhyItCannot) {
  struct Case {
    const char* name;
    bool running;
    std::string want;
  } cases[] = {{"game running", true, "請關閉遊戲後更改安裝目錄。"},
               {"no usable folder", false, "無法使用這個安裝位置，請瀏覽選擇可用磁碟上的目錄。"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    l_.installConfirmed = false;
    l_.running = c.running;
    // Both cases use this folder, whose parents do not exist. The first still gets the message
    // about the running game, so that check comes before the one on the folder.
    l_.installRoot = tmp_.join("missing/below/Veyrholm-QJ版");
    EXPECT_EQ(l_.confirmInstallRoot(), c.want);
    EXPECT_FALSE(l_.installConfirmed);
  }
  l_.running = false;
  l_.installConfirmed = false;
  // With the game closed but the root still unconfirmed, starting work is refused as well.
  EXPECT_EQ(l_.beginReleaseWork(releaseWorkMode::update), "請先確認安裝目錄。");
}

}  // namespace
}  // namespace duskgate
