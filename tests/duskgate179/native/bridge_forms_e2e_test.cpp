// The launcher program as the native shell runs it, against devserver as a
// real process: each bridge form of the command line, the realm directory,
// update to a ready client, pause and resume across restarts, sign-in with
// the stand-in game, and the end of the shell's input while work runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "duskgate179/release/native_download.h"
#include "duskgate179/session/game_start.h"
#include "duskgate179/session/sign_in.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "publish/publisher.h"
#include "support/bridge_shell.h"
#include "support/devserver_process.h"
#include "support/fakeshell_process.h"
#include "support/local_world.h"
#include "support/realm_world.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::fakeGameBinary;
using testsupport::freeLoopbackPorts;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::BridgeFrame;
using testsupport::BridgeFrames;
using testsupport::DevServerProcess;
using testsupport::framesOfKind;
using testsupport::PipedProcess;

const std::string kUser = "alice";
const std::string kPassword = "pass-of-alice-7";
// Path of the client program inside the release; it is the same below versions/<identity>/ once
// installed.
const std::string kEntry = "Veyrmark/Binaries/Win64/Veyrmark.exe";
// Content of the release's d3dcompiler_43.dll. start() passes its SHA-256 to the engine, so the
// file and the digest must both come from this constant.
constexpr std::string_view kCompiler = "trusted shader compiler";
// Items of the frames, counted with the kind as item 0.
constexpr size_t kReady = 2, kRunning = 5, kPercent = 8, kMessage = 10, kProgress = 11, kRoot = 13;
constexpr size_t kStage = 3;

// Reads a file as raw bytes. A file that cannot be opened gives the same empty string as an empty
// one, so a comparison of two files means something only if one of them is known to have content.
std::string fileText(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// Encodes the text as a JSON string, with its quotes and escapes, for the scripts and the
// configuration.
std::string quoted(const std::string& s) { return base::json::encode(s); }

// A release whose client is the stand-in game with the layout the launcher
// checks before it starts it, served by devserver with a signed realm
// directory and one account; shells run in this test's folder.
class BridgeForms : public ::testing::Test {
 protected:
  // Publishes the release but starts no server: each test calls serve() or serveSlowly() first,
  // since configText() needs the addresses of a running one.
  void SetUp() override {
    const std::string game = fileText(fakeGameBinary());
    // Later checks compare the installed program with this file through fileText(). If it were
    // missing, two empty strings would compare equal and prove nothing.
    ASSERT_FALSE(game.empty()) << "tools/fakegame is not built beside the tests";
    const std::string src = "src/";
    dir_.writeFile(src + kEntry, game, 0700);
    dir_.writeFile(src + "Engine/Binaries/Win64/UnrealCEFSubProcess.exe", "helper", 0700);
    for (std::string_view f : {"cef.pak", "cef_100_percent.pak", "cef_200_percent.pak",
                               "cef_extensions.pak", "locales/en-US.pak"})
      dir_.writeFile(src + "Engine/Binaries/ThirdParty/CEF3/Win64/Resources/" + std::string(f),
                     "pak");
    dir_.writeFile(src + "Engine/Binaries/ThirdParty/CEF3/Win64/d3dcompiler_43.dll", kCompiler);
    // Enough chunks that a stalled download is still running when paused.
    std::string pak(24 * 4096 + 100, '\0');
    for (size_t i = 0; i < pak.size(); ++i) pak[i] = char((i * 7919) >> 5);
    dir_.writeFile(src + "Veyrmark/Content/Paks/pakchunk0.pak", pak);
    publish::ReleaseOptions o;
    // world_.releaseKey, which configText() writes as ManifestKey, has to belong to this seed, or
    // the launcher could not verify the release.
    o.seed = world_.releaseSeed;
    o.source = dir_.join("src");
    o.out = world_.tree();
    o.version = "1.0.0";
    o.entry = kEntry;
    // Small chunks make many requests out of little data. The pak file above has 24 * 4096 + 100 =
    // 98,404 bytes, which is 24 full pieces and one of 100 bytes.
    o.chunkSize = 4096;
    auto m = publish::publishRelease(o);
    ASSERT_TRUE(m) << m.error().message();
    // Names the folder below versions/ in which the tests look for the installed client.
    identity_ = m->Identity;
    // Has to follow publishing, which puts status.json into the tree.
    world_.announceStatus(world_.dir.readFile("tree/status.json"));
    // Three ports for the Platform, Lobby and World addresses of configText(). They are chosen
    // once, so all shells of a test get the same ones.
    relays_ = freeLoopbackPorts(3);
  }

  // devserver as the realm, the routes and the control server; with a side
  // realm, a second devserver serving the same release, listed second.
  void serve(std::vector<std::string> extra = {}, bool sideRealm = false) {
    // The main realm's address is left as placeholders in double braces, because its port is not
    // known until devserver runs.
    std::vector<std::string> servers = {
        testsupport::realmEntry("main-1", "主服", "{{realmIP}}", "{{realmPort}}")};
    std::string ca;
    if (sideRealm) {
      // Started before the main server, because the directory has to name its real port. It has
      // the same tree and the same account, so updates and sign-ins can work at either realm.
      side_ = std::make_unique<DevServerProcess>(
          std::vector<std::string>{"--tree", world_.tree(), "--release-status", world_.statusFile(),
                                   "--account", kUser + ":" + kPassword});
      servers.push_back(testsupport::realmEntry("side-2", "側服", "127.0.0.1",
                                                std::to_string(side_->info().RealmPort)));
      // Each devserver has its own certificate authority, while the launcher's TrustedCA names a
      // single file; the two PEM texts are therefore joined in ca.pem below.
      ca = side_->caPem();
    }
    extra.insert(extra.end(), {"--account", kUser + ":" + kPassword});
    server_ = std::make_unique<DevServerProcess>(world_.devserverArgs(
        testsupport::realmsPayload(1, "{{issuedAt}}", "{{expiresAt}}", servers), extra));
    dir_.writeFile("ca.pem", server_->caPem() + ca);
  }

  // Every chunk answer stalls, so that a download runs for a while.
  void serveSlowly() {
    // The rule covers just the chunk folder of the content server, so the directory, the manifest
    // and sign-in answer without delay. With 250 ms for each chunk, ten fetched one after another
    // take 2.5 seconds, which leaves time to pause.
    dir_.writeFile("slow.json", R"({"rules":[{"server":"content","prefix":"/webroot/chunks/",)"
                                R"("stallAfterBytes":1,"stallMs":250}]})");
    serve({"--script", dir_.join("slow.json")});
  }

  // A launcher.json for this world; the folders and extra members as given.
  std::string configText(const std::string& installRoot, const std::string& userDir,
                         const std::string& extra = "") const {
    // Needs server_ to be running, as the realm, route and control addresses are read from it.
    std::string text =
        "{\"Server\":" + quoted(server_->info().Realm) +
        ",\"TrustedCA\":" + quoted(dir_.join("ca.pem")) + ",\"Mirrors\":[" +
        quoted(server_->info().Routes) +
        "],\"ManifestKey\":" + quoted(base::hexEncode(world_.releaseKey)) +
        ",\"RealmDirectoryURL\":" + quoted(server_->info().Control + "/launcher/v1/realms") +
        ",\"RealmDirectoryKey\":" + quoted(world_.realmsKeyHex()) +
        ",\"InstallRoot\":" + quoted(installRoot) + ",\"UserDir\":" + quoted(userDir) +
        ",\"Platform\":" + quoted(relays_[0]) + ",\"Lobby\":" + quoted(relays_[1]) +
        ",\"World\":" + quoted(relays_[2]);
    // The extra members come last, and a member may then appear twice. The bundled cases count on
    // the later one: they pass "x" as InstallRoot and add "Game" here, and expect the client in
    // data/Game.
    if (!extra.empty()) text += "," + extra;
    return text + "}";
  }

  // The plain form's settings: cfg/launcher.json with game/ and user/.
  std::vector<std::string> plainForm() const {
    // Writes the file and returns the variables that point the shell at it. A test calls this once
    // and uses the result for each of its shells, so that a restart finds the same game and user
    // folders.
    dir_.writeFile("cfg/launcher.json", configText(dir_.join("game"), dir_.join("user")));
    return {"FAKESHELL_FORM=bridge", "FAKESHELL_CONFIG=" + dir_.join("cfg/launcher.json")};
  }

  // Starts the shell with the script; its frames go to frames-<n>.jsonl for
  // the n-th shell of the test.
  std::unique_ptr<PipedProcess> start(const std::vector<std::string>& script,
                                      const std::vector<std::string>& vars) {
    // Counted before the names are made, so the first shell is number 1 and 0 stays free to mean
    // the last one in frames() and errors().
    ++shells_;
    std::string text;
    // One JSON value to a line: an array is a command for the engine, an object with "await" holds
    // the script until a frame's item has the given value.
    for (const std::string& l : script) text += l + "\n";
    const std::string n = std::to_string(shells_);
    dir_.writeFile("commands-" + n + ".jsonl", text);
    // Home, data and temp folders lie inside the test's own folder, so the engine does not meet
    // the files of the user who runs the tests. They are shared by the shells of one test, which
    // lets a restart find what was saved.
    dir_.makeDir("home");
    dir_.makeDir("xdg");
    dir_.makeDir("tmp");
    std::vector<std::string> env = {"HOME=" + dir_.join("home"),
                                    "XDG_DATA_HOME=" + dir_.join("xdg"),
                                    "TMPDIR=" + dir_.join("tmp"),
                                    "FAKESHELL_COMMANDS=" + dir_.join("commands-" + n + ".jsonl"),
                                    "FAKESHELL_FRAMES=" + dir_.join("frames-" + n + ".jsonl"),
                                    "FAKESHELL_AWAIT_MS=60000",
                                    "DG_ENGINE_PLAIN_ROUTES=1",
                                    "DG_ENGINE_COMPILER43_SHA256=" + base::sha256Hex(kCompiler),
                                    "FAKEGAME_REPORT=" + dir_.join("game-report.txt"),
                                    "FAKEGAME_EXIT_WHEN=" + dir_.join("gate")};
    // The variables of the form come from the caller and follow the common ones.
    env.insert(env.end(), vars.begin(), vars.end());
    auto p = std::make_unique<PipedProcess>(testsupport::bridgeShell(), std::vector<std::string>{},
                                            testsupport::environmentWith(env),
                                            dir_.join("errors-" + n + ".txt"));
    // The script is read from the commands file, so the shell needs nothing on its own input.
    p->closeInput();
    return p;
  }

  // Runs the shell with the script to its end; its exit code.
  int run(const std::vector<std::string>& script, const std::vector<std::string>& vars) {
    return start(script, vars)->wait();
  }

  // The frames of the n-th shell (the last one when 0).
  BridgeFrames frames(int n = 0) const {
    const std::string name = "frames-" + std::to_string(n == 0 ? shells_ : n) + ".jsonl";
    // A file that is not there yet gives an empty list, which lets a test poll the frames while
    // the shell is still starting.
    return dir_.exists(name) ? testsupport::parseBridgeFrames(dir_.readFile(name)) : BridgeFrames();
  }
  std::string errors(int n = 0) const {
    const std::string name = "errors-" + std::to_string(n == 0 ? shells_ : n) + ".txt";
    return dir_.exists(name) ? dir_.readFile(name) : "";
  }

  // Reads the record from user/, the folder that plainForm() configures. One that cannot be
  // decoded fails the test and comes back with default values, so the caller can go on to its
  // other checks.
  gameExitRecord213 exitRecord() const {
    auto r =
        decodeGameExitRecord213(fileText(dir_.join("user/" + std::string(kGameExitRecordName))));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : gameExitRecord213{};
  }

  // The file name carries the SHA-256 of the root's path, so the root must be spelled exactly as
  // the launcher has it; another spelling of the same folder gives another name, and a check that
  // the marker is gone would pass for the wrong reason.
  std::string marker(const std::string& root, const std::string& userDir) const {
    return userDir + "/" + std::string(kResumeMarkerPrefix) + base::sha256Hex(root) + ".json";
  }

  // Counts the logged requests to one of devserver's servers, such as "content" or "realm", whose
  // path starts with the prefix. Each comparison adds 0 or 1.
  size_t requests(const DevServerProcess& s, const std::string& server,
                  const std::string& prefix) const {
    size_t n = 0;
    for (const auto& e : s.log())
      n += e.Event == "request" && e.Server == server && e.Path.starts_with(prefix);
    return n;
  }

  // Members are destroyed from the last to the first, so the servers go before the folders they
  // serve from.
  testsupport::TempDir dir_{"dg-bridge-forms"};
  testsupport::RealmWorld world_;
  std::string identity_;
  std::vector<std::string> relays_;
  // Stays null unless serve() is asked for a side realm.
  std::unique_ptr<DevServerProcess> side_;
  std::unique_ptr<DevServerProcess> server_;
  int shells_ = 0;
};

// Waits for the start-up check, then updates to a ready client.
const std::vector<std::string> kUpdateToReady = {
    R"({"await":"operations","item":3,"is":"idle"})",
    R"(["update"])",
    R"({"await":"result"})",
    R"({"await":"state","item":2,"is":"true"})",
};

// Checks that the frames show a download moving and then a ready client. An ASSERT here leaves
// only this function; the calling test goes on with its next line.
void expectProgressToReady(const BridgeFrames& got) {
  const BridgeFrames states = framesOfKind(got, "state");
  ASSERT_FALSE(states.empty());
  std::set<int> percents;
  for (const BridgeFrame& s : states) {
    // Makes sure that the items up to the root exist before they are read by position.
    ASSERT_GT(s.size(), kRoot);
    const int percent = std::stoi(s[kPercent]);
    EXPECT_LE(percent, 100);
    // Takes a percentage into account only while the launcher is busy, not yet ready and has a
    // progress text; -1 stands for unknown. The set drops repeats, so 10, 10, 40 counts as two
    // values, which is the least that shows movement.
    if (percent >= 0 && s[1] == "true" && s[kReady] == "false" && !s[kProgress].empty())
      percents.insert(percent);
  }
  EXPECT_GE(percents.size(), 2u) << "too few progress events before the client was ready";
  EXPECT_EQ(states.back()[kReady], "true");
  std::vector<std::string> stages;
  // Joins equal neighbours, so idle, updating, updating, idle becomes idle, updating, idle.
  for (const BridgeFrame& f : framesOfKind(got, "operations"))
    if (stages.empty() || stages.back() != f.at(kStage)) stages.push_back(f.at(kStage));
  ASSERT_FALSE(stages.empty());
  EXPECT_NE(std::find(stages.begin(), stages.end(), "updating"), stages.end());
}

// Runs one script against four ways of telling the engine where its configuration is. The results
// must be the same; what differs is the folder in which the game and the user's files end up.
TEST_F(BridgeForms, EachFormUpdatesToAReadyClient) {
  serve();
  struct Case {
    std::string name;
    // Writes the configuration of the case below the folder "at" and returns the variables for the
    // shell. It is called inside the loop, after serve(), because configText() needs the server.
    std::function<std::vector<std::string>(const std::string& at)> vars;
    std::string root, userDir;  // below the case's folder
  };
  // Relative folders, taken from the base folder: with the base at data/, the game goes to
  // data/Game and the user's files to data/UserData.
  const std::string data = "\"Portable\":true,\"InstallRoot\":\"Game\",\"UserDir\":\"UserData\"";
  const std::vector<Case> cases = {
      {"bridge",
       [&](const std::string& at) -> std::vector<std::string> {
         dir_.writeFile(at + "/cfg/launcher.json",
                        configText(dir_.join(at + "/game"), dir_.join(at + "/user")));
         return {"FAKESHELL_FORM=bridge",
                 "FAKESHELL_CONFIG=" + dir_.join(at + "/cfg/launcher.json")};
       },
       "game", "user"},
      {"bundled",
       [&](const std::string& at) -> std::vector<std::string> {
         dir_.writeFile(at + "/data/launcher.json", configText("x", "x", data));
         return {"FAKESHELL_FORM=bundled",
                 "FAKESHELL_CONFIG=" + dir_.join(at + "/data/launcher.json"),
                 "FAKESHELL_BASE=" + dir_.join(at + "/data")};
       },
       "data/Game", "data/UserData"},
      {"bundled with the shell's path",
       [&](const std::string& at) -> std::vector<std::string> {
         dir_.writeFile(at + "/data/launcher.json", configText("x", "x", data));
         return {"FAKESHELL_FORM=bundled-shell",
                 "FAKESHELL_CONFIG=" + dir_.join(at + "/data/launcher.json"),
                 "FAKESHELL_BASE=" + dir_.join(at + "/data")};
       },
       "data/Game", "data/UserData"},
      {"installed",
       [&](const std::string& at) -> std::vector<std::string> {
         // The installed launcher's folders win over the engine's own.
         dir_.writeFile(at + "/installed/Korrin Launcher.EXE", "installed launcher", 0700);
         dir_.writeFile(
             at + "/installed/launcher.json",
             configText(dir_.join(at + "/installed-game"), dir_.join(at + "/installed-user"),
                        "\"InstalledLauncher\":true"));
         // A second configuration with folders of its own, beside the engine. If the engine used
         // it, own-user would appear, which the last check of the loop looks for.
         dir_.writeFile(at + "/engine/launcher.json",
                        configText(dir_.join(at + "/own-game"), dir_.join(at + "/own-user")));
         return {"FAKESHELL_FORM=installed",
                 "FAKESHELL_INSTALLED=" + dir_.join(at + "/installed/Korrin Launcher.EXE"),
                 "FAKESHELL_ENGINE=" + dir_.join(at + "/engine/duskgate179")};
       },
       "installed-game", "installed-user"},
  };
  // No update waits for an acknowledgement here, so native-ready answers with an empty text. The
  // realm is chosen after a directory frame has named it.
  std::vector<std::string> script = {R"(["native-ready"])", R"({"await":"result"})",
                                     R"({"await":"realms","item":2,"is":"main-1"})",
                                     R"(["realm","main-1"])", R"({"await":"result"})"};
  script.insert(script.end(), kUpdateToReady.begin(), kUpdateToReady.end());
  // The check of the ready client runs to its end before the input closes.
  script.insert(script.end(), {R"(["check"])", R"({"await":"result"})",
                               R"({"await":"state","item":1,"is":"true"})",
                               R"({"await":"state","item":1,"is":"false"})"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, case1 to case4, so a client installed by one case cannot make the
    // next one ready without a download.
    const std::string at = "case" + std::to_string(++n);
    const std::string root = dir_.join(at + "/" + c.root);
    const std::string userDir = dir_.join(at + "/" + c.userDir);
    ASSERT_EQ(run(script, c.vars(at)), 0) << errors();
    const BridgeFrames got = frames();
    EXPECT_TRUE(framesOfKind(got, "fatal").empty());
    // One result for each command, in the order of the script; an empty third item means that the
    // command was accepted.
    EXPECT_EQ(framesOfKind(got, "result"), (BridgeFrames{{"result", "native-ready", ""},
                                                         {"result", "realm", ""},
                                                         {"result", "update", ""},
                                                         {"result", "check", ""}}));
    ASSERT_FALSE(framesOfKind(got, "realms").empty());
    // The frame holds the current realm's id and then an id and a name for each realm of the
    // directory.
    EXPECT_EQ(framesOfKind(got, "realms").back(),
              (BridgeFrame{"realms", "main-1", "main-1", "主服"}));
    expectProgressToReady(got);
    EXPECT_EQ(framesOfKind(got, "state").back().at(kRoot), root);
    ASSERT_FALSE(framesOfKind(got, "installed-versions").empty());
    EXPECT_EQ(framesOfKind(got, "installed-versions").back().at(2), identity_);
    // Compares the whole content, so a client put together from wrong or missing chunks fails
    // here.
    EXPECT_EQ(fileText(root + "/versions/" + identity_ + "/" + kEntry), fileText(fakeGameBinary()));
    EXPECT_TRUE(fs::is_directory(userDir + "/launcher-realms"));
    // The resume marker must not outlive a finished update, or the next start would offer to
    // resume it.
    EXPECT_FALSE(fs::exists(marker(root, userDir)));
    // Has its effect in the installed case, the one that writes a configuration naming own-user.
    EXPECT_FALSE(fs::exists(dir_.join(at + "/own-user")));
  }
}

// The shell's update acknowledgement is verified before the launcher
// starts; a stage that is not one ends the engine with a fatal frame.
TEST_F(BridgeForms, InstalledManagedFormRefusesAStageItCannotVerify) {
  serve();
  dir_.writeFile("installed/Korrin Launcher.exe", "installed launcher", 0700);
  dir_.writeFile("installed/launcher.json",
                 configText(dir_.join("game"), dir_.join("user"), "\"InstalledLauncher\":true"));
  dir_.writeFile("engine/launcher.json", configText(dir_.join("own-game"), dir_.join("own-user")));
  // This test starts the process itself instead of through start(), so it counts the shell by
  // hand; frames() and errors() then find the files numbered 1.
  ++shells_;
  dir_.writeFile("commands-1.jsonl", "");
  dir_.makeDir("tmp");
  // The acknowledgement form gets its script and frames files through the FAKESHELL_ACK_
  // variables, not through those that start() sets.
  const std::vector<std::string> env = {
      "HOME=" + dir_.join("home"),
      "XDG_DATA_HOME=" + dir_.join("xdg"),
      "TMPDIR=" + dir_.join("tmp"),
      "FAKESHELL_FORM=installed",
      "FAKESHELL_INSTALLED=" + dir_.join("installed/Korrin Launcher.exe"),
      "FAKESHELL_ENGINE=" + dir_.join("engine/duskgate179"),
      "FAKESHELL_ACK_COMMANDS=" + dir_.join("commands-1.jsonl"),
      "FAKESHELL_ACK_FRAMES=" + dir_.join("frames-1.jsonl"),
      "DG_ENGINE_PLAIN_ROUTES=1"};
  // The stage folder named here is never created, so there is nothing to verify.
  PipedProcess p(testsupport::bridgeShell(),
                 {"--native-update-ack242", dir_.join("installed/.qj-update210-none")},
                 testsupport::environmentWith(env), dir_.join("errors-1.txt"));
  p.closeInput();
  EXPECT_EQ(p.wait(), 1) << errors();
  const BridgeFrames got = frames();
  // The fatal frame must be the only one: no state or realm frame may come out before the refusal.
  // The assertion also protects the reads of got[0] below.
  ASSERT_EQ(got.size(), 1u) << dir_.readFile("frames-1.jsonl");
  EXPECT_EQ(got[0].size(), 2u);
  EXPECT_EQ(got[0][0], "fatal");
  EXPECT_NE(got[0][1], "");
  // Neither the installed launcher's user folder nor the engine's own was created, so the engine
  // ended before it set up either.
  EXPECT_FALSE(fs::exists(dir_.join("user")));
  EXPECT_FALSE(fs::exists(dir_.join("own-user")));
}

TEST_F(BridgeForms, PauseAndResumeAcrossARestart) {
  serveSlowly();
  const std::vector<std::string> form = plainForm();
  const std::string root = dir_.join("game"), userDir = dir_.join("user");
  // Waits for "updating" before it pauses, since pause is refused while nothing runs, and then for
  // both frames to show the pause before the shell closes the input.
  ASSERT_EQ(run({R"({"await":"operations","item":3,"is":"idle"})", R"(["update"])",
                 R"({"await":"result"})", R"({"await":"operations","item":3,"is":"updating"})",
                 R"(["pause"])", R"({"await":"result"})",
                 R"({"await":"operations","item":3,"is":"paused"})",
                 // The state frame may follow the operations frame by a tick.
                 R"({"await":"state","item":10,"is":")" + std::string(kPausedMessage) + R"("})"},
                form),
            0)
      << errors();
  BridgeFrames got = frames();
  EXPECT_EQ(framesOfKind(got, "result"),
            (BridgeFrames{{"result", "update", ""}, {"result", "pause", ""}}));
  EXPECT_EQ(framesOfKind(got, "state").back().at(kReady), "false");
  EXPECT_EQ(framesOfKind(got, "state").back().at(kMessage), kPausedMessage);
  // The marker keeps the stage to return to, "updating", and not the word "paused". It is what the
  // second shell finds after the restart.
  EXPECT_EQ(fileText(marker(root, userDir)), "\"updating\"\n");

  // The stored stage is offered again; resume finishes the update.
  ASSERT_EQ(run({R"({"await":"operations","item":3,"is":"paused"})", R"(["resume"])",
                 R"({"await":"result"})", R"({"await":"state","item":2,"is":"true"})"},
                form),
            0)
      << errors();
  // A second shell has run, so this reads frames-2.jsonl and holds nothing from before the
  // restart.
  got = frames();
  EXPECT_EQ(framesOfKind(got, "result"), (BridgeFrames{{"result", "resume", ""}}));
  bool pausedShown = false;
  for (const BridgeFrame& s : framesOfKind(got, "state"))
    pausedShown |= s.at(kMessage) == kPausedMessage && s.at(kReady) == "false";
  // The paused state has to be shown before the client is ready, which proves that the second
  // start took up the stored download and did not begin a new one unasked.
  EXPECT_TRUE(pausedShown);
  expectProgressToReady(got);
  EXPECT_EQ(framesOfKind(got, "operations").back().at(kStage), "idle");
  EXPECT_FALSE(fs::exists(marker(root, userDir)));
  EXPECT_EQ(fileText(root + "/versions/" + identity_ + "/" + kEntry), fileText(fakeGameBinary()));
}

TEST_F(BridgeForms, ClosedInputDuringADownloadPausesItAndEnds) {
  serveSlowly();
  const std::vector<std::string> form = plainForm();
  const std::string root = dir_.join("game"), userDir = dir_.join("user");
  // The script ends while the update runs. The shell then closes the engine's input, and the
  // engine has to end with exit code 0 without a pause command.
  ASSERT_EQ(run({R"({"await":"operations","item":3,"is":"idle"})", R"(["update"])",
                 R"({"await":"result"})", R"({"await":"operations","item":3,"is":"updating"})"},
                form),
            0)
      << errors();
  EXPECT_EQ(framesOfKind(frames(), "state").back().at(kReady), "false");
  // The same marker as after a pause command, so both ways of stopping can be resumed alike.
  EXPECT_EQ(fileText(marker(root, userDir)), "\"updating\"\n");
  // Nothing downloads once the engine has gone.
  const size_t chunks = requests(*server_, "content", "/webroot/chunks/");
  // Twice the 250 ms stall of a chunk, long enough for a download that was still alive to ask for
  // another one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(requests(*server_, "content", "/webroot/chunks/"), chunks);

  // Waits for the stored stage without sending resume, so the marker must still be there
  // afterwards.
  ASSERT_EQ(run({R"({"await":"operations","item":3,"is":"paused"})"}, form), 0) << errors();
  const BridgeFrames got = frames();
  ASSERT_FALSE(framesOfKind(got, "state").empty());
  EXPECT_EQ(framesOfKind(got, "state").back().at(kMessage), kPausedMessage);
  EXPECT_EQ(fileText(marker(root, userDir)), "\"updating\"\n");
}

TEST_F(BridgeForms, SignInStartsTheGameAndTheEngineWaitsForIt) {
  serve();
  std::vector<std::string> script = kUpdateToReady;
  // The name is sent with a space on each side, " alice ", and devserver knows only "alice", so
  // the sign-in works only if the launcher trims it.
  script.insert(script.end(),
                {"[\"login\"," + quoted(" " + kUser + " ") + "," + quoted(kPassword) + ",\"true\"]",
                 R"({"await":"result"})", R"({"await":"state","item":5,"is":"true"})"});
  // Uses start() and not run(), because the checks below have to happen while the shell is still
  // alive.
  auto shell = start(script, plainForm());
  // The game runs and the script is over: the shell has closed the engine's
  // input and waits for the engine, which waits for the game.
  bool running = false;
  // Polls for at most 1200 * 50 ms, which is 60 seconds, and stops early if the shell ends, so a
  // failed start does not cost the whole minute.
  for (int i = 0; i < 1200 && !running && !shell->ended(); ++i) {
    for (const BridgeFrame& s : framesOfKind(frames(), "state"))
      running |= s.at(kRunning) == "true";
    if (!running) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(running) << errors();
  // Gives an engine that wrongly ends at the close of its input the time to do so before the next
  // check.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(shell->ended()) << "the engine ended while the game ran";
  EXPECT_NE(fileText(dir_.join("game-report.txt")).find("pid="), std::string::npos);
  // The record is written as pending while the game runs and is completed after it ends; the same
  // file is read again below.
  EXPECT_TRUE(exitRecord().Pending);
  // Lets the game end. Written any earlier, it could end the game before the checks above have
  // seen it run.
  dir_.writeFile("gate", "");
  EXPECT_EQ(shell->wait(), 0) << errors();

  const BridgeFrames got = frames();
  EXPECT_EQ(
      framesOfKind(got, "result"),
      (BridgeFrames{{"result", "update", ""}, {"result", "login", std::string(kSignInStarted)}}));
  const gameExitRecord213 record = exitRecord();
  EXPECT_FALSE(record.Pending);
  EXPECT_FALSE(record.Failed);
  EXPECT_EQ(record.ExitCode, "0x00000000");
  size_t logins = 0;
  // Counts successful sign-ins alone; exactly one shows that the launcher did not sign in a second
  // time while it started the game.
  for (const auto& e : server_->log()) logins += e.Path == "/realm/v1/login" && e.Status == 200;
  EXPECT_EQ(logins, 1u);
}

TEST_F(BridgeForms, ChosenRealmIsUsedAndKeptAcrossARestart) {
  serve({}, true);
  const std::vector<std::string> form = plainForm();
  // In the realms frame item 1 is the current realm and item 4 the id of the second one. The
  // script waits for the side realm to be listed before it chooses it, and then for it to become
  // current.
  ASSERT_EQ(run({R"({"await":"realms","item":4,"is":"side-2"})", R"(["realm","side-2"])",
                 R"({"await":"result"})", R"({"await":"realms","item":1,"is":"side-2"})"},
                form),
            0)
      << errors();
  BridgeFrames got = frames();
  EXPECT_EQ(framesOfKind(got, "result"), (BridgeFrames{{"result", "realm", ""}}));
  EXPECT_EQ(framesOfKind(got, "realms").back(),
            (BridgeFrame{"realms", "side-2", "main-1", "主服", "side-2", "側服"}));

  // The choice is saved: the next start talks to the side realm at once and
  // signs in there.
  const size_t before = requests(*server_, "realm", "/realm/v1/");
  std::vector<std::string> script = {R"({"await":"realms","item":1,"is":"side-2"})"};
  script.insert(script.end(), kUpdateToReady.begin(), kUpdateToReady.end());
  script.insert(script.end(),
                {"[\"login\"," + quoted(kUser) + "," + quoted(kPassword) + ",\"false\"]",
                 R"({"await":"result"})"});
  // The gate is open before the game starts, so the game ends by itself. Otherwise the engine
  // would wait for it and run() would not return.
  dir_.writeFile("gate", "");
  ASSERT_EQ(run(script, form), 0) << errors();
  got = frames();
  EXPECT_EQ(
      framesOfKind(got, "result"),
      (BridgeFrames{{"result", "update", ""}, {"result", "login", std::string(kSignInStarted)}}));
  // The first realms frame already names the side realm, so the choice was loaded at the start and
  // not made again later.
  EXPECT_EQ(framesOfKind(got, "realms").front().at(1), "side-2");
  // An unchanged count means that the second shell sent nothing to the main realm, not even before
  // its sign-in.
  EXPECT_EQ(requests(*server_, "realm", "/realm/v1/"), before);
  EXPECT_EQ(requests(*side_, "realm", "/realm/v1/login"), 1u);
}

}  // namespace
}  // namespace duskgate
