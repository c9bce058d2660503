// Sign-in, the game session and registration against devserver as a real
// process: a release published with the stand-in game as its client,
// installed by the launcher's own release work, then signed in to, played
// and ended.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "clientdist/cleanup.h"
#include "duskgate179/launcher.h"
#include "duskgate179/session/game_start.h"
#include "duskgate179/session/launch_stages.h"
#include "duskgate179/session/realm_api.h"
#include "duskgate179/session/sign_in.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "duskgate179/startup/remote.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "publish/publisher.h"
#include "support/devserver_process.h"
#include "support/launcher_config_fixture.h"
#include "support/local_world.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::fakeGameBinary;
using testsupport::freeLoopbackPorts;
using testsupport::linesOf;
using testsupport::portFree;
using testsupport::readAll;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::DevServerLogEntry;
using testsupport::DevServerProcess;

const std::string kUser = "alice";
const std::string kPassword = "pass-of-alice-7";
// Relative to the root of the release. The same path is used in the source tree, as the release's
// entry and below the installed version folder.
const std::string kEntry = "Veyrmark/Binaries/Win64/Veyrmark.exe";
// The content of the shader compiler file in the release. Its digest is the one the game host
// accepts by default; a test that changes compilerDigest makes this copy unacceptable.
constexpr std::string_view kCompiler = "trusted shader compiler";
const std::string kStatusUnavailable = "無法取得開服狀態，請稍後重試";

struct WorldOptions {
  std::vector<std::string> args{};  // devserver's, after the fixture's own
  bool install = true;              // install the release with the launcher
  bool cefFiles = true;             // the release carries the browser component's files
};

struct GameOptions {
  int exitCode = 0;
  bool untilGate = false;  // runs until the test creates the gate file
};

// A published release whose client is the stand-in game, devserver serving
// it as route tree and realm (one account), and a launcher in native mode
// that installed it.
class SignIn : public ::testing::Test {
 protected:
  // Builds everything in the order it depends on: source tree, signed release, status file,
  // devserver, realm client, launcher settings and at last the install. Files that devserver needs
  // through w.args must be written before this call.
  void start(const WorldOptions& w = {}) {
    const std::string fake = readAll(fakeGameBinary());
    ASSERT_FALSE(fake.empty()) << "tools/fakegame is not built beside the tests";
    dir.writeFile("src/" + kEntry, fake, 0700);
    dir.writeFile("src/Engine/Binaries/Win64/UnrealCEFSubProcess.exe", "helper", 0700);
    if (w.cefFiles) {
      for (std::string_view f : {"cef.pak", "cef_100_percent.pak", "cef_200_percent.pak",
                                 "cef_extensions.pak", "locales/en-US.pak"})
        dir.writeFile("src/Engine/Binaries/ThirdParty/CEF3/Win64/Resources/" + std::string(f),
                      "pak");
    }
    dir.writeFile("src/Engine/Binaries/ThirdParty/CEF3/Win64/d3dcompiler_43.dll", kCompiler);
    dir.writeFile("launcher/launcher.exe", "launcher");
    auto keys = base::ed25519Generate();
    ASSERT_TRUE(keys) << keys.error().message();
    publish::ReleaseOptions o;
    // The private half signs the release; the public half is given to the launcher as releaseKey
    // further down.
    o.seed = keys->privateKey;
    o.source = dir.join("src");
    o.out = dir.join("tree");
    o.version = "1.0.0";
    o.entry = kEntry;
    o.chunkSize = 1 << 20;
    auto m = publish::publishRelease(o);
    ASSERT_TRUE(m) << m.error().message();
    // The identity names the release in the status document and in the path of the installed
    // version folder, so the tests compare and build both from it.
    identity = m->Identity;
    entryDigest = base::sha256Hex(fake);
    // Written before devserver starts, because its path is one of the arguments. Tests may rewrite
    // the file later, and devserver then serves the new content.
    writeStatus(
        {.Release = identity, .PreDownload = true, .Login = true, .Admission = true, .Notice = ""});

    std::vector<std::string> args = {"--tree",     dir.join("tree"), "--release-status",
                                     statusPath(), "--account",      kUser + ":" + kPassword};
    args.insert(args.end(), w.args.begin(), w.args.end());
    server = std::make_unique<DevServerProcess>(args);
    // A separate config with only the address and the CA is enough to make the realm client for
    // the launcher.
    launcherConfig realmCfg;
    realmCfg.Server = server->info().Realm;
    realmCfg.TrustedCA = server->info().CA;
    auto realm = remote(realmCfg);
    ASSERT_TRUE(realm) << realm.error().message();
    l.realm = *realm;
    l.downloadClient = server->client();
    l.cfg.Server = server->info().Realm;
    l.cfg.UserDir = dir.join("user");
    l.cfg.InstallRoot = dir.join("game");
    l.cfg.releaseKey = keys->publicKey;
    l.cfg.Mirrors = {server->info().Routes};
    // The relay's three listeners get ports that are free at this moment, which lets the tests
    // tell from the ports alone whether the relay runs.
    const std::vector<std::string> ports = freeLoopbackPorts(3);
    l.cfg.Platform = ports[0];
    l.cfg.Lobby = ports[1];
    l.cfg.World = ports[2];
    l.installRoot = dir.join("game");
    l.installConfirmed = true;
    // An hour is far longer than a test lasts, so this delay does not run out in the middle of
    // one.
    l.maintenanceDelay = 1h;
    setGame({});
    if (w.install) {
      // An empty answer means the work has begun, not that it is done. It goes on in the
      // background until the stop function is cleared and Busy is false, so the result is checked
      // only after the wait.
      ASSERT_EQ(l.beginReleaseWork(releaseWorkMode::update), "");
      waitFor([&] { return !l.stopDownload && !l.releaseView.Busy; });
      std::lock_guard lock(l.mu);
      ASSERT_TRUE(l.manifest) << l.releaseView.Message;
      ASSERT_TRUE(l.releaseView.Ready) << l.releaseView.Message;
    }
    // Set after the install, which therefore runs outside native mode.
    l.nativeMode = true;
  }

  // The ready client's manifest and view, to put back after a case that
  // drops them.
  std::pair<std::shared_ptr<const clientdist::Manifest>, releaseView> heldClient() {
    std::lock_guard lock(l.mu);
    return {l.manifest, l.releaseView};
  }
  void restoreClient(
      const std::pair<std::shared_ptr<const clientdist::Manifest>, releaseView>& held) {
    // Manifest and view belong together: sign-in is refused without a manifest and also while the
    // view says busy, so both are put back under one lock.
    std::lock_guard lock(l.mu);
    l.manifest = held.first;
    l.releaseView = held.second;
  }

  // The relay holds all three of its ports while it runs and frees them
  // when stopped.
  bool relayRunning() const {
    // True only while all three ports are taken. False means that at least one is free, so the
    // tests that need all of them released also check each port.
    return !portFree(l.cfg.Platform) && !portFree(l.cfg.Lobby) && !portFree(l.cfg.World);
  }

  std::string statusPath() const { return dir.join("status.json"); }
  void writeStatus(const clientdist::Status& s) const {
    dir.writeFile("status.json", base::json::encode(s));
  }
  std::string report() const { return dir.join("report.txt"); }
  std::string gate() const { return dir.join("gate"); }

  void setGame(const GameOptions& g) {
    // Starts from the system's own host and replaces only what a test must control. The folder
    // function and the digest are copied here, so after changing runtimeFolder or compilerDigest a
    // test has to call setGame() again.
    auto host = std::make_shared<GameHost213>(GameHost213::system());
    host->launcherExecutable =
        [exe = dir.join("launcher/launcher.exe")]() -> base::Result<std::string> { return exe; };
    host->runtimeFolder = runtimeFolder;
    host->compilerDigestStandalone = compilerDigest;
    host->compilerDigestBundled = base::sha256Hex("another compiler");
    // This list is the whole environment the launcher starts from, so the game test can predict
    // the exact PATH.
    std::vector<std::string> env = {"FAKEGAME_REPORT=" + report(),
                                    "FAKEGAME_EXIT=" + std::to_string(g.exitCode),
                                    "PATH=/usr/bin:/bin"};
    if (g.untilGate) env.push_back("FAKEGAME_EXIT_WHEN=" + gate());
    host->environment = [env] { return env; };
    l.gameHost = host;
    // Removes what an earlier game left. An old report would be taken for the new game's, and an
    // old gate would let the new game end at once.
    fs::remove(report());
    fs::remove(gate());
  }

  std::string signIn(const std::string& user = kUser, const std::string& password = kPassword,
                     const std::string& invite = "") {
    return l.signIn(base::Context::background(),
                    {.Username = user, .Password = password, .Invite = invite});
  }
  std::string registration(const std::string& user, const std::string& password,
                           const std::string& invite = "") {
    return l.register_(base::Context::background(),
                       {.Username = user, .Password = password, .Invite = invite});
  }

  // Polls cond under the launcher's mutex until it holds.
  template <class Cond>
  void waitFor(Cond cond) {
    // 24000 rounds of 5 ms give up after about two minutes. The mutex is released before each
    // sleep so the launcher's own tasks can get on, and cond must not lock it again.
    for (int i = 0; i < 24000; ++i) {
      {
        std::lock_guard lock(l.mu);
        if (cond()) return;
      }
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the launcher never got there";
  }
  void waitGameEnded() {
    // The tests read the exit record, the logouts and the install hold right after this, so the
    // launcher may clear running only when all of that is done.
    waitFor([&] { return !l.running; });
  }
  // The game's start block, once it is written whole.
  std::vector<std::string> gameReport() const {
    for (int i = 0; i < 24000; ++i) {
      std::string text = readAll(report());
      // The file can be seen half written. This marker stands at the end of the block, so once it
      // is there the lines before it are complete.
      if (text.find("SigBlk:") != std::string::npos) return linesOf(text);
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the game never wrote its report";
    return {};
  }
  int gamePid() const {
    for (const std::string& line : gameReport())
      if (line.starts_with("pid=")) return std::stoi(line.substr(4));
    // Without a pid line the result is -1, which is not a process id.
    return -1;
  }

  std::vector<DevServerLogEntry> realmRequests(std::string_view path) const {
    std::vector<DevServerLogEntry> out;
    for (DevServerLogEntry& e : server->log())
      if (e.Event == "request" && e.Server == "realm" && e.Path == path) out.push_back(e);
    return out;
  }
  size_t realmRequestCount() const {
    size_t n = 0;
    for (const DevServerLogEntry& e : server->log())
      n += e.Event == "request" && e.Server == "realm";
    return n;
  }

  // The install hold can be taken now.
  bool holdFree() const {
    // Takes the hold and gives it straight back, so the check changes nothing. If somebody else
    // has it, the attempt ends after 200 ms and the answer is false.
    auto hold =
        clientdist::HoldUse(base::Context::background().withTimeout(200ms), dir.join("game"));
    if (!hold) return false;
    (void)(*hold)();
    return true;
  }

  nativeLaunchDiagnostic diagnostic() const {
    std::lock_guard lock(l.mu);
    return l.launchDiagnostic;
  }
  std::string gameFailure() const {
    std::lock_guard lock(l.mu);
    return l.gameFailure213;
  }
  gameExitRecord213 exitRecord() const {
    // Reads the file and not the launcher, so it also works after the launcher was destroyed. A
    // record that cannot be decoded fails the test but still gives a default value to go on with.
    auto r = decodeGameExitRecord213(readAll(dir.join("user/launcher-last-game-exit.json")));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : gameExitRecord213{};
  }
  std::string versionFolder() const { return dir.join("game/versions/" + identity); }

  testsupport::TempDir dir{"dg-signin"};
  ScopedBuildSettings settings{testsupport::plainRouteBuild()};
  std::unique_ptr<DevServerProcess> server;
  // No folder means that there is nothing to look through for runtime libraries, so that check
  // passes unless a test names a folder.
  std::function<std::optional<std::string>()> runtimeFolder = [] {
    return std::optional<std::string>();
  };
  std::string compilerDigest = base::sha256Hex(kCompiler);
  std::string identity, entryDigest;
  // Last: its tasks end before the server and the folders go.
  std::unique_ptr<launcher> owned = std::make_unique<launcher>();
  // Refers into owned, so it must not be used after owned.reset().
  launcher& l = *owned;
};

// Each refusal holds while every later one would hold too, so the table is
// also their order; none of them reaches the realm.
TEST_F(SignIn, StateRefusalsInOrderBeforeAnyRequest) {
  start();
  BuildSettings withKey = testsupport::plainRouteBuild();
  withKey.builtinControlKey = "00";
  ScopedBuildSettings keyed(withKey);
  // Keeps the manifest alive while the last case takes it away, so it can be put back after each
  // round.
  const auto manifest = l.manifest;
  struct Case {
    std::string name, want;
    std::function<void()> apply;  // with mu held
  };
  const std::vector<Case> cases = {
      {"launcher update handed off", "正在更新登入器，請稍候。",
       [&] { l.nativeLauncherPackage.handoff = true; }},
      {"launcher update job runs", "正在更新登入器，請稍候。",
       [&] { l.nativeLauncherPackage.cancel = [] {}; }},
      {"game starting", "遊戲已啟動或正在連線。", [&] { l.starting = true; }},
      {"game running", "遊戲已啟動或正在連線。", [&] { l.running = true; }},
      {"realm switch", "區服列表已更新，請重新選擇。", [&] { l.nativeRealms.switching = true; }},
      {"release work", "請先下載並校驗完整客戶端。", [&] { l.releaseView.Busy = true; }},
      {"no client", "請先下載並校驗完整客戶端。", [&] { l.manifest.reset(); }},
  };
  const size_t before = realmRequestCount();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    {
      std::lock_guard lock(l.mu);
      // Applies this case and all later ones together. In round 2, for example, starting, running,
      // the realm switch, the release work and the missing client all hold, and the answer must
      // still be the one for starting.
      for (size_t j = i; j < cases.size(); ++j) cases[j].apply();
    }
    // Short credentials come first of all.
    EXPECT_EQ(signIn("ab", kPassword), "帳號和密碼至少各 3 個字元。");
    // Three bytes, but not valid UTF-8, so they do not pass as three characters.
    EXPECT_EQ(signIn(kUser, "\xff\xfe\xfd"), "帳號和密碼至少各 3 個字元。");
    EXPECT_EQ(signIn(), cases[i].want);
    std::lock_guard lock(l.mu);
    // A refusal at this point comes before a launch is recorded, so the diagnostic stays
    // untouched.
    EXPECT_EQ(l.launchDiagnostic.stage, nativeLaunchStage::none);
    // Undoes every case at once, because each round sets up several of them.
    l.nativeLauncherPackage = {};
    l.starting = l.running = l.nativeRealms.switching = l.releaseView.Busy = false;
    l.manifest = manifest;
  }
  EXPECT_EQ(realmRequestCount(), before);
  EXPECT_FALSE(relayRunning());
  EXPECT_TRUE(holdFree());
}

TEST_F(SignIn, ReleaseStatusAnswers) {
  start();
  struct Case {
    std::string name;
    std::optional<std::string> status;  // the document devserver serves; none: no file
    std::string want;
  };
  // As long as a real identity but different from the installed one.
  const std::string other(64, 'e');
  auto doc = [](const std::string& release, bool login, bool admission) {
    return base::json::encode(clientdist::Status{.Release = release,
                                                 .PreDownload = true,
                                                 .Login = login,
                                                 .Admission = admission,
                                                 .Notice = ""});
  };
  // The fourth case is closed and also names another release; the version text wins, since
  // reopening would not help a client that is out of date.
  const std::vector<Case> cases = {
      {"login closed", doc(identity, false, true), "目前尚未開放登入或入場。"},
      {"admission closed", doc(identity, true, false), "目前尚未開放登入或入場。"},
      {"another release", doc(other, true, true), "客戶端版本已切換，請重新整理並更新。"},
      {"login closed, another release", doc(other, false, false),
       "客戶端版本已切換，請重新整理並更新。"},
      {"no status", std::nullopt, kStatusUnavailable},
  };
  // In native mode a version switch drops the held client; each case starts
  // from the ready one.
  const auto held = heldClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restoreClient(held);
    if (c.status)
      dir.writeFile("status.json", *c.status);
    else
      fs::remove(statusPath());
    EXPECT_EQ(signIn(), c.want);
    EXPECT_EQ(diagnostic().stage, nativeLaunchStage::serverCheck);
    // A failed launch is closed as well: it has an end time, but is not marked as succeeded.
    EXPECT_FALSE(diagnostic().finished.isZero());
    EXPECT_FALSE(diagnostic().succeeded);
    EXPECT_TRUE(realmRequests(kRealmLoginPath).empty());
    EXPECT_TRUE(holdFree());
    std::lock_guard lock(l.mu);
    EXPECT_FALSE(l.starting);
  }
}

// The one real-time wait for the hold: another holder keeps it past 2 s.
TEST_F(SignIn, InstallHeldElsewhere) {
  start();
  // HoldUse() gives back a function that releases the hold. It is called only after the refusal
  // has been checked, so sign-in finds the folder in use the whole time.
  auto other = clientdist::HoldUse(base::Context::background(), dir.join("game"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(signIn(), "遊戲目錄正在更新或使用中，請稍後再試。");
  EXPECT_EQ(diagnostic().stage, nativeLaunchStage::clientFiles);
  EXPECT_TRUE(realmRequests(kRealmLoginPath).empty());
  (void)(*other)();
  EXPECT_TRUE(holdFree());
}

// Failures between the hold and the login: each gives the hold back and
// asks the realm nothing.
TEST_F(SignIn, LocalChecksFailBeforeTheLogin) {
  start();
  dir.makeDir("system32");
  // A plain file, so that no folder can be created below it. The third case puts the user data
  // folder there.
  dir.writeFile("a-file", "x");
  struct Case {
    std::string name;
    std::function<void()> apply;
    std::string want;
    nativeLaunchStage stage;
  };
  const std::vector<Case> cases = {
      {"runtime library missing",
       [&] { runtimeFolder = [&] { return std::optional<std::string>(dir.join("system32")); }; },
       "缺少執行元件 MSVCP140.dll。請重新執行登入器安裝包安裝執行階段程式庫。系統元件需使用 "
       "Windows 更新修復。",
       nativeLaunchStage::runtimeFiles},
      {"no trusted compiler",
       [&] {
         // Undoes the case before and breaks the next thing. The changed digest rules out the
         // release's own copy, and the file beside the launcher does not match either.
         runtimeFolder = [] { return std::optional<std::string>(); };
         dir.writeFile("launcher/dependencies/x64/d3dcompiler_43.dll", "tampered");
         compilerDigest = base::sha256Hex("the one shipped");
       },
       "缺少或損壞 DirectX 著色器元件，請修復客戶端或重新安裝最新登入器",
       nativeLaunchStage::runtimeFiles},
      {"user data folder cannot be made",
       [&] {
         // With the digest right again the release's copy is accepted, although the bad file
         // beside the launcher is still there.
         compilerDigest = base::sha256Hex(kCompiler);
         l.cfg.UserDir = dir.join("a-file/user");
       },
       "無法建立專用遊戲資料目錄", nativeLaunchStage::dataFolder},
      {"client changed",
       [&] { dir.writeFile("game/versions/" + identity + "/" + kEntry, "changed", 0700); },
       "客戶端檔案已變更，請執行修復。", nativeLaunchStage::clientFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The user data folder stays unusable in the last case, yet the changed client is reported.
    // This shows that the client's files are checked before the data folder is made.
    c.apply();
    // Has to follow apply(), because it copies the folder function and the digest into a new host.
    setGame({});
    EXPECT_EQ(signIn(), c.want);
    EXPECT_EQ(diagnostic().stage, c.stage);
    EXPECT_FALSE(diagnostic().succeeded);
    EXPECT_TRUE(realmRequests(kRealmLoginPath).empty());
    EXPECT_TRUE(holdFree());
  }
}

TEST_F(SignIn, LoginRefusalsShowTheRealmsTexts) {
  // Each rule answers one login and is then used up, so the first eight cases must stay in the
  // order of the rules. With one failure allowed, the wrong password after them makes even the
  // right one refused in the next case.
  dir.writeFile("script.json", R"({"maxLoginFailures": 1, "rules": [
      {"path": "/realm/v1/login", "status": 400, "times": 1},
      {"path": "/realm/v1/login", "status": 409, "times": 1},
      {"path": "/realm/v1/login", "status": 426, "times": 1},
      {"path": "/realm/v1/login", "status": 503, "times": 1},
      {"path": "/realm/v1/login", "status": 500, "times": 1},
      {"path": "/realm/v1/login", "status": 302, "times": 1},
      {"path": "/realm/v1/login", "status": 204, "times": 1},
      {"path": "/realm/v1/login", "status": 201, "times": 1}]})");
  start({.args = {"--script", dir.join("script.json")}});
  struct Case {
    std::string name, user, password, want;
  };
  const std::vector<Case> cases = {
      {"400", kUser, kPassword, "請檢查帳號、密碼和邀請碼（如需）。"},
      {"409", kUser, kPassword, "帳號已存在，或邀請碼無效、已使用"},
      {"426", kUser, kPassword, "客戶端版本已切換，請重新整理並更新"},
      {"503", kUser, kPassword, "登入暫未開放或服務繁忙，請稍後再試"},
      {"500", kUser, kPassword, "測試服暫時無法處理請求"},
      {"302", kUser, kPassword, "測試服暫時無法處理請求"},
      {"204", kUser, kPassword, "登入服務回應無效"},
      {"201", kUser, kPassword, "登入服務回應無效"},
      // From here devserver answers as the input deserves.
      {"wrong password", kUser, "not-the-password", "帳號或密碼有誤"},
      {"too many failures", kUser, kPassword, "嘗試過於頻繁，請稍後再試"},
      {"request too large", std::string(5000, 'u'), kPassword, "請求內容過大。"},
  };
  const auto held = heldClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer may make the launcher drop its client, and the next case would then be refused
    // before it reached the realm.
    restoreClient(held);
    const size_t logins = realmRequests(kRealmLoginPath).size();
    EXPECT_EQ(signIn(c.user, c.password), c.want);
    // Exactly one request for each case: a redirect is not followed, a server error is not tried
    // again, and the oversized request is really sent.
    EXPECT_EQ(realmRequests(kRealmLoginPath).size(), logins + 1);
    EXPECT_EQ(diagnostic().stage, nativeLaunchStage::account);
    EXPECT_FALSE(diagnostic().succeeded);
    EXPECT_TRUE(holdFree());
  }
  // No login succeeded, so there is no session to log out of.
  EXPECT_TRUE(realmRequests(kRealmLogoutPath).empty());
  EXPECT_FALSE(relayRunning());
  EXPECT_FALSE(fs::exists(report()));
  std::lock_guard lock(l.mu);
  EXPECT_FALSE(l.starting || l.running);
  EXPECT_EQ(l.recentAccount, "");
}

TEST_F(SignIn, StartsTheGameAndTheExitWatcherEndsTheSession) {
  start();
  // The gate keeps the game alive while the checks on the running state are made.
  setGame({.exitCode = 0, .untilGate = true});
  ASSERT_EQ(signIn(), "登入驗證成功，遊戲已啟動，正在載入。關閉遊戲後可切換帳號。");

  // The game as started: the command line, folder and environment.
  const std::vector<std::string> lines = gameReport();
  // Looks for a whole line, so a value that only begins like the expected one does not count.
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  const std::string exe = versionFolder() + "/" + kEntry;
  const std::string userDir = dir.join("user");
  // Compared in order with the first lines of the report. The proxy argument is expected with
  // nothing after the equals sign.
  const std::vector<std::string> args = {"arg=" + exe,
                                         "arg=-execTest:True",
                                         "arg=-serviceNetwork:live",
                                         "arg=-windowed",
                                         "arg=-ResX=1280",
                                         "arg=-ResY=720",
                                         "arg=-d3d11",
                                         "arg=-onethread",
                                         "arg=-norhithread",
                                         "arg=-UserDir=" + userDir,
                                         "arg=-gameId:KESSOR2_VEYRHOLM",
                                         "arg=-httpproxy="};
  ASSERT_GE(lines.size(), args.size());
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + args.size()),
              ElementsAreArray(args));
  const std::string cef = versionFolder() + "/Engine/Binaries/ThirdParty/CEF3/Win64";
  EXPECT_TRUE(has("cwd=" + versionFolder() + "/Veyrmark/Binaries/Win64"));
  // The folder of the browser component goes in front of the PATH that setGame() supplied; the
  // rest is kept.
  EXPECT_TRUE(has("env=PATH=" + cef + ":/usr/bin:/bin"));
  EXPECT_TRUE(has("env=QJ_CEF_SUBPROCESS217=" + versionFolder() +
                  "/Engine/Binaries/Win64/UnrealCEFSubProcess.exe"));
  EXPECT_TRUE(has("env=QJ_CEF_CACHE217=" + userDir + "/CEF/webcache"));
  EXPECT_TRUE(has("env=QJ_CEF_USERDATA217=" + userDir + "/CEF/UserData"));
  EXPECT_TRUE(has("env=QJ_CEF_LOG217=" + userDir + "/Logs/cef3.log"));
  EXPECT_TRUE(has("env=QJ_CEF_RESOURCES217=" + cef + "/Resources"));
  EXPECT_TRUE(has("env=QJ_CEF_LOCALES217=" + cef + "/Resources/locales"));
  // The game reports the descriptors it inherited. There must be none, or it would hold on to
  // files or sockets of the launcher.
  for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("openfd=")) << line;
  const int pid = gamePid();
  // A group id equal to the pid means that the game leads its own process group.
  EXPECT_TRUE(has("pgid=" + std::to_string(pid)));
  EXPECT_TRUE(has("session=own"));

  // While it runs: one session at a time, the hold kept, the account
  // remembered, the record pending.
  EXPECT_EQ(signIn(), "遊戲已啟動或正在連線。");
  // The install hold lasts as long as the game, so its files cannot be replaced while it runs.
  EXPECT_FALSE(holdFree());
  EXPECT_TRUE(relayRunning());
  {
    std::lock_guard lock(l.mu);
    EXPECT_TRUE(l.running);
    EXPECT_FALSE(l.starting);
    EXPECT_EQ(l.recentAccount, kUser);
    EXPECT_EQ(l.launchDiagnostic.stage, nativeLaunchStage::gameProcess);
    EXPECT_TRUE(l.launchDiagnostic.succeeded);
    EXPECT_FALSE(l.launchDiagnostic.finished.isZero());
  }
  EXPECT_EQ(loadRecentAccount225(l.cfg), kUser);
  // A record marked as pending is on disk from the start of the game and is replaced when it ends.
  gameExitRecord213 pending = exitRecord();
  EXPECT_TRUE(pending.Pending);
  EXPECT_EQ(pending.ClientHash, entryDigest);
  EXPECT_TRUE(realmRequests(kRealmLogoutPath).empty());
  EXPECT_THAT(l.nativeDiagnosticSummary(), HasSubstr("最近啟動 啟動遊戲進程 · 遊戲進程已啟動 · "));

  // The game ends: recorded, relay stopped, logged out, hold given back.
  dir.writeFile("gate", "");
  waitGameEnded();
  EXPECT_EQ(gameFailure(), "");
  gameExitRecord213 final = exitRecord();
  EXPECT_FALSE(final.Pending);
  EXPECT_FALSE(final.Failed);
  EXPECT_EQ(final.ExitCode, "0x00000000");
  EXPECT_EQ(final.ClientHash, entryDigest);
  EXPECT_FALSE(relayRunning());
  // relayRunning() would already be false with one port free, so each is checked here.
  for (const std::string& port : {l.cfg.Platform, l.cfg.Lobby, l.cfg.World})
    EXPECT_TRUE(portFree(port)) << port;
  const std::vector<DevServerLogEntry> logouts = realmRequests(kRealmLogoutPath);
  ASSERT_EQ(logouts.size(), 1u);
  // The realm accepted the token, so the logout came while the session was still valid.
  EXPECT_EQ(logouts[0].Status, 204);  // the session's live token
  EXPECT_THAT(logouts[0].Authorization, testing::StartsWith("Bearer "));
  EXPECT_TRUE(holdFree());

  // And the next session may start.
  setGame({});
  // Without a gate this game ends by itself. That it starts at all shows that the hold, the ports
  // and the running flag were given back.
  EXPECT_EQ(signIn(), "登入驗證成功，遊戲已啟動，正在載入。關閉遊戲後可切換帳號。");
  waitGameEnded();
  EXPECT_EQ(realmRequests(kRealmLogoutPath).size(), 2u);
}

TEST_F(SignIn, ExitCodesBecomeTheFailureText) {
  start();
  struct Case {
    std::string name;
    int exitCode;
    bool kill;
    std::string code, failure;
  };
  // The code is written as eight hex digits. Anything but zero gives the failure text with that
  // code in it; the kill gives 137, which is 0x89.
  const std::vector<Case> cases = {
      {"clean exit", 0, false, "0x00000000", ""},
      {"exit code 3", 3, false, "0x00000003",
       "遊戲異常結束（0x00000003）。已儲存啟動診斷，請聯絡管理員。"},
      {"exit code 1", 1, false, "0x00000001",
       "遊戲異常結束（0x00000001）。已儲存啟動診斷，請聯絡管理員。"},
      // Killed by SIGKILL: the shell's 128 + 9.
      {"killed", 0, true, "0x00000089",
       "遊戲異常結束（0x00000089）。已儲存啟動診斷，請聯絡管理員。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the case that kills needs the gate, so that the game is sure to be alive when the
    // signal is sent.
    setGame({.exitCode = c.exitCode, .untilGate = c.kill});
    ASSERT_EQ(signIn(), "登入驗證成功，遊戲已啟動，正在載入。關閉遊戲後可切換帳號。");
    if (c.kill) {
      ASSERT_EQ(::kill(gamePid(), SIGKILL), 0);
    }
    waitGameEnded();
    EXPECT_EQ(gameFailure(), c.failure);
    gameExitRecord213 r = exitRecord();
    EXPECT_EQ(r.ExitCode, c.code);
    // The record and the text shown must agree: the flag is set exactly when there is a failure
    // text.
    EXPECT_EQ(r.Failed, !c.failure.empty());
    EXPECT_TRUE(holdFree());
    const std::string summary = l.nativeDiagnosticSummary();
    EXPECT_THAT(summary,
                HasSubstr(std::string(c.failure.empty() ? "正常結束" : "啟動失敗或異常結束") +
                          " · " + r.Time + " · 退出碼 " + c.code));
  }
  EXPECT_EQ(realmRequests(kRealmLogoutPath).size(), cases.size());
}

// The exit watcher belongs to the launcher: when the launcher goes, the
// game (useless without its relay) is ended and the session closed as
// after any exit.
TEST_F(SignIn, LauncherGoingAwayEndsTheGameAndTheSession) {
  start();
  setGame({.untilGate = true});
  ASSERT_EQ(signIn(), "登入驗證成功，遊戲已啟動，正在載入。關閉遊戲後可切換帳號。");
  const int pid = gamePid();
  // gamePid() gives -1 when it fails, and kill() takes that as a whole set of processes and not as
  // one.
  ASSERT_GT(pid, 0);
  // Copied now, because l is gone after the reset below.
  const std::vector<std::string> ports = {l.cfg.Platform, l.cfg.Lobby, l.cfg.World};
  EXPECT_TRUE(relayRunning());
  owned.reset();
  // Signal 0 only asks whether the process exists. One that has ended but was not waited for still
  // does, so the failure also proves that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);  // ended and reaped
  for (const std::string& port : ports) EXPECT_TRUE(portFree(port)) << port;
  gameExitRecord213 r = exitRecord();
  EXPECT_TRUE(r.Failed);
  EXPECT_EQ(r.ExitCode, "0x00000089");
  // devserver belongs to the fixture and not to the launcher, so its log can still be read here.
  EXPECT_EQ(realmRequests(kRealmLogoutPath).size(), 1u);
  EXPECT_TRUE(holdFree());
}

TEST_F(SignIn, GameThatCannotStartIsRecordedAndLoggedOut) {
  // Without the browser component's files the start itself fails.
  start({.cefFiles = false});
  EXPECT_EQ(signIn(), "遊戲啟動失敗，請檢查安全軟體的攔截記錄，並執行啟動診斷。");
  gameExitRecord213 r = exitRecord();
  EXPECT_FALSE(r.Pending);
  EXPECT_TRUE(r.Failed);
  // No process ran, so there is no real exit code; this is -1 as an unsigned 32-bit number.
  EXPECT_EQ(r.ExitCode, "0xFFFFFFFF");
  EXPECT_FALSE(relayRunning());
  const std::vector<DevServerLogEntry> logouts = realmRequests(kRealmLogoutPath);
  // The login had already succeeded when the start failed, so its session must be closed even
  // though no game ever ran.
  ASSERT_EQ(logouts.size(), 1u);
  EXPECT_EQ(logouts[0].Status, 204);
  EXPECT_TRUE(holdFree());
  EXPECT_FALSE(fs::exists(report()));
  EXPECT_EQ(diagnostic().stage, nativeLaunchStage::gameProcess);
  EXPECT_FALSE(diagnostic().succeeded);
  std::lock_guard lock(l.mu);
  EXPECT_FALSE(l.running || l.starting);
}

TEST_F(SignIn, UnsavedRecentAccountOnlyLogsALine) {
  start();
  // Writing a file below this path turns the name of the account file into a folder, so saving the
  // account fails while the sign-in itself goes on.
  dir.writeFile("user/launcher-last-account.json/keep", "a folder in the file's place");
  testing::internal::CaptureStderr();
  const std::string answer = signIn();
  // Waits for the game to end before the capture is read, so nothing written in the background is
  // missed.
  waitGameEnded();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer, "登入驗證成功，遊戲已啟動，正在載入。關閉遊戲後可切換帳號。");
  EXPECT_THAT(err,
              testing::ContainsRegex(
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 無法儲存本機帳號記錄\n"));
  std::lock_guard lock(l.mu);
  EXPECT_EQ(l.recentAccount, "");
}

// Neither the password nor the session token is ever written to a file of
// the user data folder (relay logs included), to a text the launcher
// returns, or to standard error.
TEST_F(SignIn, NoSecretOnDiskOrInAnyText) {
  start();
  testing::internal::CaptureStderr();
  std::vector<std::string> texts;
  texts.push_back(signIn());
  waitGameEnded();
  // The wrong password begins with the right one, so a text that repeats it would be caught by the
  // search for the right one.
  texts.push_back(signIn(kUser, kPassword + "-wrong"));
  texts.push_back(registration("bobby", "secret-12"));
  texts.push_back(registration("bob", "secret1"));
  texts.push_back(gameFailure());
  texts.push_back(l.nativeDiagnosticSummary());
  texts.push_back(l.clearRecentAccount225());
  const launcherPage page = l.uiSnapshot();
  texts.insert(texts.end(),
               {page.Message, page.Release.Message, page.Release.Notice, page.RecentAccount});
  // Ends the capture, so it comes after every call whose output is to be searched.
  texts.push_back(testing::internal::GetCapturedStderr());
  EXPECT_EQ(texts[0], "登入驗證成功，遊戲已啟動，正在載入。關閉遊戲後可切換帳號。");

  const std::vector<DevServerLogEntry> logouts = realmRequests(kRealmLogoutPath);
  ASSERT_EQ(logouts.size(), 1u);
  // The launcher never shows the token, so it is taken from the header of the logout request that
  // devserver logged.
  const std::string token = logouts[0].Authorization.substr(std::string_view("Bearer ").size());
  // Makes sure that a real token was found; searching for an empty or very short one would prove
  // nothing.
  ASSERT_GE(token.size(), 32u);
  const std::vector<std::string> secrets = {kPassword, token};

  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.join("user"))) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string bytes = readAll(e.path().string());
    for (const std::string& s : secrets) {
      EXPECT_EQ(bytes.find(s), std::string::npos) << e.path();
    }
  }
  // Without this the test would pass on an empty folder.
  EXPECT_GT(files, 0u);
  // The report holds the game's arguments and environment, so this shows that the game was not
  // given the password or the token either.
  const std::string gameSaw = readAll(report());
  for (const std::string& s : secrets) {
    EXPECT_EQ(gameSaw.find(s), std::string::npos);
    for (const std::string& t : texts) {
      EXPECT_EQ(t.find(s), std::string::npos) << t;
    }
  }
}

// Registration needs no installed client; it reaches devserver as a real
// process that asks for an invite, or not.
TEST_F(SignIn, RegistrationWithInvitesRequired) {
  start(
      {.args = {"--require-invite", "--invite", "ONCE-1", "--invite", "ONCE-2"}, .install = false});
  struct Case {
    std::string name, user, password, invite;
    bool requireInvite;
    std::string want;
    bool sent;
  };
  // The order matters, since devserver keeps its state. ONCE-1 is still unused after the case that
  // leaves it out, is spent by "with invite" and refused for the next name. ONCE-2 survives the
  // refused second "bob" and is spent by the last case. That name has 11 characters but 33 bytes,
  // so the limit counts characters.
  const std::vector<Case> cases = {
      {"password of 12", "bob", "secret123456", "ONCE-1", true, "帳號和密碼各需 3 到 11 個字元。",
       false},
      {"name of 2", "bo", "secret1", "ONCE-1", true, "帳號和密碼各需 3 到 11 個字元。", false},
      {"bad UTF-8", "bo\xff", "secret1", "ONCE-1", true, "帳號和密碼各需 3 到 11 個字元。", false},
      // Without the setting the typed invite is left out of the body.
      {"invite not sent", "bob", "secret1", "ONCE-1", false, "請檢查帳號、密碼和邀請碼（如需）。",
       true},
      {"no invite typed", "bob", "secret1", "", true, "請檢查帳號、密碼和邀請碼（如需）。", true},
      {"with invite", "bob", "secret1", "ONCE-1", true, "帳號註冊成功，請登入。", true},
      {"invite used", "carol", "secret1", "ONCE-1", true, "帳號已存在，或邀請碼無效、已使用", true},
      {"name taken", "bob", "secret1", "ONCE-2", true, "帳號已存在，或邀請碼無效、已使用", true},
      {"eleven characters", "帳號名帳號名帳號名帳號", "secret1", "ONCE-2", true,
       "帳號註冊成功，請登入。", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes only what the launcher sends; devserver asks for an invite throughout.
    l.cfg.RequireInvite = c.requireInvite;
    const size_t before = realmRequests(kRealmRegisterPath).size();
    EXPECT_EQ(registration(c.user, c.password, c.invite), c.want);
    // Names and passwords of the wrong length are refused by the launcher itself and cause no
    // request.
    EXPECT_EQ(realmRequests(kRealmRegisterPath).size(), before + (c.sent ? 1 : 0));
  }
  {
    std::lock_guard lock(l.mu);
    l.nativeRealms.switching = true;
  }
  EXPECT_EQ(registration("dave", "secret1", "ONCE-2"), "區服列表已更新，請重新選擇。");
}

TEST_F(SignIn, RegistrationWithoutInviteMakesAnAccountThatLogsIn) {
  start({.install = false});
  {
    // No launcher flag stands in its way, a running game neither.
    std::lock_guard lock(l.mu);
    l.running = true;
  }
  EXPECT_EQ(registration("bob", "secret1"), "帳號註冊成功，請登入。");
  EXPECT_EQ(registration("bob", "secret1"), "帳號已存在，或邀請碼無效、已使用");
  EXPECT_EQ(registration("帳號名", "密碼密碼密"), "帳號註冊成功，請登入。");
  // Logs in without starting a game. This call alone sets the recent account, as the check below
  // shows.
  auto token =
      l.authenticateGame225(base::Context::background(),
                            {.Username = "帳號名", .Password = "密碼密碼密", .Release = identity});
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(token->size(), 64u);
  std::lock_guard lock(l.mu);
  EXPECT_EQ(l.recentAccount, "帳號名");
  // The flag was set by hand with no game behind it, so it is cleared before the launcher is
  // destroyed.
  l.running = false;
}

}  // namespace
}  // namespace duskgate
