// The stand-in shell, run as a real process that carries a real engine
// (tools/fakeshell_engine_stub.cpp) as resource 300.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/fakeshell_process.h"
#include "support/self_child.h"
#include "support/temp_dir.h"

namespace {

using Frame = std::vector<std::string>;
using Frames = std::vector<Frame>;
using testsupport::PipedProcess;

// Must stay byte for byte the reply the engine stub gives to "native-ready" while it has failures
// left, since the replies are compared whole.
const std::string kReadyFailed = "無法確認新版登入器已啟動。";

// A line that is not a JSON array of strings fails the test but does not stop it; the caller still
// gets a frame, perhaps an empty one, so it should check before indexing.
Frame parseFrame(const std::string& line) {
  Frame f;
  base::Error err = base::json::decodeInto(line, f);
  EXPECT_FALSE(err) << line << ": " << err.message();
  return f;
}

Frames parseFrames(const std::string& text) {
  Frames out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(parseFrame(text.substr(start, nl - start)));
  // `start` is one past the last newline, so it equals the size just when the last line was ended.
  // Empty text passes with no frames.
  EXPECT_EQ(start, text.size()) << "unterminated last line";
  return out;
}

// Names that begin with a dot are left out, and a folder that cannot be opened gives an empty
// list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// The shell most runs share, built once: the engine stub as resource 300.
const std::string& sharedShell() {
  // Static like the path, because the folder must last as long as runs start the shell in it.
  static testsupport::TempDir dir("dg-shell-bin");
  static const std::string path = [] {
    const std::string p = dir.join("Veyrholm Shell.exe");
    testsupport::makeFakeShell(DG_FAKESHELL_BINARY, p, std::string(DG_ENGINE_STUB_BINARY));
    return p;
  }();
  return path;
}

// One shell run in a fresh folder, by default in the bundled form that names the
// shell, with its script and frames in files.
struct ShellRun {
  // Declared first because the paths below are initialised with dir.join().
  testsupport::TempDir dir{"dg-shell"};
  std::string shell;
  std::string config = dir.join("data/launcher.json");
  std::string base = dir.join("data");
  std::string tmp = dir.join("tmp");
  // Tests put their own settings in front of the defaults and rely on the earlier entry of a name
  // taking effect.
  std::vector<std::string> vars;

  // The shared shell, or one of the run's own with the resources given.
  explicit ShellRun(bool ownShell = false, const std::optional<std::string>& engine = {},
                    const std::optional<std::string>& marker = {}) {
    dir.makeDir("tmp");
    if (ownShell) {
      shell = dir.join("Veyrholm Shell.exe");
      testsupport::makeFakeShell(DG_FAKESHELL_BINARY, shell, engine, marker);
    } else {
      shell = sharedShell();
    }
    // FollowsStandardInputAndExitsAfterLauncherRestarting picks entries 0, 1, 2 and 5 by index, so
    // keep this order. The TMPDIR of the run's own lets a test see what this one shell left
    // behind.
    vars = {"FAKESHELL_FORM=bundled-shell",
            "FAKESHELL_CONFIG=" + config,
            "FAKESHELL_BASE=" + base,
            "FAKESHELL_COMMANDS=" + dir.join("commands.jsonl"),
            "FAKESHELL_FRAMES=" + dir.join("frames.jsonl"),
            "TMPDIR=" + tmp};
    // Writes an empty command file, so a run whose test sets no script still has one to read and
    // sends no commands of its own.
    script({});
  }
  void script(const std::vector<std::string>& lines, const std::string& name = "commands.jsonl") {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    dir.writeFile(name, text);
  }
  // Runs the shell to its end with standard input closed; its exit code.
  int run(const std::vector<std::string>& args = {}) {
    // Commands come from a file, so the input can be closed at once. Output is read to its end
    // before the wait, or a shell with a full pipe would block while the test waits for it.
    // Complaints go to errors.txt.
    PipedProcess p(shell, args, testsupport::environmentWith(vars), dir.join("errors.txt"));
    p.closeInput();
    p.readRest();
    return p.wait();
  }
  // A log that was not written counts as no frames, which is how the refusal tests see that no
  // engine spoke.
  Frames frames(const std::string& name = "frames.jsonl") const {
    return dir.exists(name) ? parseFrames(dir.readFile(name)) : Frames();
  }
  std::string errors() const { return dir.exists("errors.txt") ? dir.readFile("errors.txt") : ""; }
};

Frames ofKind(const Frames& frames, const std::string& kind) {
  Frames out;
  for (const Frame& f : frames)
    if (!f.empty() && f[0] == kind) out.push_back(f);
  return out;
}

TEST(FakeShell, RunsItsCarriedEngineAsItsChild) {
  ShellRun r;
  r.script({
      "# frames go out as written, empty items and all",
      R"(["emit","x","","中文😀","a\tb"])",
      "",
      R"({"await":"result"})",
      R"(["check","extra"])",
      R"({"await":"result"})",
  });
  ASSERT_EQ(r.run(), 0) << r.errors();
  const Frames got = r.frames();
  // Two frames from the engine's start, then the emit's result, the emitted frame and the check's
  // result. The stub sends a result before the frame it was told to emit. This form gives the stub
  // four arguments, not the five that make it ask for a ready check.
  ASSERT_EQ(got.size(), 5u) << r.dir.readFile("frames.jsonl");
  EXPECT_EQ(got[0], (Frame{"started", "--native-bridge-bundled", r.config, r.base, r.shell}));
  // The engine's parent is this very file, which carries exactly the
  // engine's bytes; the engine ran from a private folder.
  const Frame& id = got[1];
  // The kind and six facts; the assertion guards the indexing below.
  ASSERT_EQ(id.size(), 7u);
  EXPECT_EQ(id[1], r.shell);
  EXPECT_EQ(id[2], "true");
  // The shared shell is built without a marker, so the stub finds no resource 304 and reports an
  // empty item.
  EXPECT_EQ(id[3], "");
  // The folder's mode in octal: open to its owner and to nobody else.
  EXPECT_EQ(id[4], "700");
  EXPECT_EQ(id[5].rfind(r.tmp + "/fakeshell-", 0), 0u) << id[5];
  EXPECT_EQ(got[2], (Frame{"result", "emit", ""}));
  EXPECT_EQ(got[3], (Frame{"x", "", "中文😀", "a\tb"}));
  EXPECT_EQ(got[4], (Frame{"result", "check", ""}));
  EXPECT_EQ(r.errors(), "");
  EXPECT_TRUE(entries(r.tmp).empty()) << "the private engine folder stays behind";
}

TEST(FakeShell, BridgeFormBySettings) {
  // The space in the path shows that the stage reaches the engine as one argument.
  const std::string stage = "/opt/Q J/.qj-update210-1";
  struct Case {
    const char* name;
    std::vector<std::string> vars;  // in front of the defaults
    std::vector<std::string> args;  // the shell's own
    // The engine's arguments (with the run's paths put in by want()), or
    // the shell's complaint.
    std::function<Frame(const ShellRun&)> want;
    // When set, this selects the refusal branch and `want` is left empty; calling an empty
    // std::function would throw, so the loop must test this first.
    std::string refusal;
  };
  const Case cases[] = {
      {"bridge",
       {"FAKESHELL_FORM=bridge"},
       {},
       [](const ShellRun& r) {
         return Frame{"--native-bridge", r.config};
       },
       ""},
      {"bundled",
       {"FAKESHELL_FORM=bundled"},
       {},
       [](const ShellRun& r) {
         return Frame{"--native-bridge-bundled", r.config, r.base};
       },
       ""},
      {"bundled naming the shell",
       {},
       {},
       [](const ShellRun& r) {
         return Frame{"--native-bridge-bundled", r.config, r.base, r.shell};
       },
       ""},
      {"bundled naming the shell, acknowledging",
       {},
       {"--native-update-ack242", stage},
       [&](const ShellRun& r) {
         // Flag, config, base, shell and stage make five arguments, the count at which the stub
         // sends "native-ready-check".
         return Frame{"--native-bridge-bundled", r.config, r.base, r.shell, stage};
       },
       ""},
      {"installed",
       {"FAKESHELL_FORM=installed", "FAKESHELL_INSTALLED=/opt/Q J/launcher.exe"},
       {},
       [](const ShellRun&) {
         return Frame{"--native-bridge-installed", "/opt/Q J/launcher.exe"};
       },
       ""},
      {"installed, acknowledging",
       {"FAKESHELL_FORM=installed", "FAKESHELL_INSTALLED=/opt/Q J/launcher.exe"},
       {"--native-update-ack242", stage},
       [&](const ShellRun&) {
         return Frame{"--native-bridge-installed-managed", "/opt/Q J/launcher.exe", stage};
       },
       ""},
      {"arguments by the Windows rules",
       {"FAKESHELL_FORM=args",
        R"(FAKESHELL_ARGS=--native-bridge-bundled "C:\a b\launcher.json" C:\b "")"},
       {},
       [](const ShellRun&) {
         // The quoted path keeps its space and loses its quotes, backslashes not followed by a
         // quote stay as they are, and the final "" comes through as an empty argument.
         return Frame{"--native-bridge-bundled", R"(C:\a b\launcher.json)", R"(C:\b)", ""};
       },
       ""},
      {"arguments, acknowledging",
       {"FAKESHELL_FORM=args", "FAKESHELL_ARGS=--native-bridge-installed-managed /x.exe"},
       {"--native-update-ack242", stage},
       [&](const ShellRun&) {
         return Frame{"--native-bridge-installed-managed", "/x.exe", stage};
       },
       ""},
      {"a form without a stage",
       {"FAKESHELL_FORM=bridge"},
       {"--native-update-ack242", stage},
       {},
       "form bridge carries no stage"},
      {"an unknown form",
       {"FAKESHELL_FORM=Bridge"},
       {},
       {},
       "FAKESHELL_FORM must be bridge, bundled, bundled-shell, installed or args, not \"Bridge\""},
      {"no form", {"FAKESHELL_FORM="}, {}, {}, "FAKESHELL_FORM must be"},
      {"a missing path", {"FAKESHELL_BASE="}, {}, {}, "FAKESHELL_BASE is not set"},
      {"other arguments", {}, {"--native-update-ack242"}, {}, "usage: fakeshell"},
      {"an empty stage",
       {},
       {"--native-update-ack242", ""},
       {},
       "--native-update-ack242 needs a stage folder"},
      {"a bad wait",
       {"FAKESHELL_AWAIT_MS=0"},
       {},
       {},
       "FAKESHELL_AWAIT_MS must be a whole number above 0, not \"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRun r;
    r.vars.insert(r.vars.begin(), c.vars.begin(), c.vars.end());
    const int code = r.run(c.args);
    if (!c.refusal.empty()) {
      // Bad settings end the shell with 2. No frames and an empty temporary folder show that no
      // engine was left behind or heard from.
      EXPECT_EQ(code, 2);
      EXPECT_NE(r.errors().find("fakeshell: " + c.refusal), std::string::npos) << r.errors();
      EXPECT_TRUE(r.frames().empty());
      EXPECT_TRUE(entries(r.tmp).empty());
      continue;
    }
    EXPECT_EQ(code, 0) << r.errors();
    const Frames got = r.frames();
    ASSERT_FALSE(got.empty());
    // Built after the run was set up, because the expected paths lie in that run's own folder. The
    // stub puts "started" in front of its arguments.
    Frame want = c.want(r);
    want.insert(want.begin(), "started");
    EXPECT_EQ(got[0], want);
    // A stage for the native update is acknowledged before the shell ends.
    const Frames acknowledged = {{"result", "native-ready", ""}};
    // The scripts here are empty, so a result can only answer the shell's own "native-ready". The
    // accepted cases with arguments are the ones where the stub sees a stage and asks.
    EXPECT_EQ(ofKind(got, "result"), c.args.empty() ? Frames() : acknowledged);
  }
}

TEST(FakeShell, AnswersReadyChecksAndRetriesFailures) {
  struct Case {
    // How many "native-ready" commands the stub answers with the failure text before it answers
    // with an empty one.
    int failures;
    const char* tries;              // null: the default
    std::vector<std::string> want;  // the replies to "native-ready", in order
  };
  // One failure is followed by a second try that succeeds and ends the retries. Five failures
  // outlast the default of three tries, so three failure replies are logged and no empty one. With
  // the limit set to 1, the first failure is the last try.
  const Case cases[] = {
      {0, nullptr, {""}},
      {1, nullptr, {kReadyFailed, ""}},
      {5, nullptr, {kReadyFailed, kReadyFailed, kReadyFailed}},
      {5, "1", {kReadyFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    ShellRun r;
    r.vars.push_back("STUB_READY_FAILURES=" + std::to_string(c.failures));
    if (c.tries) r.vars.insert(r.vars.begin(), std::string("FAKESHELL_READY_TRIES=") + c.tries);
    // A replaced shell follows its own script and log, not the old shell's.
    r.vars.insert(r.vars.begin(), {"FAKESHELL_ACK_COMMANDS=" + r.dir.join("ack.jsonl"),
                                   "FAKESHELL_ACK_FRAMES=" + r.dir.join("ack-frames.jsonl")});
    // This goes to the ordinary command file, which an acknowledging shell must leave alone; its
    // frame must not turn up in the log.
    r.script({R"(["emit","old shell"])"});
    r.script({R"(["emit","new shell"])", R"({"await":"result"})"}, "ack.jsonl");
    // Exit code 0 is expected even when the tries run out: a failed acknowledgement does not fail
    // the shell. The stage path is just passed on; the test makes no such folder.
    ASSERT_EQ(r.run({"--native-update-ack242", r.dir.join(".qj-update210-x")}), 0) << r.errors();
    EXPECT_FALSE(r.dir.exists("frames.jsonl"));
    const Frames got = r.frames("ack-frames.jsonl");
    Frames replies;
    // The script's own emit also gives a result, so the replies are picked by the command named in
    // item 1.
    for (const Frame& f : ofKind(got, "result"))
      if (f[1] == "native-ready") replies.push_back(f);
    Frames want;
    for (const std::string& reply : c.want) want.push_back({"result", "native-ready", reply});
    EXPECT_EQ(replies, want);
    // The script runs in the cases where the acknowledgement failed too.
    EXPECT_EQ(ofKind(got, "new shell").size(), 1u);
    EXPECT_TRUE(ofKind(got, "old shell").empty());
  }

  // A check is answered whenever it comes, not only when acknowledging.
  ShellRun r;
  // The first result answers the emit. The stub then sends the check, the shell answers it with
  // "native-ready", and the second await waits for that reply, so the script does not end before
  // it arrives.
  r.script({R"(["emit","native-ready-check"])", R"({"await":"result"})", R"({"await":"result"})"});
  ASSERT_EQ(r.run(), 0) << r.errors();
  EXPECT_EQ(ofKind(r.frames(), "result"),
            (Frames{{"result", "emit", ""}, {"result", "native-ready", ""}}));
}

TEST(FakeShell, FollowsStandardInputAndExitsAfterLauncherRestarting) {
  ShellRun r;
  const std::string eofMark = r.dir.join("engine-input-ended");
  // Frames on standard output, commands from standard input; the engine
  // holds on after its input ends, as one waiting for a running game would.
  r.vars = {r.vars[0],           r.vars[1], r.vars[2], r.vars[5], "STUB_EOF_FILE=" + eofMark,
            "STUB_HOLD_MS=30000"};
  PipedProcess p(r.shell, {}, testsupport::environmentWith(r.vars), r.dir.join("errors.txt"));
  ASSERT_TRUE(p.started());
  std::string enginePid;
  // The identity frame gives the engine's process id and is the cue to send the emit. The emit's
  // result passes by, and the hello frame ends the loop, which shows that input and output both
  // work before the restart is tried. The end of output would end the loop as well.
  for (auto line = p.readLine(); line; line = p.readLine()) {
    const Frame f = parseFrame(*line);
    if (f[0] == "identity") enginePid = f.back();
    if (f == Frame{"hello"}) break;
    if (f[0] == "identity")
      p.write(R"(["emit","hello"])"
              "\n");
  }
  ASSERT_FALSE(enginePid.empty());
  p.write(R"(["emit","launcher-restarting"])"
          "\n");
  // Returns when the shell's output is closed. The test has not closed the shell's input, so the
  // shell must end because of the frame it just passed on.
  const Frames rest = parseFrames(p.readRest());
  EXPECT_EQ(p.wait(), 0) << r.errors();
  ASSERT_FALSE(rest.empty());
  // The emit's result comes earlier, so nothing may follow the restart frame itself.
  EXPECT_EQ(rest.back(), Frame{"launcher-restarting"});

  // The shell has gone while its own input is still open and its engine
  // still runs; the engine has seen its input end.
  const int pid = std::stoi(enginePid);
  // Signal 0 is not delivered; it just asks whether the process exists. The engine's hold of 30000
  // ms keeps it there long after the shell should have gone.
  EXPECT_EQ(::kill(pid, 0), 0) << "the shell waited for its engine";
  // The shell's exit and the engine's notice of it are not in step, so the mark is awaited for
  // about 10 s, still within the engine's hold.
  for (int i = 0; i < 1000 && !r.dir.exists("engine-input-ended"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(r.dir.exists("engine-input-ended"));
  ::kill(pid, SIGKILL);
}

TEST(FakeShell, EngineEndTellsTheExitCode) {
  struct Case {
    std::vector<std::string> script;
    int code;
    // The frame the log must end with; empty when the engine ends without sending one, as it does
    // on "exit".
    Frame last;
  };
  // Both scripts still have lines to go when the engine ends. The await for a result that cannot
  // come must give way to the engine's code 1 without a complaint, and in the second case the
  // engine's 7 must come through, not a failure of the shell.
  const Case cases[] = {
      {{R"(["fatal","登入引擎啟動參數不完整或無效。"])", R"({"await":"result"})", R"(["check"])"},
       1,
       {"fatal", "登入引擎啟動參數不完整或無效。"}},
      {{R"(["exit","7"])", R"({"sleep":100000})", R"(["check"])"}, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ShellRun r;
    r.script(c.script);
    EXPECT_EQ(r.run(), c.code);
    EXPECT_EQ(r.errors(), "");
    const Frames got = r.frames();
    ASSERT_FALSE(got.empty());
    if (!c.last.empty()) {
      EXPECT_EQ(got.back(), c.last);
    }
    // The stub handles "fatal" and "exit" before it makes a reply, so a result here would mean
    // that the later "check" had been answered.
    EXPECT_TRUE(ofKind(got, "result").empty());
  }
}

TEST(FakeShell, BadScriptsAndMissingFramesFailTheShell) {
  struct Case {
    std::vector<std::string> script;
    std::string complaint;
  };
  const Case cases[] = {
      {{R"(["check"])", R"(["check")"}, "script line 2: "},
      {{"[]"}, "script line 1: a command needs at least one item"},
      {{R"(["check",1])"}, "script line 1: "},
      {{R"({"await":"state","sleep":5})"}, "script line 1: a directive is"},
      {{R"({"wait":"state"})"}, "script line 1: "},
      {{R"({"sleep":-1})"}, "script line 1: sleep needs"},
      {{R"([")" + std::string(40000, 'x') + R"("])"},
       "script line 1: invalid launcher response length"},
      {{R"({"await":"started"})", R"({"await":"never"})"},
       "script line 2: no \"never\" frame within 200 ms"},
      {{R"({"await":"state","item":2})"}, "script line 1: \"item\" and \"is\" go together"},
      {{R"({"sleep":5,"item":2,"is":"x"})"}, "script line 1: \"item\" and \"is\" go together"},
      {{R"({"await":"started","item":0,"is":"started"})"},
       "script line 1: an await's item is 1 or more"},
      {{R"({"await":"started","item":1,"is":"--nope"})"},
       "script line 1: no \"started\" frame with item 1 \"--nope\" within 200 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.complaint);
    ShellRun r;
    // Short, because two cases wait in vain for their frame; the number also appears in the
    // complaints they expect.
    r.vars.insert(r.vars.begin(), "FAKESHELL_AWAIT_MS=200");
    r.script(c.script);
    EXPECT_EQ(r.run(), 2);
    EXPECT_NE(r.errors().find("fakeshell: " + c.complaint), std::string::npos) << r.errors();
    // The engine still got its input closed and ended.
    ASSERT_FALSE(r.frames().empty());
    EXPECT_EQ(r.frames()[0][0], "started");
    EXPECT_TRUE(entries(r.tmp).empty());
  }
}

// A matching await passes over other frames of its kind, and the next
// await of that kind starts after the frame that met it.
TEST(FakeShell, MatchingAwaitsSkipToTheirFrame) {
  const std::vector<std::string> ticks = {R"(["emit","tick","1"])", R"(["emit","tick","2"])",
                                          R"(["emit","tick","3"])"};
  struct Case {
    std::vector<std::string> awaits;
    int code;
  };
  // Asking for "2" passes over tick 1 and leaves tick 3 for the next await, so the first case
  // succeeds. Asking for "3" uses up the last tick and the second await fails. In the third case
  // the plain await takes tick 1, and a later search for "1" does not go back to it. In the
  // fourth, ticks have items 0 and 1, and a missing item 2 does not count as an empty one.
  const Case cases[] = {
      {{R"({"await":"tick","item":1,"is":"2"})", R"({"await":"tick"})"}, 0},
      {{R"({"await":"tick","item":1,"is":"3"})", R"({"await":"tick"})"}, 2},
      {{R"({"await":"tick"})", R"({"await":"tick","item":1,"is":"1"})"}, 2},
      {{R"({"await":"tick"})", R"({"await":"tick","item":2,"is":""})"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.awaits.back());
    ShellRun r;
    r.vars.insert(r.vars.begin(), "FAKESHELL_AWAIT_MS=300");
    std::vector<std::string> script = ticks;
    script.insert(script.end(), c.awaits.begin(), c.awaits.end());
    r.script(script);
    EXPECT_EQ(r.run(), c.code) << r.errors();
    // The log holds the ticks that an await passed over as well as those that met one.
    EXPECT_EQ(ofKind(r.frames(), "tick").size(), 3u);
    if (c.code != 0) {
      EXPECT_NE(r.errors().find("fakeshell: script line 5: no \"tick\" frame"), std::string::npos)
          << r.errors();
    }
  }
}

TEST(FakeShell, RefusesWithoutAnEngineToRun) {
  struct Case {
    const char* name;
    bool withEngine;
    std::string engineBytes;
    std::string complaint;
  };
  // The cases fail at different points: the resource is absent, is there but empty, or has bytes
  // that the system will not run.
  const Case cases[] = {
      {"no resource 300", false, "", "carries no engine resource 300"},
      {"an empty resource 300", true, "", "engine resource 300 of"},
      {"an engine that cannot run", true, "not a program", "spawn "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    scratch.writeFile("engine", c.engineBytes, 0700);
    // Needs a shell of its own, since the shared one carries a working engine. nullopt leaves
    // resource 300 out, while an empty file puts an empty one in.
    ShellRun r(true, c.withEngine ? std::optional(scratch.join("engine")) : std::nullopt);
    EXPECT_EQ(r.run(), 2);
    EXPECT_NE(r.errors().find(c.complaint), std::string::npos) << r.errors();
    EXPECT_TRUE(r.frames().empty());
    // Holds for the failed spawn too: an engine that was written out but could not run must be
    // cleared away.
    EXPECT_TRUE(entries(r.tmp).empty());
  }
}

TEST(FakeShell, PartnerBuildWritesItsEngineWhereTold) {
  // The marker is carried as resource 304; the stub reads it from its parent's file and reports it
  // in item 3 of its identity.
  ShellRun r(true, std::string(DG_ENGINE_STUB_BINARY), "VHM-KORRIN-0001");
  // An engine left by an earlier shell is replaced, not reused.
  r.dir.writeFile("app/duskgate179", "old engine", 0600);
  const std::string engine = r.dir.join("app/duskgate179");
  r.vars.insert(r.vars.begin(), "FAKESHELL_ENGINE=" + engine);
  ASSERT_EQ(r.run(), 0) << r.errors();
  const Frames got = r.frames();
  // With an empty script the start frames are enough; the assertion guards got[1].
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1][2], "true");
  EXPECT_EQ(got[1][3], "VHM-KORRIN-0001");
  EXPECT_EQ(got[1][5], engine);
  EXPECT_EQ(r.dir.readFile("app/duskgate179"), testsupport::readWholeFile(DG_ENGINE_STUB_BINARY));
  struct stat st {};
  ASSERT_EQ(::stat(engine.c_str(), &st), 0);
  // The old file had mode 0600, so this shows that its permissions were replaced along with its
  // bytes.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The engine is the one visible entry, so no working copy was left beside it.
  EXPECT_EQ(entries(r.dir.join("app")), std::vector<std::string>{"duskgate179"});
}

}  // namespace
