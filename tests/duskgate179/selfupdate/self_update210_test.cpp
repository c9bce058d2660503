// The executable self-update's helper, run in this process against real
// files and real processes: the old launcher (the parent) and the new one are
// copies of a small stand-in program (update_stub.cpp).
#include "duskgate179/selfupdate/self_update210.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "duskgate179/release/version_maintenance.h"
#include "duskgate179/selfupdate/process_guard210.h"
#include "duskgate179/selfupdate/update_ack210.h"
#include "duskgate179/selfupdate/update_files210.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/process_list.h"
#include "support/crash_table.h"
#include "support/launcher_config_fixture.h"
#include "support/self_child.h"
#include "support/temp_dir.h"
#include "support/test_signer.h"
#include "support/update_fixture.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// Files are compared by digest, which keeps a failure's report readable.
std::string sha(const std::string& bytes) { return base::sha256Hex(bytes); }

// Relative to a test's temp root. The stage lies beside launcher.exe in app/, because a plan whose
// target is in another folder than the stage's parent is refused. Cases that need a badly placed
// or badly named stage use their own path instead.
constexpr const char* kStage = "app/.qj-update210-1";

// The helper runs as build 254 and the fixture signs release 300, so the update counts as newer. A
// signed sequence of 254 is already refused, since equal is not above. Tests of the acknowledging
// side raise this to 300 themselves.
BuildSettings helperBuild() {
  BuildSettings s = testsupport::plainRouteBuild();
  s.korrinEdition.clear();
  s.launcherSequence = "254";
  return s;
}

// The long waits are ceilings for runs in which the awaited event does come. A test that wants a
// wait to run out shortens just that one field, as with parentExit at 300ms or acknowledgement at
// 500ms.
SelfUpdateOptions quickOptions() {
  SelfUpdateOptions o;
  o.parentExit = 10s;
  o.acknowledgement = 10s;
  o.poll = 20ms;
  o.lock = {2s, 20ms};  // generous: a loaded machine is slow to take a free lock
  return o;
}

// One update as the parent leaves it: app/launcher.exe (old) running as the
// parent, a stage with the helper copy, the candidate and the plan.
class HelperFixture {
 public:
  // The old launcher has to be in place before layOut, which copies it as the helper and starts
  // the parent from it. A second fixture on the same temp folder, with another stage, lays the old
  // launcher and its config down again.
  explicit HelperFixture(const testsupport::TempDir& tmp, const std::string& stage = kStage)
      : tmp_(tmp), stage_(stage) {
    tmp.makeDir("app");
    old_ = testsupport::writeProgramVersion(testsupport::updateStubBinary(), target(),
                                            "\nold launcher\n");
    ::chmod(target().c_str(), 0750);
    fresh_ = std::string(testsupport::updateStubBinary().size(), 'x');  // replaced below
    layOut();
  }

  // The stage's files; the plan names a running parent.
  void layOut() {
    // The order matters: the candidate must exist before its digest and size are taken, the update
    // must be filled in before it is signed, and the parent must be running before the plan can
    // name its pid and start time.
    tmp_.makeDir(stage_);
    testsupport::writeProgramVersion(testsupport::updateStubBinary(), path("candidate.exe"),
                                     "\nnew launcher\n");
    // Read back from disk, so the signed digest and size describe exactly the bytes the helper
    // will find.
    fresh_ = tmp_.readFile(stage_ + "/candidate.exe");
    // The helper is a byte copy of the old launcher, and the plan carries the digest of those same
    // bytes. Putting other bytes here is what the errHelperIdentity case does.
    tmp_.writeFile(stage_ + "/QJ-Update210.exe", tmp_.readFile("app/launcher.exe"), 0700);
    update_.Version = "3.0.0";
    update_.Sequence = 300;
    update_.URL = "https://cdn.example/launcher.exe";
    update_.SHA256 = base::sha256Hex(fresh_);
    update_.Size = int64_t(fresh_.size());
    // The public half of the fixture's signer goes into the launcher's config. The acknowledgement
    // tests load it from there again, as ControlKey, to check the policy signed below.
    tmp_.writeFile("app/launcher.json",
                   testsupport::launcherConfigText(
                       tmp_, "\"ControlKey\":\"" + base::hexEncode(signer_.publicKey()) + "\""));
    // The parent waits for a release of its own, apart from the new launcher's.
    parent_ = std::make_unique<testsupport::StandInProcess>(
        target(), std::vector<std::string>{},
        std::vector<std::string>{"STUB_RELEASE=" + parentRelease()});
    // The parent is named by pid and start time together, then come the target's path, the digest
    // of the old bytes and the signed policy. The parent must still be alive here for the first
    // two to describe it.
    plan_ = {uint32_t(parent_->pid()), parent_->startTicks(), target(), base::sha256Hex(old_),
             base::json::Raw{testsupport::signedUpdatePolicy(signer_, update_)}};
    writePlan();
  }

  // Changes made through plan() stay in memory until this is called. Forgetting it would leave the
  // helper reading the earlier plan, and the case would test nothing.
  void writePlan() { tmp_.writeFile(stage_ + "/plan.json", base::json::encode(plan_)); }
  // A new file at the target's name, as the swap leaves one (the running
  // parent keeps the old file busy).
  void replaceTarget(const std::string& bytes) const {
    tmp_.writeFile("app/launcher.next", bytes, 0700);
    // A failed ASSERT returns from this function only; the calling test carries on with the old
    // target still in place.
    ASSERT_EQ(std::rename(tmp_.join("app/launcher.next").c_str(), target().c_str()), 0);
  }
  void writePlanText(const std::string& text) { tmp_.writeFile(stage_ + "/plan.json", text); }
  // The signature covers the update's fields, so a change made through update() needs a new
  // signature before the plan is written. Without it a case would fail on the signature instead of
  // on the field it is about.
  void resignPolicy() {
    plan_.Policy.bytes = testsupport::signedUpdatePolicy(signer_, update_);
    writePlan();
  }

  std::string target() const { return tmp_.join("app/launcher.exe"); }
  std::string stage() const { return tmp_.join(stage_); }
  std::string path(const std::string& name) const { return tmp_.join(stage_ + "/" + name); }
  std::string helper() const { return path("QJ-Update210.exe"); }
  bool has(const std::string& name) const { return tmp_.exists(stage_ + "/" + name); }
  std::string read(const std::string& name) const { return tmp_.readFile(stage_ + "/" + name); }
  // Lets the parent end (the stand-ins wait for this file).
  void releaseParent() const { tmp_.writeFile(updateNameOf(parentRelease()), ""); }
  // For the default stage this is release-.qj-update210-1 in the temp root. It lies outside the
  // stage, so it survives a move of the stage and does not count as a foreign file there. Naming
  // it after the stage keeps a second fixture's parent waiting when the first one's has been
  // released.
  std::string parentRelease() const { return tmp_.join("release-" + updateNameOf(stage_)); }
  // The marker appears once the helper's checks have passed and before it waits for the parent to
  // end, so tests use it as the signal that the wait has begun.
  bool ready() const { return has("ready"); }

  // The path and options are captured by value, so the task does not reach into the fixture. The
  // future of std::async blocks in its destructor until the task is done, so a test that leaves
  // early on a failed ASSERT still waits for the helper.
  std::future<base::Error> startHelper(const SelfUpdateOptions& options) const {
    std::string helper = this->helper();
    return std::async(std::launch::async, [helper, options] {
      return applySelfUpdateAt210(base::Context::background(), helper, options);
    });
  }
  // Runs the helper, releasing the parent once `ready` appears.
  base::Error run(const SelfUpdateOptions& options) const {
    // The loop serves both outcomes. A helper that refuses never writes the marker, so the parent
    // is left alone and the loop ends with the future. Otherwise the release file may be written
    // several times, once per 10ms round, which changes nothing.
    auto done = startHelper(options);
    while (done.wait_for(10ms) != std::future_status::ready) {
      if (ready()) releaseParent();
    }
    return done.get();
  }

  const std::string& oldBytes() const { return old_; }
  const std::string& newBytes() const { return fresh_; }
  updatePlan210& plan() { return plan_; }
  launchercontrol210::Update& update() { return update_; }
  testsupport::StandInProcess& parent() { return *parent_; }

 private:
  // Kept by reference, so the TempDir must be declared before the fixture in a test. It is then
  // also destroyed after it, while the fixture's process handle is already gone.
  const testsupport::TempDir& tmp_;
  std::string stage_;
  // One signer for the fixture's whole life: a policy signed again by resignPolicy still fits the
  // key in launcher.json. Another TestSigner has another key, which the foreign signature case
  // relies on.
  testsupport::TestSigner signer_;
  std::string old_, fresh_;
  launchercontrol210::Update update_;
  updatePlan210 plan_;
  std::unique_ptr<testsupport::StandInProcess> parent_;
};

class SelfUpdateHelperTest : public ::testing::Test {
 protected:
  SelfUpdateHelperTest()
      : settings_(helperBuild()),
        release_("STUB_RELEASE", tmp_.join("release")),
        recovered_("STUB_RECOVERED", tmp_.join("recovered")),
        ack_("STUB_ACK", "write") {}
  ~SelfUpdateHelperTest() override { tmp_.writeFile("release", ""); }

  std::string targetBytes() const { return tmp_.readFile("app/launcher.exe"); }

  // Must stay the first member: members are initialised in declaration order, and release_ and
  // recovered_ build their paths from it.
  testsupport::TempDir tmp_{"dg-selfupdate"};
  ScopedBuildSettings settings_;
  testsupport::ScopedEnv release_, recovered_, ack_;
};

TEST_F(SelfUpdateHelperTest, SwapsAndTheNewLauncherAcknowledges) {
  HelperFixture f(tmp_);
  // A base::Error is true when it holds an error, so ASSERT_FALSE on the next line asks for
  // success.
  base::Error err = f.run(quickOptions());
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(sha(targetBytes()), sha(f.newBytes()));
  EXPECT_EQ(sha(f.read("previous.exe")), sha(f.oldBytes()));
  // The candidate is moved into place, not copied, so its name in the stage is gone after a swap.
  EXPECT_FALSE(f.has("candidate.exe"));
  // The two markers hold different digests: ready that of the old launcher, healthy that of the
  // new one. A marker from one side can therefore not be taken for the other's.
  EXPECT_EQ(f.read("ready"), base::sha256Hex(f.oldBytes()));
  EXPECT_EQ(f.read("healthy"), base::sha256Hex(f.newBytes()));
  struct stat st {};
  ASSERT_EQ(::stat(f.target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the new launcher keeps the old one's permissions";
  testsupport::StandInProcess ping(f.target(), {"--ping"});
  EXPECT_EQ(ping.wait(), 0) << "the launcher in place runs";
  EXPECT_FALSE(removeUpdateStage213(f.stage())) << "the stage holds stage files only";
}

// Covers a new launcher that stays alive without a marker and one that ends by itself with status
// 3. Both must lead to the same files: the old launcher back under its name, the new one kept as
// failed.exe, and previous.exe gone because it was moved back.
TEST_F(SelfUpdateHelperTest, WithoutAcknowledgementTheOldLauncherComesBack) {
  struct Case {
    const char* ack;
    std::string error;
  };
  const Case cases[] = {
      {"hang", errAckTimeout.message()},
      {"exit", "新版啟動退出: exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ack);
    testsupport::TempDir tmp{"dg-selfupdate"};
    testsupport::ScopedEnv release("STUB_RELEASE", tmp.join("release"));
    testsupport::ScopedEnv recovered("STUB_RECOVERED", tmp.join("recovered"));
    // Set before the helper starts, because the new launcher takes its behaviour from the
    // environment it inherits through the helper.
    testsupport::ScopedEnv ack("STUB_ACK", c.ack);
    HelperFixture f(tmp);
    SelfUpdateOptions o = quickOptions();
    // Short, so the hanging case runs out quickly. The exiting case has to end within the same
    // half second to be reported by its exit status.
    o.acknowledgement = 500ms;
    base::Error err = f.run(o);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(sha(tmp.readFile("app/launcher.exe")), sha(f.oldBytes()));
    EXPECT_EQ(sha(f.read("failed.exe")), sha(f.newBytes()));
    EXPECT_FALSE(f.has("previous.exe"));
    // Polled, because run may return before the restarted launcher has come far enough to write
    // its file.
    EXPECT_TRUE(eventually([&] { return tmp.exists("recovered"); }))
        << "the restored launcher is started with --update-recovered210";
    // The fixture's destructor releases only processes that look in tmp_. Those started in this
    // case wait for a file in the case's own folder.
    tmp.writeFile("release", "");
  }
}

// Within one round the exit is looked at before the marker: a launcher that
// acknowledges and ends at once is rolled back. The long round makes both
// happen before the second look.
TEST_F(SelfUpdateHelperTest, AnExitSeenWithTheMarkerStillRollsBack) {
  testsupport::ScopedEnv ack("STUB_ACK", "write-exit");
  HelperFixture f(tmp_);
  SelfUpdateOptions o = quickOptions();
  o.poll = 1s;
  base::Error err = f.run(o);
  // Where the other rollback case reads "exit status 3", an exit without an error reads "<nil>".
  // Ending early is a failure whatever the status.
  EXPECT_EQ(err.message(), "新版啟動退出: <nil>");
  // The marker stays in the stage after the rollback, so a healthy file alone does not prove that
  // the new launcher is the one in place.
  EXPECT_EQ(f.read("healthy"), base::sha256Hex(f.newBytes()));
  EXPECT_EQ(sha(targetBytes()), sha(f.oldBytes()));
}

// Each case gives the plan a process that is not the recorded parent. The helper must refuse
// before it writes ready, since the real parent would take that as its cue to end. Keep lets a
// case hold an extra process alive until the helper has answered.
TEST_F(SelfUpdateHelperTest, TheParentIsKnownByItsIdentityNotItsPid) {
  using Keep = std::unique_ptr<testsupport::StandInProcess>;
  struct Case {
    const char* name;
    std::function<void(HelperFixture&, const testsupport::TempDir&, Keep&)> change;
    base::Error want;
  };
  const Case cases[] = {
      // What a pid handed to another process looks like: same pid, another start.
      {"other start time",
       [](HelperFixture& f, const testsupport::TempDir&, Keep&) {
         f.plan().ParentCreated += 1;
         f.writePlan();
       },
       errParentIdentity},
      {"ended process",
       [](HelperFixture& f, const testsupport::TempDir&, Keep&) {
         // A --ping run ends at once, and wait collects it, so the pid no longer belongs to a
         // process when the plan names it.
         testsupport::StandInProcess gone(f.target(), {"--ping"});
         gone.wait();
         f.plan().ParentPID = uint32_t(gone.pid());
         f.writePlan();
       },
       platform::ErrProcessGone},
      {"same file run from elsewhere",
       [](HelperFixture& f, const testsupport::TempDir& tmp, Keep& keep) {
         // The bytes are the same, and the pid and start time below truly belong to the running
         // copy. Only the path it runs from gives it away.
         tmp.writeFile("elsewhere/launcher.exe", tmp.readFile("app/launcher.exe"), 0700);
         keep = std::make_unique<testsupport::StandInProcess>(tmp.join("elsewhere/launcher.exe"),
                                                              std::vector<std::string>{});
         f.plan().ParentPID = uint32_t(keep->pid());
         f.plan().ParentCreated = keep->startTicks();
         f.writePlan();
       },
       errParentIdentity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp{"dg-selfupdate"};
    testsupport::ScopedEnv release("STUB_RELEASE", tmp.join("release"));
    HelperFixture f(tmp);
    Keep keep;
    c.change(f, tmp, keep);
    base::Error err = f.run(quickOptions());
    EXPECT_TRUE(base::is(err, c.want)) << err.message();
    EXPECT_FALSE(f.ready());
    EXPECT_EQ(sha(tmp.readFile("app/launcher.exe")), sha(f.oldBytes()));
    tmp.writeFile("release", "");
  }
}

TEST_F(SelfUpdateHelperTest, AParentThatStaysReplacesNothing) {
  HelperFixture f(tmp_);
  SelfUpdateOptions o = quickOptions();
  o.parentExit = 300ms;
  // Not run(), which would release the parent as soon as ready appears. Here the parent outlives
  // the 300ms it is given.
  base::Error err = f.startHelper(o).get();
  EXPECT_TRUE(base::is(err, errParentStillRunning)) << err.message();
  // The marker is written before the wait, so it is present although the update failed. The checks
  // below show that the swap had not begun.
  EXPECT_TRUE(f.ready());
  EXPECT_EQ(sha(targetBytes()), sha(f.oldBytes()));
  EXPECT_EQ(sha(f.read("candidate.exe")), sha(f.newBytes()));
  EXPECT_FALSE(f.has("previous.exe"));
}

TEST_F(SelfUpdateHelperTest, AStageMovedMidwayIsNotFollowed) {
  HelperFixture f(tmp_);
  auto done = f.startHelper(quickOptions());
  ASSERT_TRUE(eventually([&] { return f.ready(); }));
  // Renaming a folder leaves the folder itself and its files as they are, under a new path. The
  // move waits for ready, so it happens after the first checks and before the swap.
  ASSERT_EQ(std::rename(f.stage().c_str(), tmp_.join("app/moved").c_str()), 0);
  // A decoy where the stage was: a path looked up again would find it.
  tmp_.writeFile(std::string(kStage) + "/candidate.exe", "decoy", 0700);
  f.releaseParent();
  base::Error err = done.get();
  EXPECT_TRUE(base::is(err, errUpdateFolderMoved)) << err.message();
  EXPECT_EQ(sha(targetBytes()), sha(f.oldBytes()));
  EXPECT_EQ(tmp_.readFile(std::string(kStage) + "/candidate.exe"), "decoy");
  // Nothing follows the move either: the real candidate stays where it was carried, and no backup
  // is made beside it.
  EXPECT_EQ(sha(tmp_.readFile("app/moved/candidate.exe")), sha(f.newBytes()));
  EXPECT_FALSE(tmp_.exists("app/moved/previous.exe"));
}

// The first checks pass in each case, and the change comes between ready and the parent's end. The
// helper must look again before it swaps, at the identity of the files as well as at their bytes.
TEST_F(SelfUpdateHelperTest, FilesChangedWhileTheParentEndsAreNoticed) {
  struct Case {
    const char* name;
    std::function<void(const testsupport::TempDir&, HelperFixture&)> change;
    base::Error want;
  };
  const Case cases[] = {
      {"candidate replaced by a file with the same bytes",
       [](const testsupport::TempDir& tmp, HelperFixture& f) {
         // Same bytes, so a digest of the path would still match. What differs is the file behind
         // the name, which rename exchanges.
         tmp.writeFile(std::string(kStage) + "/other", f.newBytes(), 0700);
         ASSERT_EQ(std::rename(f.path("other").c_str(), f.path("candidate.exe").c_str()), 0);
       },
       errCandidateDigest},
      {"candidate rewritten in place",
       [](const testsupport::TempDir&, HelperFixture& f) {
         // Mode r+b overwrites the first byte and keeps the rest, so this is still the same file
         // with the same size. Only hashing the content again can reveal it.
         FILE* file = std::fopen(f.path("candidate.exe").c_str(), "r+b");
         ASSERT_NE(file, nullptr);
         std::fputs("!", file);
         std::fclose(file);
       },
       errCandidateDigest},
      {"target replaced",
       [](const testsupport::TempDir& tmp, HelperFixture&) {
         tmp.writeFile("app/launcher.tmp", "another launcher", 0700);
         ASSERT_EQ(std::rename(tmp.join("app/launcher.tmp").c_str(),
                               tmp.join("app/launcher.exe").c_str()),
                   0);
       },
       errTargetChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp{"dg-selfupdate"};
    testsupport::ScopedEnv release("STUB_RELEASE", tmp.join("release"));
    HelperFixture f(tmp);
    const std::string before = f.read("candidate.exe");
    auto done = f.startHelper(quickOptions());
    ASSERT_TRUE(eventually([&] { return f.ready(); }));
    c.change(tmp, f);
    f.releaseParent();
    base::Error err = done.get();
    EXPECT_TRUE(base::is(err, c.want)) << err.message();
    EXPECT_FALSE(f.has("previous.exe"));
    EXPECT_TRUE(f.has("candidate.exe"));
    // Compared with the new bytes and not for equality with the old ones, because the last case
    // leaves a third file under the target's name.
    EXPECT_NE(sha(tmp.readFile("app/launcher.exe")), sha(f.newBytes()));
  }
}

// Each case spoils one thing in an otherwise valid stage, so the expected error shows which check
// fired. The expectation is a predicate because two of the cases are recognised by their message
// text.
TEST_F(SelfUpdateHelperTest, ThePlanAndTheFilesAreCheckedBeforeAnyWait) {
  struct Case {
    const char* name;
    std::function<void(HelperFixture&, const testsupport::TempDir&)> change;
    std::function<bool(const base::Error&)> expected;
    std::string helperName = "QJ-Update210.exe";
  };
  // The wanted error is captured by value: the returned predicate is stored in the table and
  // called long after this lambda has returned.
  auto is = [](const base::Error& want) {
    return [want](const base::Error& err) { return base::is(err, want); };
  };
  const Case cases[] = {
      {"data after the plan",
       [](HelperFixture& f, const testsupport::TempDir&) {
         f.writePlanText(base::json::encode(f.plan()) + " {}");
       },
       is(errPlanTrailingData)},
      {"a key the plan does not define",
       [](HelperFixture& f, const testsupport::TempDir&) {
         std::string text = base::json::encode(f.plan());
         // Drops the closing brace and adds a member, turning {"a":1} into {"a":1,"Extra":1}. The
         // helper refuses such a plan, while the acknowledging launcher accepts one.
         f.writePlanText(text.substr(0, text.size() - 1) + ",\"Extra\":1}");
       },
       [](const base::Error& err) {
         return bool(err) && err.message().find("Extra") != std::string::npos;
       }},
      {"target in another folder",
       [](HelperFixture& f, const testsupport::TempDir& tmp) {
         f.plan().Target = tmp.join("launcher.exe");
         f.writePlan();
       },
       is(errPlanTarget)},
      {"target not an .exe",
       [](HelperFixture& f, const testsupport::TempDir& tmp) {
         f.plan().Target = tmp.join("app/launcher");
         f.writePlan();
       },
       is(errPlanTarget)},
      {"sequence not above the build's",
       [](HelperFixture& f, const testsupport::TempDir&) {
         f.update().Sequence = 254;
         f.resignPolicy();
       },
       is(errPlanVersion)},
      {"policy signed by another key",
       [](HelperFixture& f, const testsupport::TempDir&) {
         testsupport::TestSigner other;
         f.plan().Policy.bytes = testsupport::signedUpdatePolicy(other, f.update());
         f.writePlan();
       },
       [](const base::Error& err) { return err.message() == "invalid policy signature"; }},
      {"helper under another name",
       [](HelperFixture& f, const testsupport::TempDir& tmp) {
         // The bytes are right and the names differ only in upper and lower case, so this shows
         // that the name is compared exactly.
         tmp.writeFile(std::string(kStage) + "/qj-update210.exe", f.oldBytes(), 0700);
       },
       is(errHelperEntry), "qj-update210.exe"},
      {"helper is no copy of the target",
       [](HelperFixture& f, const testsupport::TempDir& tmp) {
         tmp.writeFile(std::string(kStage) + "/QJ-Update210.exe", f.newBytes(), 0700);
       },
       is(errHelperIdentity)},
      {"candidate of other bytes",
       [](HelperFixture& f, const testsupport::TempDir& tmp) {
         // The texts "old launcher" and "new launcher" are equally long, so the digest is what
         // gives this file away. A wrong size has a case of its own below.
         tmp.writeFile(std::string(kStage) + "/candidate.exe", f.oldBytes(), 0700);
       },
       is(errCandidateDigest)},
      {"candidate of another size than signed",
       [](HelperFixture& f, const testsupport::TempDir&) {
         // The candidate and its digest stay correct, and the signature is made anew. One byte too
         // many in the signed size is the sole mismatch.
         f.update().Size += 1;
         f.resignPolicy();
       },
       is(errCandidateSize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp{"dg-selfupdate"};
    testsupport::ScopedEnv release("STUB_RELEASE", tmp.join("release"));
    HelperFixture f(tmp);
    c.change(f, tmp);
    // Called directly on this thread, with nobody to release the parent. If a check were skipped,
    // the helper would write ready and sit out the 10s parentExit, and the expectations below
    // would fail.
    base::Error err =
        applySelfUpdateAt210(base::Context::background(), f.path(c.helperName), quickOptions());
    EXPECT_TRUE(c.expected(err)) << err.message();
    EXPECT_FALSE(f.ready());
    EXPECT_EQ(sha(tmp.readFile("app/launcher.exe")), sha(f.oldBytes()));
    tmp.writeFile("release", "");
  }
}

TEST_F(SelfUpdateHelperTest, ALockHeldByAnotherHelperIsWaitedFor) {
  HelperFixture f(tmp_);
  // The lock lies in the launcher's folder and not in a stage, so helpers working from different
  // stages compete for the same one.
  const std::string lockPath = tmp_.join("app/.launcher-update210.lock");
  {
    auto held = lockControl210(base::Context::background(), lockPath);
    ASSERT_TRUE(held) << held.error().message();
    // The helper tries for the 2s of quickOptions and then gives up. As it never gets to ready,
    // the parent stays alive and the same fixture serves the second half of the test.
    base::Error err = f.run(quickOptions());
    EXPECT_TRUE(base::is(err, ErrLauncherUpdating)) << err.message();
    EXPECT_FALSE(f.ready());
  }
  // Freed during the wait: the helper goes on.
  auto held = lockControl210(base::Context::background(), lockPath);
  ASSERT_TRUE(held);
  SelfUpdateOptions o = quickOptions();
  // Much longer than the 100ms pause below, in which the helper tries about five times at 20ms
  // each. The lock is freed well before this wait ends.
  o.lock = {10s, 20ms};
  auto done = f.startHelper(o);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(f.ready());
  (*held)();
  EXPECT_TRUE(eventually([&] { return f.ready(); }));
  f.releaseParent();
  base::Error err = done.get();
  EXPECT_FALSE(err) << err.message();
}

TEST_F(SelfUpdateHelperTest, AnotherCopyOfTheLauncherBlocksTheSwap) {
  HelperFixture f(tmp_);
  auto done = f.startHelper(quickOptions());
  ASSERT_TRUE(eventually([&] { return f.ready(); }));
  // Started while the helper waits for the parent: seen at the second look.
  testsupport::StandInProcess other(f.target(), {});
  // Ends the parent alone. The other copy waits for the shared release file, which is not written
  // while the test body runs, so it is still alive when the helper looks for further launchers.
  f.releaseParent();
  base::Error err = done.get();
  EXPECT_TRUE(base::is(err, errCloseOtherLauncher)) << err.message();
  EXPECT_EQ(sha(targetBytes()), sha(f.oldBytes()));
  EXPECT_FALSE(f.has("previous.exe"));
}

TEST_F(SelfUpdateHelperTest, APlanLongerThanTheLimitIsRefused) {
  HelperFixture f(tmp_);
  // The value itself does not end within the first 69,632 bytes.
  f.plan().Target = f.target() + std::string(kStagePlanMaxBytes, '/');
  f.writePlan();
  base::Error err = applySelfUpdateAt210(base::Context::background(), f.helper(), quickOptions());
  // A plan cut off in the middle of a string has to fail as unreadable. Being reported as trailing
  // data would mean that the first value had been read to its end.
  EXPECT_TRUE(err && !base::is(err, errPlanTrailingData)) << err.message();
  // The launcher's side keeps the same limit and turns the plan down too.
  auto ack = verifyUpdateAcknowledgment210(f.target(), f.stage(), "00");
  EXPECT_TRUE(!ack && base::is(ack.error(), errAckPlan));
}

// Plays the new launcher after a swap. Verifying yields a writer, and the marker is written only
// when that writer is called. An empty want means that the case must get that far.
TEST_F(SelfUpdateHelperTest, TheNewLauncherAcknowledgesOnlyItself) {
  struct Case {
    const char* name;
    std::function<void(HelperFixture&, const testsupport::TempDir&)> change;
    base::Error want;
    std::string executable = "app/launcher.exe";
    std::string stage = kStage;
  };
  const auto none = [](HelperFixture&, const testsupport::TempDir&) {};
  const Case cases[] = {
      {"itself", none, {}},
      {"a plan with keys it does not know",
       [](HelperFixture& f, const testsupport::TempDir&) {
         std::string text = base::json::encode(f.plan());
         f.writePlanText(text.substr(0, text.size() - 1) + ",\"HelperSHA\":\"x\"}");
       },
       {}},
      {"a stage beside another file",
       [](HelperFixture& f, const testsupport::TempDir& tmp) {
         // A copy with the right bytes, but the stage does not lie in its folder, so it may not
         // acknowledge for the launcher that was updated.
         tmp.writeFile("other/launcher.exe", f.newBytes(), 0700);
       },
       errAckStage, "other/launcher.exe"},
      {"a folder not named as a stage",
       [](HelperFixture& f, const testsupport::TempDir& tmp) {
         // This folder holds a valid plan and lies beside the launcher. Its name alone
         // disqualifies it.
         tmp.writeFile("app/stage/plan.json", base::json::encode(f.plan()));
       },
       errAckStage, "app/launcher.exe", "app/stage"},
      {"a plan over the limit",
       [](HelperFixture& f, const testsupport::TempDir&) {
         // Spaces after a JSON value do not change its meaning, so the length is what is refused
         // here.
         f.writePlanText(base::json::encode(f.plan()) + std::string(kStagePlanMaxBytes, ' '));
       },
       errAckPlan},
      {"a plan for another file",
       [](HelperFixture& f, const testsupport::TempDir& tmp) {
         f.plan().Target = tmp.join("app/other.exe");
         f.writePlan();
       },
       errAckTarget},
      {"other bytes than signed",
       [](HelperFixture& f, const testsupport::TempDir&) { f.replaceTarget(f.oldBytes()); },
       errAckContent},
      {"another size than signed",
       [](HelperFixture& f, const testsupport::TempDir&) {
         f.update().Size += 1;
         f.resignPolicy();
       },
       errAckSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp{"dg-selfupdate"};
    testsupport::ScopedEnv release("STUB_RELEASE", tmp.join("release"));
    HelperFixture f(tmp);
    // By the time a new launcher acknowledges, the old one has ended and the swap is done.
    f.releaseParent();
    // The swap done: the new launcher in place, a build of its release.
    f.replaceTarget(f.newBytes());
    c.change(f, tmp);
    BuildSettings s = helperBuild();
    // The running build must be the release that was signed, 300. With helperBuild's 254 the
    // acknowledgement would end in errAckSequence before reaching the point of several cases.
    s.launcherSequence = "300";
    ScopedBuildSettings newBuild(s);
    auto cfg = loadLauncherConfig(tmp.join("app/launcher.json"));
    ASSERT_TRUE(cfg);
    auto writer =
        verifyUpdateAcknowledgment210(tmp.join(c.executable), tmp.join(c.stage), cfg->ControlKey);
    if (c.want) {
      EXPECT_TRUE(!writer && base::is(writer.error(), c.want))
          << (writer ? "no error" : writer.error().message());
      continue;
    }
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_FALSE((*writer)());
    EXPECT_EQ(f.read("healthy"), sha(f.newBytes()));
  }
}

TEST_F(SelfUpdateHelperTest, AnAcknowledgementOfAnOlderBuildOrAMovedStageIsRefused) {
  HelperFixture f(tmp_);
  f.releaseParent();
  f.replaceTarget(f.newBytes());
  auto cfg = loadLauncherConfig(tmp_.join("app/launcher.json"));
  ASSERT_TRUE(cfg);
  // Still under the fixture's settings: right file, right stage and right key, but a build of 254
  // where 300 was signed.
  auto older = verifyUpdateAcknowledgment210(f.target(), f.stage(), cfg->ControlKey);
  EXPECT_TRUE(!older && base::is(older.error(), errAckSequence)) << "the build is 254";

  BuildSettings s = helperBuild();
  s.launcherSequence = "300";
  ScopedBuildSettings newBuild(s);
  auto writer = verifyUpdateAcknowledgment210(f.target(), f.stage(), cfg->ControlKey);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_EQ(std::rename(f.stage().c_str(), tmp_.join("app/moved").c_str()), 0);
  // The stage can move between verifying and writing, so the writer checks again by itself. It
  // must not leave the marker in the moved folder either.
  EXPECT_TRUE(base::is((*writer)(), errUpdateFolderMoved));
  EXPECT_FALSE(tmp_.exists("app/moved/healthy"));
}

TEST_F(SelfUpdateHelperTest, ARollbackThatCannotRestoreSaysWhereTheOldFileIs) {
  HelperFixture f(tmp_);
  f.releaseParent();
  const std::string previous = f.path("previous.exe");  // never made
  base::Error err = rollbackUpdate210(f.plan(), previous, errAckTimeout);
  // rfind with position 0 matches at the start only, so this tests a prefix. The rest of the
  // message is the reason the restore failed.
  EXPECT_EQ(err.message().rfind("舊版保留在 " + previous + ": ", 0), 0u) << err.message();
  EXPECT_EQ(base::errnoOf(err), ENOENT);
  // The original cause is replaced: with no old launcher restored, where its file is kept matters
  // more to the reader than the timeout.
  EXPECT_FALSE(base::is(err, errAckTimeout));
  EXPECT_EQ(sha(targetBytes()), sha(f.oldBytes()));
  EXPECT_FALSE(eventually([&] { return tmp_.exists("recovered"); }, 300ms)) << "nothing is started";
}

// ---- crash table ----------------------------------------------------------------------

// What one stop may leave: exactly one working launcher in place and the
// other version kept in the stage, markers that are absent or whole, and a
// stage the pruner can remove.
void expectOneWorkingLauncher(const testsupport::TempDir& tmp, HelperFixture& f) {
  // A stop can leave two valid states. With the new launcher in place, previous.exe must hold the
  // old one. With the old one in place, the new bytes are still candidate.exe before the swap, or
  // failed.exe after a rollback.
  const std::string target = tmp.readFile("app/launcher.exe");
  const std::string oldSHA = base::sha256Hex(f.oldBytes()), newSHA = base::sha256Hex(f.newBytes());
  if (target == f.newBytes()) {
    EXPECT_EQ(sha(f.read("previous.exe")), sha(f.oldBytes()));
  } else {
    ASSERT_EQ(sha(target), sha(f.oldBytes()));
    EXPECT_TRUE(f.has("candidate.exe") ? f.read("candidate.exe") == f.newBytes()
                                       : f.read("failed.exe") == f.newBytes());
  }
  if (f.has("ready")) {
    EXPECT_EQ(f.read("ready"), oldSHA);
  }
  if (f.has("healthy")) {
    EXPECT_EQ(f.read("healthy"), newSHA);
  }
  testsupport::StandInProcess ping(f.target(), {"--ping"});
  EXPECT_EQ(ping.wait(), 0) << "the launcher in place runs";
}

// Runs one whole update and records the names of its steps. The position of a name in this list is
// the index at which the crash table stops a child, so both must run with the same options.
std::vector<std::string> stepsOf(const char* ack) {
  testsupport::TempDir tmp{"dg-selfupdate-crash"};
  testsupport::ScopedEnv release("STUB_RELEASE", tmp.join("release"));
  testsupport::ScopedEnv mode("STUB_ACK", ack);
  HelperFixture f(tmp);
  std::vector<std::string> steps;
  SelfUpdateOptions o = quickOptions();
  o.acknowledgement = 2s;
  // Called on the helper's thread. The list is read after run has fetched the future's result, so
  // no lock is needed.
  o.step = [&](int, std::string_view s) { steps.emplace_back(s); };
  base::Error err = f.run(o);
  // "write" acknowledges; "exit" rolls back with the exit as its cause.
  EXPECT_EQ(!err, std::string(ack) == "write") << err.message();
  tmp.writeFile("release", "");
  return steps;
}

TEST_F(SelfUpdateHelperTest, AStopAtAnyStepLeavesOneWorkingLauncher) {
  for (const char* ack : {"write", "exit"}) {
    const std::vector<std::string> steps = stepsOf(ack);
    std::string list;
    for (const std::string& step : steps) list += (list.empty() ? "" : ", ") + step;
    RecordProperty(std::string("steps-") + ack, list);
    // Guards the loop below: with an empty or very short list it would pass without testing much.
    ASSERT_GE(steps.size(), 4u) << ack;
    for (size_t k = 0; k < steps.size(); ++k) {
      SCOPED_TRACE(std::string(ack) + ": stopped before " + steps[k]);
      testsupport::TempDir tmp{"dg-selfupdate-crash"};
      testsupport::ScopedEnv release("STUB_RELEASE", tmp.join("release"));
      HelperFixture f(tmp);
      std::atomic<bool> stop{false};
      // Needs a thread of its own, since runSelfTest blocks until the child has ended while the
      // child's helper waits for the parent. The marker is looked at once more after the loop,
      // which may also have been ended by stop.
      std::thread releaser([&] {
        while (!stop && !f.ready()) std::this_thread::sleep_for(10ms);
        if (f.ready()) f.releaseParent();
      });
      // The child is handed only the folder and the step index; the stage it works on was laid out
      // here. Its exit code must be the one for a deliberate stop, which shows that step k was
      // really reached.
      const int code = testsupport::runSelfTest(
          "SelfUpdateCrashChild.DISABLED_Helper",
          {"DG_CRASH_AT=" + std::to_string(k), "DG_CRASH_ROOT=" + tmp.path(),
           "DG_CRASH_MIRROR=", "DG_CRASH_CA=/dev/null", std::string("STUB_ACK=") + ack});
      // A child stopped before ready leaves the thread waiting for a marker that will not come,
      // and join would then never return.
      stop = true;
      releaser.join();
      EXPECT_EQ(code, testsupport::kCrashedExit);
      // A parent the helper never released carries on as the running launcher;
      // the next attempt is its own.
      f.releaseParent();
      // The old parent has to be gone before the files are judged and before a new attempt looks
      // for other running launchers.
      f.parent().wait();
      expectOneWorkingLauncher(tmp, f);

      // The next attempt, from a fresh stage, finishes the update.
      if (tmp.readFile("app/launcher.exe") == f.oldBytes()) {
        testsupport::ScopedEnv writeAck("STUB_ACK", "write");
        // A second stage name gives this attempt its own files and its own parent release file;
        // the first one's already exists and would let the parent end at once.
        HelperFixture next(tmp, "app/.qj-update210-2");
        base::Error err = next.run(quickOptions());
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(sha(tmp.readFile("app/launcher.exe")), sha(next.newBytes()));
      }
      // Checks the stage of the stopped attempt, not that of the second. Whatever the stop left
      // there must be something the pruner knows.
      EXPECT_FALSE(removeUpdateStage213(f.stage())) << "only stage files are left";
      tmp.writeFile("release", "");
    }
  }
}

// The child side of the table above.
TEST(SelfUpdateCrashChild, DISABLED_Helper) {
  auto args = testsupport::crashChildArgs();
  if (!args) GTEST_SKIP() << "run by AStopAtAnyStepLeavesOneWorkingLauncher";
  ScopedBuildSettings settings(helperBuild());
  SelfUpdateOptions o = quickOptions();
  // Kept the same as in stepsOf, so that index k means the same step in both runs.
  o.acknowledgement = 2s;
  o.step = testsupport::crashStepHook;
  base::Error err = applySelfUpdateAt210(base::Context::background(),
                                         args->root + "/" + kStage + "/QJ-Update210.exe", o);
  testsupport::endCrashChild("helper", err);
}

}  // namespace
}  // namespace duskgate
