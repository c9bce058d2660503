// Closing the main window while a sign-in is still starting the game, with
// devserver as the realm and the stand-in game as the client: whatever the
// close interrupts, afterwards no game and no relay port remain, the
// session is closed and its end recorded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "clientdist/cleanup.h"
#include "clientdist/install_store.h"
#include "clientdist/readiness.h"
#include "clientdist/receipt.h"
#include "clientdist/release_status.h"
#include "duskgate179/session/game_start.h"
#include "duskgate179/session/realm_api.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "support/devserver_process.h"
#include "support/laid_out_release.h"
#include "support/local_world.h"
#include "support/manifest_builder.h"
#include "ui/native_window_fixture.h"

namespace ui {
namespace {

using testsupport::freeLoopbackPorts;
using testsupport::portFree;
using testsupport::readAll;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WindowHarness;
using testsupport::DevServerProcess;

const std::string kUser = "alice";
const std::string kPassword = "pass-of-alice-7";
const std::string kEntry = "Veyrmark/Binaries/Win64/Veyrmark.exe";
// Laid out below as the CEF folder's d3dcompiler_43.dll; SetUp hashes the same bytes for the
// standalone digest, so changing this text keeps the two in step.
const std::string kCompiler = "trusted shader compiler";

// The stand-in game's bytes.
std::string fakeGame() { return readAll(testsupport::fakeGameBinary()); }

// Opened once by the test; waited on by whoever must not go on before.
class Latch {
 public:
  // The flag is set under the mutex and never reset, so opening twice does no harm and a later
  // wait returns at once.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False means the limit ran out with the latch still shut. The predicate covers both an open
  // that came before the wait and a spurious wakeup.
  bool wait(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Where the launch stands when the window is closed: waiting for the realm's answer to the login,
// or at the first reading of the host's clock.
enum class HeldAt { loginAnswer, gameStart };

struct Case {
  std::string name;
  HeldAt held;
  bool gameStarts;  // the close came too late to keep the game from starting
};

// A ready client laid out in the install root, whose entry is the stand-in
// game; devserver serves its release status and one account.
class CloseWhileStarting : public ::testing::TestWithParam<Case> {
 protected:
  // The order matters: the manifest gives the paths and the identity, the status file must exist
  // before it is passed to devserver, and the realm needs the address and CA that the running
  // server reports.
  void SetUp() override {
    const std::string game = fakeGame();
    ASSERT_FALSE(game.empty()) << "tools/fakegame is not built beside the tests";
    testsupport::ManifestBuilder b;
    b.entry(kEntry).addFile(kEntry, game, 1 << 20);
    b.addFile("Engine/Binaries/Win64/UnrealCEFSubProcess.exe", "helper");
    for (std::string_view f : {"cef.pak", "cef_100_percent.pak", "cef_200_percent.pak",
                               "cef_extensions.pak", "locales/en-US.pak"})
      b.addFile("Engine/Binaries/ThirdParty/CEF3/Win64/Resources/" + std::string(f), "pak");
    b.addFile("Engine/Binaries/ThirdParty/CEF3/Win64/d3dcompiler_43.dll", kCompiler);
    manifest = std::make_shared<clientdist::Manifest>(b.verifiedManifest());
    testsupport::layOutRelease(h.tmp().join("game"), b);
    // The game must be executable; the receipt is written again for the
    // changed stamp.
    ASSERT_EQ(::chmod(entryPath().c_str(), 0700), 0);
    auto store = clientdist::openInstallStore(h.tmp().join("game"), false);
    ASSERT_TRUE(store) << store.error().message();
    auto receipt = clientdist::inspectVersion(*store, "versions/" + manifest->Identity, *manifest);
    ASSERT_TRUE(receipt) << receipt.error().message();
    // The result is an error value, so false means the receipt was written.
    ASSERT_FALSE(clientdist::writeReceipt(*store, manifest->Identity, *receipt));
    h.tmp().writeFile("launcher/launcher.exe", "launcher");
    // The release served is the identity just laid out, so the installed client is the current
    // one.
    h.tmp().writeFile("status.json",
                      base::json::encode(clientdist::Status{.Release = manifest->Identity,
                                                            .PreDownload = true,
                                                            .Login = true,
                                                            .Admission = true,
                                                            .Notice = ""}));

    std::vector<std::string> args = {"--release-status", h.tmp().join("status.json"), "--account",
                                     kUser + ":" + kPassword};
    // Only this case slows the login route; in the other the login is answered normally and the
    // clock below does the holding.
    if (GetParam().held == HeldAt::loginAnswer) {
      args.push_back("--delay");
      args.push_back(std::string(duskgate::kRealmLoginPath) + "=20000");
    }
    server = std::make_unique<DevServerProcess>(args);

    duskgate::launcher& l = h.l();
    duskgate::launcherConfig realmCfg;
    realmCfg.Server = server->info().Realm;
    realmCfg.TrustedCA = server->info().CA;
    auto realm = duskgate::remote(realmCfg);
    ASSERT_TRUE(realm) << realm.error().message();
    // Replaces the realm on the refused port that the harness set up.
    l.realm = *realm;
    l.cfg.Server = server->info().Realm;
    // Kept in the launcher's configuration so that the test can check after the close that each
    // one is free again.
    const std::vector<std::string> ports = freeLoopbackPorts(3);
    l.cfg.Platform = ports[0];
    l.cfg.Lobby = ports[1];
    l.cfg.World = ports[2];
    l.manifest = manifest;
    h.makeReady();

    // Starts from the system host and overrides only what the test must control; the other members
    // keep their system behaviour.
    auto host = std::make_shared<duskgate::GameHost213>(duskgate::GameHost213::system());
    host->launcherExecutable =
        [exe = h.tmp().join("launcher/launcher.exe")]() -> base::Result<std::string> {
      return exe;
    };
    host->runtimeFolder = [] { return std::optional<std::string>(); };
    // Matches the DLL laid out above, while the bundled digest is taken from other text and does
    // not match it.
    host->compilerDigestStandalone = base::sha256Hex(kCompiler);
    host->compilerDigestBundled = base::sha256Hex("another compiler");
    host->environment = [report = report(), gate = gate()] {
      return std::vector<std::string>{"FAKEGAME_REPORT=" + report, "FAKEGAME_EXIT=0",
                                      "FAKEGAME_EXIT_WHEN=" + gate, "PATH=/usr/bin:/bin"};
    };
    // The start time is read right after the relay started and just before
    // the game does: the first read waits there until the test lets it on.
    host->now = [this] {
      // The exchange lets exactly one caller see false, so only the first reading is held and
      // later ones pass straight through. The hold lasts at most the latch's 60 seconds, after
      // which the launch goes on by itself.
      if (!heldOnce.exchange(true)) {
        atGameStart.open();
        proceed.wait();
      }
      return base::Time::fromSystem(std::chrono::system_clock::now());
    };
    l.gameHost = host;
  }

  // Reads the manifest, so it may be called only after SetUp has built it.
  std::string entryPath() const {
    return h.tmp().join("game/versions/" + manifest->Identity + "/" + kEntry);
  }
  std::string report() const { return h.tmp().join("report.txt"); }
  std::string gate() const { return h.tmp().join("gate"); }

  duskgate::nativeLaunchDiagnostic diagnostic() {
    std::lock_guard lock(h.l().mu);
    return h.l().launchDiagnostic;
  }
  // Polls the launcher under its mutex.
  bool waitFor(const std::function<bool()>& cond) {
    // 12000 rounds of 5 ms give about 60 seconds. The condition runs with the mutex held and must
    // not lock it again, as diagnostic() would; the sleep is outside the lock so that the launcher
    // can move on.
    for (int i = 0; i < 12000; ++i) {
      {
        std::lock_guard lock(h.l().mu);
        if (cond()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool loginRequested() const {
    for (const testsupport::DevServerLogEntry& e : server->log())
      if (e.Event == "request" && e.Path == duskgate::kRealmLoginPath) return true;
    return false;
  }
  // Only logouts answered with 204 count, so a refused one does not pass for a closed session.
  size_t logouts() const {
    size_t n = 0;
    for (const testsupport::DevServerLogEntry& e : server->log())
      n += e.Event == "request" && e.Path == duskgate::kRealmLogoutPath && e.Status == 204;
    return n;
  }
  // A line "pid=4312" gives 4312; without such a line the result is -1, which the test rejects
  // before using it.
  int gamePid() const {
    std::istringstream lines(readAll(report()));
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("pid=")) return std::stoi(line.substr(4));
    return -1;
  }
  // Tries to take the install root's hold itself, for at most 200 ms, and gives it back at once by
  // calling the function it received.
  bool holdFree() const {
    auto hold =
        clientdist::HoldUse(base::Context::background().withTimeout(200ms), h.tmp().join("game"));
    if (!hold) return false;
    (void)(*hold)();
    return true;
  }

  std::unique_ptr<DevServerProcess> server;  // outlives the launcher's tasks
  WindowHarness h;
  std::shared_ptr<clientdist::Manifest> manifest;
  std::atomic<bool> heldOnce{false};
  Latch atGameStart, proceed;
};

// Three threads of control meet here: the script on the window's thread, the launch held at the
// chosen stage, and the player ending the game. The checks start only after run has returned.
TEST_P(CloseWhileStarting, LeavesNoGameNorRelayAndRecordsTheSession) {
  const Case& c = GetParam();
  duskgate::launcher& l = h.l();
  // The player ends the game once it has started, as one would who closed
  // the window expecting nothing more to run.
  std::atomic<bool> over{false};
  // Joined when the test's scope ends, so over must be set by then or a launch that never started
  // a game would leave this loop running.
  std::jthread player([&] {
    while (!over) {
      {
        std::lock_guard lock(l.mu);
        if (l.running && !l.starting) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (!over) h.tmp().writeFile("gate", "");
  });

  // A failed ASSERT in here leaves only the script; the harness then closes the window itself and
  // the checks below still run.
  const base::Error err = h.run([&](nativeGUI&, RecordingWindow& w) {
    ASSERT_TRUE(w.type(kIdAccount, kUser));
    ASSERT_TRUE(w.type(kIdPassword, kPassword));
    ASSERT_TRUE(w.click(kIdLogin));
    if (c.held == HeldAt::loginAnswer) {
      ASSERT_TRUE(waitFor(
          [&] { return l.launchDiagnostic.stage == duskgate::nativeLaunchStage::account; }));
      // The stage can be set before the request reaches the server, so the server's log is polled
      // as well, for about 10 seconds.
      for (int i = 0; i < 2000 && !loginRequested(); ++i) std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(loginRequested());
    } else {
      ASSERT_TRUE(atGameStart.wait());
    }
    ASSERT_TRUE(w.requestClose());
    // Checked before proceed opens, so in the game-start case the launch is certainly still held
    // while the window goes.
    EXPECT_TRUE(w.destroyed()) << "a launch still starting does not hold the window";
    proceed.open();
  });
  // Repeats the script's own open in case a failed ASSERT skipped it.
  proceed.open();
  over = true;
  EXPECT_FALSE(err) << err.message();

  // Afterwards, with the launcher still there: nothing runs, no relay port is
  // held, the session is closed and the hold given back.
  {
    std::lock_guard lock(l.mu);
    EXPECT_FALSE(l.running);
    EXPECT_FALSE(l.starting);
    EXPECT_EQ(l.gameFailure213, "");
  }
  for (const std::string& port : {l.cfg.Platform, l.cfg.Lobby, l.cfg.World})
    EXPECT_TRUE(portFree(port)) << port;
  EXPECT_TRUE(holdFree());
  EXPECT_FALSE(diagnostic().finished.isZero());
  // A launch held just before the game still counts as succeeded, since the game does start after
  // the close.
  EXPECT_EQ(diagnostic().succeeded, c.gameStarts);
  if (c.gameStarts) {
    const int pid = gamePid();
    // Must come before the kill: a pid of -1 or 0 would address many processes instead of one.
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A zombie would still answer, so this also
    // shows that the game was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the game still runs";
    auto record = duskgate::decodeGameExitRecord213(
        readAll(h.tmp().join(std::string("user/") + std::string(duskgate::kGameExitRecordName))));
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_FALSE(record->Pending);
    EXPECT_FALSE(record->Failed);
    EXPECT_EQ(record->ExitCode, "0x00000000");
    EXPECT_EQ(logouts(), 1u);
  } else {
    EXPECT_FALSE(fs::exists(report())) << "no game was started";
    EXPECT_EQ(diagnostic().stage, duskgate::nativeLaunchStage::account);
    // The login was interrupted before its answer, so no session is expected to be logged out.
    EXPECT_EQ(logouts(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Stages, CloseWhileStarting,
                         ::testing::Values(Case{"LoginAnswerDelayed", HeldAt::loginAnswer, false},
                                           Case{"RelayStartedGameNotYet", HeldAt::gameStart, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Becomes the end of the test's name, so each case name must be unique
                           // and hold only letters, digits or underscores.
                           return info.param.name;
                         });

}  // namespace
}  // namespace ui
