// The launcher program carried by the stand-in shell as its engine, as the
// native shell runs it: started in a bridge form, driven by a command
// script over the frames, ended by the shell closing its input. The realm
// and routes cannot be reached, so the first check ends without a client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "duskgate179/native/bridge_arguments.h"
#include "duskgate179/native/bridge_session.h"
#include "support/bridge_shell.h"
#include "support/fakeshell_process.h"
#include "support/launcher_config_fixture.h"
#include "support/launcher_process.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using Frame = testsupport::BridgeFrame;
using Frames = testsupport::BridgeFrames;
using testsupport::PipedProcess;

Frames parseFrames(const std::string& text) { return testsupport::parseBridgeFrames(text); }
Frames ofKind(const Frames& frames, const std::string& kind) {
  return testsupport::framesOfKind(frames, kind);
}
const std::string& shell() { return testsupport::bridgeShell(); }

// Each test gets its own temporary folder holding all that a run reads and leaves behind:
// configuration, command script, frames and error text. run() fills it and blocks until the shell
// has exited, so frames() and errors() are meant to be called after it.
class BridgeShell : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.makeDir("home");
    dir_.makeDir("xdg");
    dir_.makeDir("tmp");
    dir_.writeFile("cfg/launcher.json",
                   testsupport::launcherConfigText(dir_, "\"Server\":\"https://127.0.0.1:9\""));
  }

  // Runs the shell with the script to its end; its exit code.
  int run(const std::vector<std::string>& script, const std::vector<std::string>& vars) {
    // One script entry becomes one line of the command file, so an entry must not contain a line
    // break itself.
    std::string text;
    for (const std::string& l : script) text += l + "\n";
    dir_.writeFile("commands.jsonl", text);
    std::vector<std::string> env = {"HOME=" + dir_.join("home"),
                                    "XDG_DATA_HOME=" + dir_.join("xdg"),
                                    "TMPDIR=" + dir_.join("tmp"),
                                    "FAKESHELL_COMMANDS=" + dir_.join("commands.jsonl"),
                                    "FAKESHELL_FRAMES=" + dir_.join("frames.jsonl"),
                                    "FAKESHELL_AWAIT_MS=30000"};
    env.insert(env.end(), vars.begin(), vars.end());
    PipedProcess p(shell(), {}, testsupport::environmentWith(env), dir_.join("errors.txt"));
    // Nothing is typed to the shell; its commands come from the file named in FAKESHELL_COMMANDS.
    // Its output is then read to the end before wait(), since a child blocked on a full pipe would
    // never exit.
    p.closeInput();
    p.readRest();
    return p.wait();
  }

  // A shell that wrote no frame file gives an empty list, so the test fails on its own comparison
  // rather than on reading a missing file.
  Frames frames() const {
    return dir_.exists("frames.jsonl") ? parseFrames(dir_.readFile("frames.jsonl")) : Frames();
  }
  std::string errors() const {
    return dir_.exists("errors.txt") ? dir_.readFile("errors.txt") : "";
  }

  testsupport::TempDir dir_;
};

TEST_F(BridgeShell, TheEngineAnswersTheShellAndEndsWithItsInput) {
  // Each command is followed by an await for its result, and the first one waits for a state,
  // which keeps the order of the results predictable.
  const int code = run(
      {
          R"({"await":"state"})",
          R"(["pause"])",
          R"({"await":"result"})",
          R"(["directory","relative"])",
          R"({"await":"result"})",
          R"(["no-such-command","x"])",
          R"({"await":"result"})",
      },
      {"FAKESHELL_FORM=bridge", "FAKESHELL_CONFIG=" + dir_.join("cfg/launcher.json")});
  EXPECT_EQ(code, 0) << errors();
  const Frames got = frames();
  EXPECT_TRUE(ofKind(got, "fatal").empty()) << dir_.readFile("frames.jsonl");
  EXPECT_FALSE(ofKind(got, "realms").empty());
  // The two ASSERTs guard what follows: front() on an empty list and state[13] on a short frame
  // would be undefined.
  ASSERT_FALSE(ofKind(got, "state").empty());
  const Frame state = ofKind(got, "state").front();
  ASSERT_GE(state.size(), 18u);
  EXPECT_EQ(state[7], "true");
  EXPECT_EQ(state[13], dir_.join("game"));
  // The whole list is compared, so a missing, extra or reordered result fails too. The refused
  // commands do not end the session: each gets its answer and the exit code stays 0.
  EXPECT_EQ(ofKind(got, "result"),
            (Frames{{"result", "pause", "目前沒有可暫停的下載或修復。"},
                    {"result", "directory", "請選擇有效的絕對路徑。"},
                    {"result", "no-such-command", std::string(kBridgeUnknownCommand)}}));
}

TEST_F(BridgeShell, ARefusedFormReachesTheShellAsAFatalFrame) {
  // With an empty script no command is involved; the single fatal frame and exit code 1 come from
  // the arguments alone.
  const int code =
      run({}, {"FAKESHELL_FORM=args", "FAKESHELL_ARGS=--native-bridge-bundled " +
                                          dir_.join("cfg/launcher.json") + " relative"});
  EXPECT_EQ(code, 1) << errors();
  EXPECT_EQ(frames(), (Frames{{"fatal", std::string(kBridgeArgumentsInvalid)}}));
}

}  // namespace
}  // namespace duskgate
