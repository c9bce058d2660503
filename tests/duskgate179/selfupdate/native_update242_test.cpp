// The native-shell self-update: its rules, and its helper run in this
// process against real files and real processes. The shells are copies of a
// small stand-in program (update_stub.cpp) carrying an engine as resource 300.
#include "duskgate179/selfupdate/native_update242.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "duskgate179/control/korrin_pair.h"
#include "duskgate179/release/version_maintenance.h"
#include "duskgate179/selfupdate/launcher_package241.h"
#include "duskgate179/selfupdate/self_update210.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/resources.h"
#include "support/crash_table.h"
#include "support/elf_fixture.h"
#include "support/launcher_config_fixture.h"
#include "support/self_child.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"
#include "support/update_fixture.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// The folder's name and place both count: the plan reader refuses a stage with another kind of
// name, and a plan whose target lies in a different folder.
constexpr const char* kStage = "app/.qj-update210-7";
constexpr const char* kCDNHost = "cdn.example.test";
// The section in which a shell carries its engine. Its digest has to equal HelperSHA in the plan.
constexpr const char* kEngineSection = ".rsrc.rcdata.300";

std::string sha(const std::string& bytes) { return base::sha256Hex(bytes); }

// One signer for the process: the built-in key is a build value, and the
// crash child must see the same one.
const testsupport::TestSigner& signer() {
  // Made on first use and shared by the tests of this process. A child process makes a different
  // one, so it cannot rely on this to learn its parent's key.
  static const testsupport::TestSigner s;
  return s;
}

// The built-in key: the signer's, or in a crash child its parent's.
std::string builtinKey() {
  // The policy in the stage was signed by the parent, and only the parent's public key can verify
  // it in the child.
  if (const char* key = std::getenv("DG_TEST_NATIVE_KEY")) return key;
  return base::hexEncode(signer().publicKey());
}

// The default 254 plays the running engine, below the offered 300. Tests pass "300" to act as the
// engine of the new shell. Clearing the edition keeps the partner marker out of the checks.
BuildSettings nativeBuild(std::string sequence = "254") {
  BuildSettings s = testsupport::plainRouteBuild();
  s.korrinEdition.clear();
  s.launcherSequence = std::move(sequence);
  s.builtinControlKey = builtinKey();
  s.managedCDNHost = kCDNHost;
  return s;
}

// Ten seconds leave room for real processes to start and end. Tests that want a wait to run out
// shorten shellExit or acknowledgement; the short lock times keep the test that holds the lock
// quick.
NativeUpdateOptions quickOptions() {
  NativeUpdateOptions o;
  o.shellExit = 10s;
  o.acknowledgement = 10s;
  o.tick = 20ms;
  o.lock = {300ms, 20ms};
  return o;
}

// A shell update as the engine leaves it: app/shell.exe (carrying the old
// engine) running, a stage with the engine copy, the new shell and the plan.
class NativeFixture {
 public:
  // shellEngine: what the running shell carries instead of the helper's
  // engine.
  explicit NativeFixture(const testsupport::TempDir& tmp, const std::string& stage = kStage,
                         std::optional<std::string> shellEngine = std::nullopt)
      : tmp_(tmp), stage_(stage) {
    // The steps depend on one another: the shell file must exist before a process runs it, the
    // update needs the new shell's digest, and the plan needs the process id, the start time and
    // the signed update.
    tmp.makeDir("app");
    tmp.makeDir(stage_);
    // The stage name is part of the text, so a second fixture in the same folder gets a different
    // engine and therefore an old shell with a different digest.
    engine_ = "old engine " + stage_;
    // The engine given as an argument changes only what the shell carries. The helper file and the
    // plan keep engine_, which produces a mismatch between shell and helper.
    oldShell_ =
        testsupport::writeProgramWithSections(testsupport::updateStubBinary(), target(),
                                              {{kEngineSection, shellEngine.value_or(engine_)}});
    newShell_ = testsupport::writeProgramWithSections(
        testsupport::updateStubBinary(), path("candidate.exe"), {{kEngineSection, "new engine"}});
    tmp.writeFile(stage_ + "/QJ-Update210.exe", engine_, 0700);
    update_.Version = "3.0.0";
    update_.Sequence = 300;
    update_.URL = std::string("https://") + kCDNHost + "/launchers/shell-300.exe";
    update_.SHA256 = sha(newShell_);
    update_.Size = int64_t(newShell_.size());
    // A real process runs from the target path until its release file appears.
    shell_ = std::make_unique<testsupport::StandInProcess>(
        target(), std::vector<std::string>{},
        std::vector<std::string>{"STUB_RELEASE=" + shellRelease()});
    // The start time goes with the process id because the system may give the same id to a later
    // process.
    plan_ = {uint32_t(shell_->pid()), shell_->startTicks(),      target(),
             sha(oldShell_),          base::json::Raw{policy()}, sha(engine_)};
    writePlan();
  }

  // Signs update_ as it is now, on every call. A plan already written keeps the policy it was
  // given.
  std::string policy() const { return testsupport::signedUpdatePolicy(signer(), update_); }
  void writePlan() { tmp_.writeFile(stage_ + "/plan.json", base::json::encode(plan_)); }
  void writePlanText(const std::string& text) { tmp_.writeFile(stage_ + "/plan.json", text); }
  // Needed after a change to update_; without it the plan would still carry the policy for the
  // former values.
  void resign() {
    plan_.Policy.bytes = policy();
    writePlan();
  }

  std::string target() const { return tmp_.join("app/shell.exe"); }
  std::string stage() const { return tmp_.join(stage_); }
  std::string path(const std::string& name) const { return tmp_.join(stage_ + "/" + name); }
  bool has(const std::string& name) const { return tmp_.exists(stage_ + "/" + name); }
  std::string read(const std::string& name) const { return tmp_.readFile(stage_ + "/" + name); }
  // The helper's sign that its checks have passed. Refusal tests rely on its absence.
  bool ready() const { return has("ready"); }
  // What the engine does once it sees `ready`.
  void commit() const { tmp_.writeFile(stage_ + "/commit", sha(oldShell_)); }
  // One file for each stage, so releasing the shell of one fixture leaves that of another running
  // in the same folder.
  std::string shellRelease() const { return tmp_.join("release-" + updateNameOf(stage_)); }
  // The folder part is taken off because writeFile expects a path relative to the temporary
  // folder.
  void releaseShell() const { tmp_.writeFile(updateNameOf(shellRelease()), ""); }
  std::string targetDigest() const { return sha(tmp_.readFile("app/shell.exe")); }
  std::string failedMarker() const { return tmp_.readFile("app/shell.exe.update-failed"); }

  // The configuration of the engine that offers this update. It reflects later changes to update_,
  // as the policy is signed anew here.
  launcherConfig config() const {
    launcherConfig cfg;
    cfg.ControlKey = base::hexEncode(signer().publicKey());
    cfg.controlPolicy210 = policy();
    cfg.controlUpdate210 = std::make_shared<const launchercontrol210::Update>(update_);
    cfg.desktopLauncher = target();
    return cfg;
  }

  // The helper blocks until it is answered or gives up, so it runs on a thread of its own. Its
  // path and options are copied into that thread.
  std::future<base::Error> startHelper(const NativeUpdateOptions& o,
                                       const std::string& helperName = "QJ-Update210.exe") const {
    std::string helper = path(helperName);
    return std::async(std::launch::async, [helper, o] {
      return applyNativeSelfUpdateAt242(base::Context::background(), helper, o);
    });
  }
  // Runs the helper; once `ready` appears the engine commits (when asked)
  // and the shell ends (when asked).
  base::Error run(const NativeUpdateOptions& o, bool commit = true, bool shellEnds = true) const {
    // Plays the engine and the user while the helper works. It looks for `ready` every 10 ms and
    // answers once. The commit is written before the shell is released, because a shell that ends
    // without a commit makes the helper stop without replacing anything.
    auto done = startHelper(o);
    bool answered = false;
    while (done.wait_for(10ms) != std::future_status::ready) {
      if (!answered && ready()) {
        if (commit) this->commit();
        if (shellEnds) releaseShell();
        answered = true;
      }
    }
    return done.get();
  }

  const std::string& oldShell() const { return oldShell_; }
  const std::string& newShell() const { return newShell_; }
  const std::string& engine() const { return engine_; }
  nativeUpdatePlan242& plan() { return plan_; }
  launchercontrol210::Update& update() { return update_; }
  testsupport::StandInProcess& shell() { return *shell_; }

 private:
  const testsupport::TempDir& tmp_;
  std::string stage_;
  std::string engine_, oldShell_, newShell_;
  launchercontrol210::Update update_;
  nativeUpdatePlan242 plan_;
  std::unique_ptr<testsupport::StandInProcess> shell_;
};

class NativeUpdateTest : public ::testing::Test {
 protected:
  // tmp_ is declared before the environment overrides because release_ needs its path. Shells that
  // the helper starts inherit both variables: they acknowledge by default and stay until the
  // release file appears.
  NativeUpdateTest()
      : settings_(nativeBuild()),
        release_("STUB_RELEASE", tmp_.join("release")),
        ack_("STUB_ACK", "write") {}
  // Lets any shell that the helper started end. The body runs before the members are destroyed, so
  // the folder still exists.
  ~NativeUpdateTest() override { tmp_.writeFile("release", ""); }

  testsupport::TempDir tmp_{"dg-nativeupdate"};
  ScopedBuildSettings settings_;
  testsupport::ScopedEnv release_, ack_;
};

// ---- rules ----------------------------------------------------------------------

TEST_F(NativeUpdateTest, OnlyTheBuiltInKeyDrivesIt) {
  // The configured key may differ from the built-in one in letter case only, and the result is the
  // raw 32 bytes. Dropping two hex digits leaves 31 bytes, which are refused even though both
  // sides agree.
  const std::string key = base::hexEncode(signer().publicKey());
  std::string upper = key;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string builtin, configured;
    bool ok;
  };
  const Case cases[] = {
      {"same key", key, key, true},
      {"same key in other letter case", key, upper, true},
      {"another configured key", key, std::string(64, 'a'), false},
      {"no built-in key", "", "", false},
      {"built-in key not 32 bytes", key.substr(2), key.substr(2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSettings s = nativeBuild();
    s.builtinControlKey = c.builtin;
    ScopedBuildSettings scoped(s);
    auto got = nativeUpdateKey242(c.configured);
    EXPECT_EQ(bool(got), c.ok);
    if (got) {
      EXPECT_EQ(*got, signer().publicKey());
    } else {
      EXPECT_TRUE(base::is(got.error(), errNativeKey));
    }
  }
}

TEST_F(NativeUpdateTest, TheTargetIsALocalExecutablePath) {
  // Only the folder is made. The accepted path `real/Shell.EXE` names no existing file, so the
  // check concerns the form of the path and links within it, not the file's presence.
  tmp_.makeDir("real");
  ASSERT_EQ(::symlink(tmp_.join("real").c_str(), tmp_.join("link").c_str()), 0);
  struct Case {
    std::string path;
    base::Error want;
  };
  const Case cases[] = {
      {tmp_.join("real/Shell.EXE"), {}},
      {"real/shell.exe", errNativeTarget},
      {"\\\\server\\share\\shell.exe", errNativeTarget},
      {tmp_.join("real/shell.bin"), errNativeTarget},
      {tmp_.join("link/shell.exe"), ErrUpdatePathLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The extension may be in any letter case. A link in the parent folder has its own error,
    // apart from the one for a path of the wrong form.
    base::Error err = secureNativeUpdateTarget242(c.path);
    EXPECT_TRUE(c.want ? base::is(err, c.want) : !err) << err.message();
  }
}

TEST_F(NativeUpdateTest, AFailedUpdateIsRememberedExactly) {
  NativeFixture f(tmp_);
  const std::string marker = "app/shell.exe.update-failed";
  // Sequence, space, digest and line end, compared byte for byte. A marker without the line end
  // does not count, and the update would be tried again.
  const std::string exact = "300 " + f.update().SHA256 + "\n";
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool failed;
  };
  const Case cases[] = {
      {"this update", exact, true},
      {"no marker", std::nullopt, false},
      {"no line end", exact.substr(0, exact.size() - 1), false},
      {"another sequence", "301 " + f.update().SHA256 + "\n", false},
      {"another digest", "300 " + std::string(64, 'e') + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(tmp_.join(marker).c_str());
    if (c.content) tmp_.writeFile(marker, *c.content);
    EXPECT_EQ(nativeUpdateFailed242(f.config()), c.failed);
  }
  // The text that is written must be the very text that is recognised, or a failed update would
  // not be remembered.
  EXPECT_EQ(nativeUpdateFailedText242(f.update()), exact);
}

// The digest of the embedded engine decides, and there must be one such section: two are refused
// even when both hold the right bytes. The partner edition asks for its marker in addition to a
// matching engine.
TEST_F(NativeUpdateTest, TheShellMustCarryExactlyThisEngine) {
  const std::string engine = "the engine's bytes";
  const std::string tag = nativeBuild().korrinMarkerTag;
  struct Case {
    const char* name;
    std::string file;
    bool partner;
    std::function<bool(const base::Error&)> expected;
  };
  // Turns an expected error into a predicate that keeps its own copy, so rows for success and
  // failure fit in one table.
  auto is = [](const base::Error& want) {
    return [want](const base::Error& err) { return base::is(err, want); };
  };
  auto ok = [](const base::Error& err) { return !err; };
  const Case cases[] = {
      {"this engine", testsupport::makeElf({{kEngineSection, engine}}).bytes, false, ok},
      {"no engine", testsupport::makeElf({{".text", engine}}).bytes, false, is(errEngineMissing)},
      {"an empty engine", testsupport::makeElf({{kEngineSection, ""}}).bytes, false,
       is(errEngineSize)},
      {"another engine", testsupport::makeElf({{kEngineSection, engine + "!"}}).bytes, false,
       is(errEngineMismatch)},
      {"the engine twice",
       testsupport::makeElf({{kEngineSection, engine}, {kEngineSection, engine}}).bytes, false,
       is(errEngineLoad)},
      {"no ELF file", "MZ not for this system", false, is(platform::ErrNotElf64)},
      {"partner shell with its marker",
       testsupport::makeElf({{kEngineSection, engine}, {".rsrc.rcdata.304", tag}}).bytes, true, ok},
      {"partner shell without its marker", testsupport::makeElf({{kEngineSection, engine}}).bytes,
       true, is(errKorrinMismatch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSettings s = nativeBuild();
    if (c.partner) s.korrinEdition = "1";
    ScopedBuildSettings scoped(s);
    tmp_.writeFile("shell.exe", c.file, 0700);
    base::Error err = verifyNativeShellEngine242(tmp_.join("shell.exe"), sha(engine));
    EXPECT_TRUE(c.expected(err)) << err.message();
  }
}

// Each row starts from a valid stage and, where it changes anything, rewrites the plan or the
// policy in it. The first row shows that the untouched plan is accepted.
TEST_F(NativeUpdateTest, ThePlanIsReadStrictly) {
  struct Case {
    const char* name;
    std::function<void(NativeFixture&)> change;
    std::function<bool(const base::Error&)> expected;
    // One row points the reader at the app folder instead; the others keep the real stage.
    std::string stage = kStage;
  };
  auto is = [](const base::Error& want) {
    return [want](const base::Error& err) { return base::is(err, want); };
  };
  const Case cases[] = {
      {"as written", [](NativeFixture&) {}, [](const base::Error& err) { return !err; }},
      {"stage not so named", [](NativeFixture&) {}, is(errNativeStage), "app"},
      {"no parent id",
       [](NativeFixture& f) {
         f.plan().ParentPID = 0;
         f.writePlan();
       },
       is(errNativePlan)},
      {"upper-case digest",
       [](NativeFixture& f) {
         // The same digest value in capitals is refused, so comparisons elsewhere can rely on one
         // spelling.
         f.plan().HelperSHA = base::simpleUpper(f.plan().HelperSHA);
         f.writePlan();
       },
       is(errNativePlan)},
      {"data after the plan",
       [](NativeFixture& f) { f.writePlanText(base::json::encode(f.plan()) + "[]"); },
       is(errNativePlan)},
      {"plan over 69,632 bytes",
       [](NativeFixture& f) {
         // Spaces after a JSON value are legal, so it is the length alone that makes this plan
         // unacceptable.
         f.writePlanText(base::json::encode(f.plan()) + std::string(kStagePlanMaxBytes, ' '));
       },
       is(errNativePlan)},
      {"target in another folder",
       [](NativeFixture& f) {
         f.plan().Target = "/tmp/shell.exe";
         f.writePlan();
       },
       is(errNativePlan)},
      {"a key the plan does not define",
       [](NativeFixture& f) {
         // The closing brace is cut off, one more key is added and the brace is put back. The text
         // is valid JSON and fails only for the unknown key.
         std::string text = base::json::encode(f.plan());
         f.writePlanText(text.substr(0, text.size() - 1) + ",\"Extra\":1}");
       },
       [](const base::Error& err) {
         return err.message().find("unknown field") != std::string::npos;
       }},
      {"an update off the managed CDN",
       [](NativeFixture& f) {
         f.update().URL = "https://elsewhere.example/launchers/shell-300.exe";
         // Signed again so that the signature is good and the host is the one reason for refusal.
         f.resign();
       },
       is(errNativePolicy)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp{"dg-nativeupdate"};
    NativeFixture f(tmp);
    c.change(f);
    auto got = readNativeUpdatePlan242(tmp.join(c.stage), signer().publicKey());
    EXPECT_TRUE(c.expected(got ? base::Error() : got.error()))
        << (got ? "no error" : got.error().message());
    // Ends this row's shell, which no helper run does here.
    tmp.writeFile(updateNameOf(f.shellRelease()), "");
  }
}

// ---- helper ---------------------------------------------------------------------

TEST_F(NativeUpdateTest, TheShellIsReplacedOnceTheEngineCommits) {
  // The whole course in order: the helper writes `ready`, the engine commits, the shell ends, the
  // candidate takes its place while the old file becomes previous.exe, and the new shell writes
  // its digest to `healthy`. The run returns without error after that.
  NativeFixture f(tmp_);
  base::Error err = f.run(quickOptions());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(f.targetDigest(), sha(f.newShell()));
  EXPECT_EQ(sha(f.read("previous.exe")), sha(f.oldShell()));
  EXPECT_FALSE(f.has("candidate.exe"));
  EXPECT_EQ(f.read("healthy"), sha(f.newShell()));
  EXPECT_FALSE(tmp_.exists("app/shell.exe.update-failed"));
}

// A replacement needs both the commit and the end of the shell. Without a commit the helper leaves
// quietly, whereas a commit followed by a shell that stays is reported as an error.
TEST_F(NativeUpdateTest, WithoutTheEnginesGoAheadNothingIsReplaced) {
  struct Case {
    const char* name;
    bool commit, shellEnds;
    base::Error want;
  };
  const Case cases[] = {
      {"no commit, the shell ends", false, true, {}},
      {"no commit, the shell stays", false, false, {}},
      {"commit, the shell stays", true, false, errParentStillRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp{"dg-nativeupdate"};
    NativeFixture f(tmp);
    NativeUpdateOptions o = quickOptions();
    // Short, so that the rows in which the shell stays do not take long.
    o.shellExit = 300ms;
    base::Error err = f.run(o, c.commit, c.shellEnds);
    EXPECT_TRUE(c.want ? base::is(err, c.want) : !err) << err.message();
    EXPECT_EQ(f.targetDigest(), sha(f.oldShell()));
    EXPECT_EQ(sha(f.read("candidate.exe")), sha(f.newShell()));
    EXPECT_FALSE(f.has("previous.exe"));
    // Needed where the shell was left running; for the row that released it already, this writes
    // the same file again.
    f.releaseShell();
  }
}

// Once `ready` exists the engine commits and the shell ends, so a refusal after that point would
// leave the user without a running launcher. Every row therefore expects no `ready` and an
// unchanged shell.
TEST_F(NativeUpdateTest, TheHelperRefusesBeforeItWritesReady) {
  struct Case {
    const char* name;
    std::function<void(NativeFixture&, const testsupport::TempDir&)> change;
    base::Error want;
    std::string helperName = "QJ-Update210.exe";
  };
  const Case cases[] = {
      {"started under another name",
       [](NativeFixture& f, const testsupport::TempDir& tmp) {
         // The content is right and only the file name differs, so the helper must look at the
         // name it was started under.
         tmp.writeFile(std::string(kStage) + "/helper.exe", f.engine(), 0700);
       },
       errNativeHelperEntry, "helper.exe"},
      {"sequence not above the build's",
       [](NativeFixture& f, const testsupport::TempDir&) {
         // Equal to the build's own sequence, which does not count as above it.
         f.update().Sequence = 254;
         f.resign();
       },
       errNativeVersion},
      {"offered file is the running shell",
       [](NativeFixture& f, const testsupport::TempDir&) {
         // The new shell would be the file that is already in place.
         f.update().SHA256 = f.plan().OldSHA;
         f.resign();
       },
       errNativeVersion},
      {"helper is no copy of the engine",
       [](NativeFixture&, const testsupport::TempDir& tmp) {
         // HelperSHA in the plan still describes the former content, so the helper does not match
         // its own plan.
         tmp.writeFile(std::string(kStage) + "/QJ-Update210.exe", "another engine", 0700);
       },
       errNativeHelperIdentity},
      {"shell started at another time",
       [](NativeFixture& f, const testsupport::TempDir&) {
         // The process id is right and the start time is off by one, as it could be if the id had
         // passed to another process.
         f.plan().ParentCreated += 1;
         f.writePlan();
       },
       errNativeShellIdentity},
      {"shell carries another engine",
       [](NativeFixture& f, const testsupport::TempDir&) {
         // Here the plan changes and the files do not. The helper's own digest is compared before
         // the shell's engine, so the error speaks of the helper.
         f.plan().HelperSHA = sha("another engine");
         f.writePlan();
       },
       errNativeHelperIdentity},
      {"candidate is not the signed file",
       [](NativeFixture& f, const testsupport::TempDir& tmp) {
         // The old and new shells carry engines of different length, so the size check already
         // catches the swap.
         tmp.writeFile(std::string(kStage) + "/candidate.exe", f.oldShell(), 0700);
       },
       ErrSiblingSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp{"dg-nativeupdate"};
    NativeFixture f(tmp);
    c.change(f, tmp);
    // Nobody commits or releases the shell here, so the helper has to end by itself.
    base::Error err = f.startHelper(quickOptions(), c.helperName).get();
    EXPECT_TRUE(base::is(err, c.want)) << err.message();
    EXPECT_FALSE(f.ready());
    EXPECT_EQ(f.targetDigest(), sha(f.oldShell()));
    f.releaseShell();
  }
}

// The engine check stands on its own: a shell whose resource 300 is not the
// helper's engine is refused even with a valid plan and candidate.
TEST_F(NativeUpdateTest, AShellWithAnotherEngineIsNotReplaced) {
  // Helper file, plan and candidate agree with one another, and the shell's section 300 alone is
  // different. That is why the error names the engine and not the helper.
  NativeFixture f(tmp_, kStage, "someone else's engine");
  base::Error err = f.run(quickOptions());
  EXPECT_TRUE(base::is(err, errEngineMismatch)) << err.message();
  EXPECT_FALSE(f.ready());
  EXPECT_EQ(f.targetDigest(), sha(f.oldShell()));
  EXPECT_TRUE(f.has("candidate.exe"));
}

// The new shell neither acknowledges nor exits. When the time is up the helper moves it to
// failed.exe, puts previous.exe back, writes the marker, starts the old shell again and returns
// without error.
TEST_F(NativeUpdateTest, AMissingAcknowledgementBringsTheOldShellBack) {
  // Replaces the fixture's "write" until the end of this test, and is inherited by the shell that
  // the helper starts.
  testsupport::ScopedEnv ack("STUB_ACK", "hang");
  NativeFixture f(tmp_);
  NativeUpdateOptions o = quickOptions();
  o.acknowledgement = 400ms;
  base::Error err = f.run(o);
  EXPECT_FALSE(err) << "the restored shell ends the helper quietly: " << err.message();
  EXPECT_EQ(f.targetDigest(), sha(f.oldShell()));
  EXPECT_EQ(sha(f.read("failed.exe")), sha(f.newShell()));
  EXPECT_FALSE(f.has("previous.exe"));
  EXPECT_EQ(f.failedMarker(), "300 " + f.update().SHA256 + "\n");
  // Polled, because the restored shell may need a moment before it shows up as running.
  EXPECT_TRUE(eventually([&] { return testsupport::runningFrom(f.target()); }))
      << "the old shell runs again";

  // The same update is not tried again.
  EXPECT_TRUE(nativeUpdateFailed242(f.config()));
  // The configuration names the same sequence and digest as the marker, so preparing is refused
  // before the null argument could matter.
  base::Error again = prepareNativeSelfUpdate242(base::Context::background(), nullptr, {},
                                                 f.config(), quickOptions());
  EXPECT_TRUE(base::is(again, errNativeFailedBefore)) << again.message();
}

// Only the restart step runs here. An early exit is reported with its status, 3 in this case,
// while a shell that stays silent gives the time-out error.
TEST_F(NativeUpdateTest, TheRestartedShellAcknowledgesExitsOrRunsOutOfTime) {
  struct Case {
    const char* ack;
    std::string error;
  };
  const Case cases[] = {
      {"write", ""},
      {"exit", "新版登入器未完成啟動確認：exit status 3"},
      {"hang", errNativeAckTimeout.message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ack);
    testsupport::ScopedEnv ack("STUB_ACK", c.ack);
    testsupport::TempDir tmp{"dg-nativeupdate"};
    NativeFixture f(tmp);
    // The old shell plays no part in this step and is let go at once.
    f.releaseShell();
    NativeUpdateOptions o = quickOptions();
    o.acknowledgement = 400ms;
    // The new shell is started from where the candidate lies.
    base::Error err = restartUpdatedNativeShell242(
        base::Context::background(), f.path("candidate.exe"), f.stage(), sha(f.newShell()), o);
    EXPECT_EQ(err.message(), c.error);
  }
}

// The two failures leave different states and so different texts. With no previous.exe nothing is
// moved and the message names the place of the backup. If only the marker fails, the old shell is
// back and the user is asked to open it again.
TEST_F(NativeUpdateTest, ARestoreThatFailsSaysWhatWasLeft) {
  NativeFixture f(tmp_);
  f.releaseShell();
  const std::string previous = f.path("previous.exe");
  base::Error missing = restoreNativeUpdateFiles242(f.target(), f.stage(), f.update());
  EXPECT_EQ(missing.message().rfind("舊登入器備份在 " + previous + "：", 0), 0u)
      << missing.message();
  EXPECT_EQ(f.targetDigest(), sha(f.oldShell()));

  // Restored, but the marker cannot be written where a folder stands.
  tmp_.writeFile(std::string(kStage) + "/previous.exe", f.oldShell(), 0700);
  tmp_.makeDir("app/shell.exe.update-failed");
  base::Error marker = restoreNativeUpdateFiles242(f.target(), f.stage(), f.update());
  EXPECT_EQ(marker.message().rfind("已恢復舊登入器，請重新開啟：", 0), 0u) << marker.message();
  EXPECT_EQ(f.targetDigest(), sha(f.oldShell()));
  // No swap took place before this call, so the file that was moved aside as failed.exe is itself
  // a copy of the old shell.
  EXPECT_EQ(sha(f.read("failed.exe")), sha(f.oldShell()));
}

TEST_F(NativeUpdateTest, TheLockOfTheExecutableUpdateIsShared) {
  NativeFixture f(tmp_);
  // The lock file lies beside the shell, outside any stage, so two updates of one folder meet at
  // it. The result is kept in a variable until the helper has returned.
  auto held =
      lockControl210(base::Context::background(), tmp_.join("app/.launcher-update210.lock"));
  ASSERT_TRUE(held);
  base::Error err = f.run(quickOptions());
  EXPECT_TRUE(base::is(err, ErrLauncherUpdating)) << err.message();
  EXPECT_FALSE(f.ready());
}

TEST_F(NativeUpdateTest, TheNewShellsEngineAcknowledgesItsOwnRelease) {
  NativeFixture f(tmp_);
  // As the swap leaves it: the new shell in place.
  tmp_.writeFile("app/shell.exe.tmp", f.newShell(), 0700);
  // A rename puts the new file under the name while the running shell goes on using the old one.
  // Linux refuses to write into an executable that is being run.
  ASSERT_EQ(std::rename(tmp_.join("app/shell.exe.tmp").c_str(), f.target().c_str()), 0);
  const std::string key = base::hexEncode(signer().publicKey());
  {
    // Acts as the engine inside the new shell, whose sequence equals the one in the signed update.
    // The override ends with the block, and 254 is in force again for the check after it.
    ScopedBuildSettings newBuild(nativeBuild("300"));
    // Verification hands back a function, and calling that function writes `healthy`. The two
    // steps are apart so that an engine can verify early and acknowledge later.
    auto writer = verifyNativeUpdateAcknowledgment242(f.target(), f.stage(), key);
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_FALSE((*writer)());
    EXPECT_EQ(f.read("healthy"), sha(f.newShell()));

    // The stage and key are good, but the path is not the target in the plan.
    auto otherShell =
        verifyNativeUpdateAcknowledgment242(tmp_.join("app/other.exe"), f.stage(), key);
    EXPECT_TRUE(!otherShell && base::is(otherShell.error(), errNativeAck));
  }
  // An engine of another release does not acknowledge, and one of exactly
  // the offered release does not prepare it.
  auto old = verifyNativeUpdateAcknowledgment242(f.target(), f.stage(), key);
  EXPECT_TRUE(!old && base::is(old.error(), errNativeAck));
  ScopedBuildSettings sameBuild(nativeBuild("300"));
  base::Error err =
      prepareNativeSelfUpdate242(base::Context::background(), nullptr, {}, f.config(), {});
  EXPECT_TRUE(base::is(err, errNativeVersionMismatch)) << err.message();
}

// ---- crash table ------------------------------------------------------------------------

std::vector<std::string> stepsOf(const char* ack) {
  // A full run that is not stopped, made only to learn the steps. The list depends on the mode:
  // with "exit" the new shell fails and the helper goes through the restore as well.
  testsupport::TempDir tmp{"dg-nativeupdate-crash"};
  testsupport::ScopedEnv release("STUB_RELEASE", tmp.join("release"));
  testsupport::ScopedEnv mode("STUB_ACK", ack);
  NativeFixture f(tmp);
  std::vector<std::string> steps;
  NativeUpdateOptions o = quickOptions();
  o.acknowledgement = 2s;
  // The position of a name in this list is later used as the number of the step to stop at, so
  // nothing may be filtered out.
  o.step = [&](int, std::string_view s) { steps.emplace_back(s); };
  base::Error err = f.run(o);
  // Acknowledged or restored, the helper ends quietly.
  EXPECT_FALSE(err) << err.message();
  // Ends the shells that the helper started before their folder is removed.
  tmp.writeFile("release", "");
  return steps;
}

// For both endings, acknowledged and restored, a full run lists the steps; then the helper is
// stopped once before each of them in a new folder. What is left must be one shell that runs, and
// a later update must be able to succeed.
TEST_F(NativeUpdateTest, AStopAtAnyStepLeavesOneWorkingShell) {
  for (const char* ack : {"write", "exit"}) {
    const std::vector<std::string> steps = stepsOf(ack);
    std::string list;
    for (const std::string& step : steps) list += (list.empty() ? "" : ", ") + step;
    RecordProperty(std::string("steps-") + ack, list);
    // Without a lower bound, a hook that is never called would leave an empty list and the test
    // would pass without checking anything.
    ASSERT_GE(steps.size(), 4u) << ack;
    for (size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE(std::string(ack) + ": stopped before " + steps[k]);
      testsupport::TempDir tmp{"dg-nativeupdate-crash"};
      testsupport::ScopedEnv release("STUB_RELEASE", tmp.join("release"));
      NativeFixture f(tmp);
      // The helper may be stopped before it writes `ready`. Without this flag the engine thread
      // would then wait forever.
      std::atomic<bool> stop{false};
      std::thread engine([&] {
        while (!stop && !f.ready()) std::this_thread::sleep_for(10ms);
        // No `ready` means no commit and no release, just as the real engine would go on running.
        if (!f.ready()) return;
        f.commit();
        f.releaseShell();
      });
      // A stop ends the whole process, so the helper runs in a child. The child receives the step
      // number, the folder, the acknowledgement mode and the key that verifies the policy.
      const int code = testsupport::runSelfTest(
          "NativeUpdateCrashChild.DISABLED_Helper",
          {"DG_CRASH_AT=" + std::to_string(k), "DG_CRASH_ROOT=" + tmp.path(),
           "DG_CRASH_MIRROR=", "DG_CRASH_CA=/dev/null", std::string("STUB_ACK=") + ack,
           "DG_TEST_NATIVE_KEY=" + builtinKey()});
      stop = true;
      engine.join();
      // Any other code means that the child did not stop at the chosen step, and the checks below
      // would say nothing about it.
      EXPECT_EQ(code, testsupport::kCrashedExit);
      // After an early stop nobody has released the old shell. It must be gone before a second
      // fixture writes a new file at the same path.
      f.releaseShell();
      f.shell().wait();

      // One working shell in place, the other kept in the stage, and a
      // failed-update marker only beside a restored shell.
      const std::string target = tmp.readFile("app/shell.exe");
      // Two outcomes are allowed: the new shell in place with the old one kept as previous.exe, or
      // the old shell in place with the new one still in the stage.
      if (target == f.newShell()) {
        EXPECT_EQ(sha(f.read("previous.exe")), sha(f.oldShell()));
        EXPECT_FALSE(tmp.exists("app/shell.exe.update-failed"));
      } else {
        ASSERT_EQ(sha(target), sha(f.oldShell()));
        // The new shell is candidate.exe if it was never swapped in, and failed.exe if it was
        // swapped in and taken out again.
        EXPECT_EQ(sha(f.has("candidate.exe") ? f.read("candidate.exe") : f.read("failed.exe")),
                  sha(f.newShell()));
      }
      // Starts the file that is now in place, since matching bytes alone do not show that it can
      // be run.
      testsupport::StandInProcess ping(f.target(), {"--ping"});
      EXPECT_EQ(ping.wait(), 0) << "the shell in place runs";
      if (tmp.exists("app/shell.exe.update-failed")) {
        EXPECT_EQ(f.failedMarker(), nativeUpdateFailedText242(f.update()));
      }

      // The next start tries again unless the marker says this update failed.
      if (target == f.oldShell() && !nativeUpdateFailed242(f.config())) {
        // In the "exit" round the retry would fail as well without this override.
        testsupport::ScopedEnv writeAck("STUB_ACK", "write");
        // A second stage in the same folder, with the remains of the stopped update still beside
        // it; they must not hinder the new one.
        NativeFixture next(tmp, "app/.qj-update210-8");
        base::Error err = next.run(quickOptions());
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(next.targetDigest(), sha(next.newShell()));
        next.releaseShell();
      }
      EXPECT_FALSE(removeUpdateStage213(f.stage())) << "only stage files are left";
      tmp.writeFile("release", "");
    }
  }
}

// GoogleTest skips names that begin with DISABLED_, so a normal run leaves this out. The crash
// test starts it by its full name in a child process.
TEST(NativeUpdateCrashChild, DISABLED_Helper) {
  auto args = testsupport::crashChildArgs();
  // Without the variables set by the parent there is no folder to work on.
  if (!args) GTEST_SKIP() << "run by AStopAtAnyStepLeavesOneWorkingShell";
  ScopedBuildSettings settings(nativeBuild());
  NativeUpdateOptions o = quickOptions();
  // The same time as in stepsOf, so that the child passes through the same steps in the same
  // order.
  o.acknowledgement = 2s;
  o.step = testsupport::crashStepHook;
  base::Error err = applyNativeSelfUpdateAt242(base::Context::background(),
                                               args->root + "/" + kStage + "/QJ-Update210.exe", o);
  // Reached only when the helper returned without being stopped at a step.
  testsupport::endCrashChild("helper", err);
}

}  // namespace
}  // namespace duskgate
