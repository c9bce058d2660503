/*
 * Checks the pieces of version maintenance without a network: whether game files are idle, whether
 * another launcher copy runs, which update stages are pruned, and when a maintenance record may
 * start. The process tests copy a fake game binary to chosen paths and run it from there, since
 * the path of the running file decides the answer. The stage tests build folders with set
 * modification times and look at what remains on disk. The record tests arm a record under the
 * launcher's mutex, call resume with the mutex held, and then look at the record's run member or
 * wait for the record to vanish.
 */
#include "duskgate179/release/version_maintenance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "duskgate179/launcher.h"
#include "duskgate179/selfupdate/process_guard210.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "platform/path.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/process_paths.h"
#include "support/laid_out_release.h"
#include "support/local_world.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::fakeGameBinary;

// A name no other test process carries, so parallel tests never see it.
std::string uniqueName(std::string_view stem) {
  return std::string(stem) + "-" + base::sha256Hex(std::to_string(::getpid())).substr(0, 8) +
         ".exe";
}

void setMtime(const std::string& path, int64_t seconds) {
  // One value serves as both access and modification time, so a stage's age depends on the test
  // and not on how fast its files were written.
  timespec when{seconds, 0};
  timespec both[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(GameFilesIdle, OnlyAClientRunningFromTheVersionsFolderCounts) {
  if (!std::filesystem::exists(fakeGameBinary()))
    GTEST_SKIP() << "tools/fakegame is not built beside the tests";
  testsupport::TempDir tmp("dg-idle");
  const std::string name = uniqueName("Client");
  const std::string entry = "bin/" + name;
  // The cases vary folder and root while the executable's name stays the same. A name match alone
  // must therefore not make the files busy; the path has to lie under the versions folder of the
  // root asked about.
  struct Case {
    const char* name;
    std::string runFrom;  // empty: nothing runs
    bool wantIdle;
  } cases[] = {
      {"nothing runs", "", true},
      {"the client runs from the root's versions folder",
       tmp.join("game/versions/" + std::string(64, 'a') + "/" + entry), false},
      {"the same file name runs from another folder", tmp.join("elsewhere/" + name), true},
      {"from a versions folder of another root",
       tmp.join("other/versions/" + std::string(64, 'a') + "/" + entry), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays without a started process when runFrom is empty; the cleanup below tells the two apart
    // by the pid.
    platform::ChildProcess child;
    if (!c.runFrom.empty()) {
      std::filesystem::create_directories(std::filesystem::path(c.runFrom).parent_path());
      // A running file needs its own copy at the exact path under test, because the check is about
      // where the process was started from.
      std::filesystem::copy_file(fakeGameBinary(), c.runFrom,
                                 std::filesystem::copy_options::overwrite_existing);
      auto started =
          platform::startProcess(c.runFrom, "client", tmp.path(), {"FAKEGAME_RUN_MS=60000"});
      ASSERT_TRUE(started) << started.error().message();
      child = std::move(*started);
    }
    // The second entry never runs, so one running entry out of several has to be enough to make
    // the root busy. EXPECT lets the loop go on to the cleanup even on a mismatch.
    EXPECT_EQ(gameFilesIdle229(tmp.join("game"), {entry, "other/Thing.exe"}), c.wantIdle);
    // Each child is killed and then waited for before the next case starts. Without the wait it
    // would linger as a zombie process, and without the kill it could still run from the root and
    // spoil the following cases.
    if (child.pid > 0) {
      ::kill(child.pid, SIGKILL);
      (void)platform::waitProcess(child);
    }
  }
  EXPECT_TRUE(gameFilesIdle229(tmp.join("game"), {entry})) << "after the client ended";
}

TEST(OtherLauncher, AnotherCopyOfTheSameFileRefusesOthersDoNot) {
  if (!std::filesystem::exists(fakeGameBinary()))
    GTEST_SKIP() << "tools/fakegame is not built beside the tests";
  testsupport::TempDir tmp("dg-other");
  const std::string name = uniqueName("Launcher");
  const std::string running = tmp.join("a/" + name);
  std::filesystem::create_directories(tmp.join("a"));
  std::filesystem::copy_file(fakeGameBinary(), running);
  auto child = platform::startProcess(running, "launcher", tmp.path(), {"FAKEGAME_RUN_MS=60000"});
  ASSERT_TRUE(child) << child.error().message();
  // With 0 as the second argument no process is exempt, so the running copy is reported. Passing
  // the child's own pid below turns the same situation into no error.
  EXPECT_TRUE(base::is(gameOrOtherLauncher210(running, 0), errCloseOtherLauncher));
  EXPECT_FALSE(gameOrOtherLauncher210(running, child->pid)) << "the given parent is skipped";
  EXPECT_FALSE(gameOrOtherLauncher210(tmp.join("b/" + name), 0)) << "a copy elsewhere";
  ::kill(child->pid, SIGKILL);
  (void)platform::waitProcess(*child);
  EXPECT_FALSE(gameOrOtherLauncher210(running, 0));
}

// Update stages beside a launcher executable that no process runs.
class UpdateStages : public ::testing::Test {
 protected:
  UpdateStages() : exe_(tmp_.join("launcher/" + uniqueName("Launcher"))) {
    // The index is found in exe_ but applied to the cleaned path. The result is the bare file name
    // as long as cleaning leaves everything before it at the same length.
    tmp_.writeFile("launcher/" + platform::cleanPath(exe_).substr(exe_.rfind('/') + 1), "exe");
  }

  // A stage with a plan for target, modified at `when`.
  std::string stage(const std::string& suffix, const std::string& target, int64_t when,
                    std::vector<std::string> extra = {}) {
    std::string rel = "launcher/.qj-update210-" + suffix;
    // Only Target varies between stages; the other plan values are fixed filler. The target is
    // pasted in unescaped, so it must hold no quotes or backslashes.
    tmp_.writeFile(rel + "/plan.json",
                   "{\"ParentPID\":1,\"ParentCreated\":2,\"Target\":" + std::string("\"") + target +
                       "\",\"OldSHA\":\"x\",\"Policy\":{\"a\":1}}");
    tmp_.writeFile(rel + "/candidate.exe", "new");
    for (const std::string& e : extra) tmp_.writeFile(rel + "/" + e, "?");
    // Has to come last: creating files in the folder updates the folder's own modification time
    // and would overwrite the chosen age.
    setMtime(tmp_.join(rel), when);
    return rel;
  }

  testsupport::TempDir tmp_{"dg-stages"};
  std::string exe_;
};

// Three stages target exe_, with times 3000, 2000 and 1000, and only the one at 1000 goes. The
// stages at 500 and 400 are older still but stay, since their targets differ from exe_, one of
// them in letter case as well as name.
TEST_F(UpdateStages, TheTwoNewestValidStagesStay) {
  std::string newest = stage("c", exe_, 3000);
  std::string middle = stage("b", exe_, 2000);
  std::string oldest = stage("a", exe_, 1000);
  std::string foreign = stage("z", tmp_.join("launcher/Other.exe"), 500);
  std::string caseOnly = stage("y", tmp_.join("launcher/LAUNCHER.EXE"), 400);
  // This folder keeps its present-day time and is thus the newest of all. Its plan has a number
  // for a target, so it must neither be removed nor take one of the two places, or the stage at
  // 2000 would be lost.
  tmp_.writeFile("launcher/.qj-update210-bad/plan.json", "{\"Target\":5}");
  pruneUpdateStages213(exe_, platform::currentProcessId());
  EXPECT_TRUE(tmp_.exists(newest));
  EXPECT_TRUE(tmp_.exists(middle));
  EXPECT_FALSE(tmp_.exists(oldest));
  EXPECT_TRUE(tmp_.exists(foreign));
  EXPECT_TRUE(tmp_.exists(caseOnly));
  EXPECT_TRUE(tmp_.exists("launcher/.qj-update210-bad"));
}

TEST_F(UpdateStages, AStageHoldingAnythingElseIsNeverRemoved) {
  stage("c", exe_, 3000);
  stage("b", exe_, 2000);
  // As the third newest, this stage would be removed just like the oldest one in the test above;
  // the extra file is the only difference. The plan must survive too, so a refusal may not leave a
  // half-emptied folder.
  std::string odd = stage("a", exe_, 1000, {"notes.txt"});
  pruneUpdateStages213(exe_, platform::currentProcessId());
  EXPECT_TRUE(tmp_.exists(odd + "/notes.txt"));
  EXPECT_TRUE(tmp_.exists(odd + "/plan.json"));
}

// Calls the removal directly, so age and the two-newest rule play no part and only the folder's
// name and contents decide.
TEST_F(UpdateStages, RemovalRefusals) {
  struct Case {
    const char* name;
    std::function<std::string()> make;  // the folder, relative
    bool wantRemoved;
  } cases[] = {
      {"stage files only",
       [&] {
         // Together with plan.json and candidate.exe from stage(), these are names that do not
         // block removal. The last one is launcher- plus 64 lowercase hex digits, while
         // launcher-ABC.exe in the next case breaks that pattern.
         return stage(
             "ok", exe_, 1,
             {"ready", "commit", "healthy", "previous.exe", "failed.exe", "QJ-Update210.exe",
              ".launcher210-12", "launcher-" + std::string(64, 'f') + ".exe"});
       },
       true},
      {"a name outside the list", [&] { return stage("n", exe_, 1, {"launcher-ABC.exe"}); }, false},
      {"a sub-folder",
       [&] {
         std::string s = stage("d", exe_, 1);
         // The name ready is accepted as a file in the first case, so here the refusal comes from
         // its being a folder.
         tmp_.makeDir(s + "/ready");
         return s;
       },
       false},
      {"a link among the files",
       [&] {
         std::string s = stage("l", exe_, 1);
         // previous.exe is an accepted name as well; being a link is what stops the removal. The
         // link points at the launcher executable itself.
         std::filesystem::create_symlink(exe_, tmp_.join(s + "/previous.exe"));
         return s;
       },
       false},
      {"a folder without the stage prefix",
       [&] {
         tmp_.writeFile("launcher/qj-update210-x/plan.json", "{}");
         return std::string("launcher/qj-update210-x");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rel = c.make();
    base::Error err = removeUpdateStage213(tmp_.join(rel));
    // Success must coincide with the folder being gone, and an error with the folder still being
    // there.
    EXPECT_EQ(!err, c.wantRemoved) << (err ? err.message() : "");
    EXPECT_EQ(tmp_.exists(rel), !c.wantRemoved);
  }
}

// A launcher ready for maintenance of one laid-out release.
class Maintenance : public ::testing::Test {
 protected:
  Maintenance() : release_(testsupport::smallRelease("keep")) {
    testsupport::layOutRelease(tmp_.join("game"), release_);
    l_.installRoot = tmp_.join("game");
    l_.installConfirmed = true;
    l_.manifest = std::make_shared<const clientdist::Manifest>(release_.verifiedManifest());
    l_.realm = std::make_shared<remoteRealm>();  // answers nothing
    l_.maintenanceDelay = std::chrono::milliseconds(1);
    l_.maintainedExecutable = tmp_.join("launcher/" + uniqueName("Launcher"));
  }

  // Stores a record whose root and manifest match the launcher's, but does not start it. Takes the
  // mutex itself, so the tests call it before they lock.
  void arm() {
    auto record = std::make_shared<versionMaintenance>();
    record->root = l_.installRoot;
    record->manifest = l_.manifest;
    std::lock_guard lock(l_.mu);
    l_.versionMaintenance = record;
  }
  bool pending() {
    std::lock_guard lock(l_.mu);
    return l_.versionMaintenance != nullptr;
  }

  testsupport::TempDir tmp_{"dg-maintain"};
  testsupport::ManifestBuilder release_;
  launcher l_;
};

TEST_F(Maintenance, ARecordWaitsWhileAnythingElseRuns) {
  struct Case {
    const char* name;
    std::function<void(launcher&)> set;
  } cases[] = {
      {"the game runs", [](launcher& l) { l.running = true; }},
      {"the game is starting", [](launcher& l) { l.starting = true; }},
      {"release work runs", [](launcher& l) { l.releaseView.Busy = true; }},
      {"no realm client", [](launcher& l) { l.realm.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    arm();
    std::lock_guard lock(l_.mu);
    // Keeps the realm alive across the case that resets it. The flags and the realm are put back
    // before the lock is released, so the next case again differs from a startable launcher in one
    // point only.
    auto saved = l_.realm;
    c.set(l_);
    l_.resumeVersionMaintenanceLocked();
    ASSERT_TRUE(l_.versionMaintenance);
    // Waiting means that the record is still stored but has no task, so a later resume can pick it
    // up.
    EXPECT_FALSE(l_.versionMaintenance->run);
    l_.running = l_.starting = l_.releaseView.Busy = false;
    l_.realm = saved;
  }
}

TEST_F(Maintenance, ARecordForAnotherRootOrReleaseIsDropped) {
  arm();
  {
    std::lock_guard lock(l_.mu);
    // The record still carries the old root, so changing installRoot after arming makes the two
    // disagree. Resume then discards the record instead of leaving it to wait.
    l_.installRoot = tmp_.join("elsewhere");
    l_.resumeVersionMaintenanceLocked();
  }
  EXPECT_FALSE(pending());
}

TEST_F(Maintenance, SwitchedOffByTheBuildNothingStarts) {
  BuildSettings s = BuildSettings::compiled();
  s.desktopLinkAndMaintenanceOff = "1";
  // Must be in force before resume is called. Since the record otherwise fits the launcher, the
  // setting alone keeps it from running, and the record stays stored.
  ScopedBuildSettings scoped(s);
  arm();
  std::lock_guard lock(l_.mu);
  l_.resumeVersionMaintenanceLocked();
  ASSERT_TRUE(l_.versionMaintenance);
  EXPECT_FALSE(l_.versionMaintenance->run);
}

TEST_F(Maintenance, AnUnansweredStatusRetiresNothingAndEndsTheRecord) {
  arm();
  {
    std::lock_guard lock(l_.mu);
    l_.resumeVersionMaintenanceLocked();
    ASSERT_TRUE(l_.versionMaintenance->run);
  }
  // Gives the task at least 10 seconds, 2000 rounds of 5 ms. pending() holds the mutex only for
  // each look.
  for (int i = 0; i < 2000 && pending(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(pending());
  EXPECT_TRUE(tmp_.exists("game/versions/" + release_.identity()));
}

TEST_F(Maintenance, APausedTaskKeepsItsRecordPending) {
  // Replaces the fixture's 1 ms, so the task is still in its delay when the pause arrives and
  // cannot finish first.
  l_.maintenanceDelay = std::chrono::hours(1);
  arm();
  std::lock_guard lock(l_.mu);
  l_.resumeVersionMaintenanceLocked();
  ASSERT_TRUE(l_.versionMaintenance->run);
  l_.pauseVersionMaintenanceLocked();
  ASSERT_TRUE(l_.versionMaintenance);
  EXPECT_FALSE(l_.versionMaintenance->run);
}

}  // namespace
}  // namespace duskgate
