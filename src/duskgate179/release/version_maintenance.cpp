/*
 * Clears away old versions and left-over update stages after a release run has ended ready, and
 * tells whether a running game still uses the installed files. A pending record becomes a
 * background task that waits, asks the realm whether it still names the same release, and then
 * retires versions and prunes the stages beside the executable. A process list that cannot be read
 * stops an install or a prune. The task works without mu and takes it only at its end, to drop its
 * record.
 */
#include "duskgate179/release/version_maintenance.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "clientdist/retention.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/release_documents.h"
#include "duskgate179/selfupdate/process_guard210.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/folder_open.h"
#include "platform/path.h"
#include "platform/process_list.h"
#include "platform/process_paths.h"

namespace duskgate {
namespace {

// The part of a stage's plan that says which executable it updates; the
// other members are checked for their types and otherwise ignored.
struct StagePlan {
  uint32_t ParentPID = 0;
  uint64_t ParentCreated = 0;
  std::string Target;
  std::string OldSHA;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("ParentPID", &StagePlan::ParentPID),
                      base::json::field("ParentCreated", &StagePlan::ParentCreated),
                      base::json::field("Target", &StagePlan::Target),
                      base::json::field("OldSHA", &StagePlan::OldSHA)};
  }
};

// Tells which names a stage may hold; a different one makes removeUpdateStage213 refuse the whole
// folder. The entire name must match, so "launcher-ab.exe" fails for lack of 64 lower-case hex
// digits. The policy file counts only in the edition that is switched on.
bool stageFileName(const std::string& name) {
  static const RE2 kStageFiles(
      "^(candidate\\.exe|previous\\.exe|failed\\.exe|QJ-Update210\\.exe|plan\\.json|ready|"
      "commit|healthy|launcher-[0-9a-f]{64}\\.exe|\\.launcher210-[0-9]+)$");
  if (RE2::FullMatch(name, kStageFiles)) return true;
  return switchOn(buildSettings().korrinEdition) && name == kPartnerPolicyFileName;
}

// inner lies inside outer (a cleaned folder), element by element ignoring
// letter case: the match only refuses an install.
bool inside(const std::string& outer, const std::string& inner) {
  std::vector<std::string> o = platform::pathElements(outer);
  std::vector<std::string> i = platform::pathElements(inner);
  // Makes the test strict: a folder is not inside itself. Comparing whole elements also keeps
  // /g/versions from matching /g/versions2/a.exe.
  if (i.size() <= o.size()) return false;
  for (size_t k = 0; k < o.size(); k++) {
    if (!base::equalFold(o[k], i[k])) return false;
  }
  return true;
}

// Expects a cleaned absolute path: "/a/b" gives "/a", and "/b" gives "/".
std::string folderOf(const std::string& clean) {
  size_t slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

// The plan's Target, or empty when the stage holds no valid plan.
std::string stageTarget(const std::string& stage) {
  std::string plan = platform::joinPath(stage, "plan.json");
  if (securePath210(plan)) return {};
  // Asks for one byte above the limit, so that an oversized plan is recognised and refused instead
  // of being parsed from a cut-off beginning.
  auto bytes = platform::readFileFollowingLinks(plan, kStagePlanMaxBytes + 1);
  if (!bytes || bytes->size() > kStagePlanMaxBytes) return {};
  base::json::ReadOptions lenient;
  lenient.mode = base::json::Mode::lenient;
  auto decoded = base::json::decode<StagePlan>(*bytes, lenient);
  return decoded ? decoded->Target : std::string();
}

// The path a process was started from. Linux lets a running executable be
// replaced; the process then still runs the old file, and the kernel marks
// the path with a suffix that must not hide it from the checks.
std::string startedFrom(std::string executable) {
  constexpr std::string_view kReplaced = " (deleted)";
  if (executable.ends_with(kReplaced)) executable.resize(executable.size() - kReplaced.size());
  return executable;
}

}  // namespace

// False when a process with one of the entry names runs from below root/versions. The file name is
// a first filter; the image path from processIdentity210 decides. A process that has ended in
// between is skipped, while another lookup failure counts as in use, so the caller holds off the
// install.
bool gameFilesIdle229(const std::string& root, const std::vector<std::string>& entries) {
  auto processes = platform::userProcesses();
  if (!processes) return false;
  std::vector<std::string> watched;
  for (const std::string& e : entries) watched.push_back(base::simpleFold(executableFileName(e)));
  const std::string versions = platform::joinPath(platform::cleanPath(root), "versions");
  for (const platform::ProcessEntry& p : *processes) {
    if (p.executable.empty()) continue;
    std::string name = base::simpleFold(executableFileName(startedFrom(p.executable)));
    if (std::find(watched.begin(), watched.end(), name) == watched.end()) continue;
    auto id = processIdentity210(p.pid);
    if (!id) {
      if (base::is(id.error(), platform::ErrProcessGone)) continue;
      return false;
    }
    if (inside(versions, platform::cleanPath(startedFrom(id->image)))) return false;
  }
  return true;
}

// Deletes one stage in two passes. The first checks each entry and the second unlinks, so a
// foreign file or a subfolder leaves the stage whole. A failing unlink ends the work part-way with
// its error.
base::Error removeUpdateStage213(const std::string& stage) {
  std::string clean = platform::cleanPath(stage);
  std::string name = executableFileName(clean);
  if (name.rfind(kUpdateStagePrefix, 0) != 0) return base::newError("not an update stage");
  if (base::Error err = securePath210(clean)) return err;
  auto dir = platform::openFolderFollowing(clean);
  if (!dir) return dir.error();
  auto names = platform::listDir(*dir);
  if (!names) return names.error();
  for (const std::string& entry : *names) {
    auto st = platform::statAt(*dir, entry);
    if (!st || !st->isRegular() || !stageFileName(entry) ||
        securePath210(platform::joinPath(clean, entry)))
      return base::newError("update stage holds other content: " + entry);
  }
  for (const std::string& entry : *names) {
    if (base::Error err = platform::unlinkAt(*dir, entry)) return err;
  }
  // Lets go of the folder before it is removed by name through its parent.
  dir->reset();
  auto parent = platform::openFolderFollowing(folderOf(clean));
  if (!parent) return parent.error();
  return platform::removeDirAt(*parent, name);
}

// Keeps the two newest stages whose plan targets this executable and removes the older ones: of
// three changed at times 50, 40 and 30, the last goes. Nothing is removed while the update helper
// runs, since it may be working from one of them.
void pruneUpdateStages213(const std::string& executable, int ownPid) {
  if (gameOrOtherLauncher210(executable, ownPid)) return;
  auto processes = platform::userProcesses();
  if (!processes) return;
  for (const platform::ProcessEntry& p : *processes) {
    if (base::equalFold(executableFileName(p.executable), kUpdateHelperFileName)) return;
  }
  const std::string folder = folderOf(platform::cleanPath(executable));
  if (securePath210(folder)) return;
  auto dir = platform::openFolderFollowing(folder);
  if (!dir) return;
  auto names = platform::listDir(*dir);
  if (!names) return;
  struct stage {
    std::string path;
    int64_t mtimeNS;
  };
  std::vector<stage> stages;
  for (const std::string& n : *names) {
    auto st = platform::statAt(*dir, n);
    if (st) stages.push_back({platform::joinPath(folder, n), st->mtimeNS});
  }
  // Newest first, so that the count of kept stages falls on the latest ones; equal times stay in
  // listing order.
  std::stable_sort(stages.begin(), stages.end(),
                   [](const stage& a, const stage& b) { return a.mtimeNS > b.mtimeNS; });
  int kept = 0;
  for (const stage& s : stages) {
    if (executableFileName(s.path).rfind(kUpdateStagePrefix, 0) != 0) continue;
    if (securePath210(s.path)) continue;
    // Removing is what a match allows, so the target must be this very file.
    if (stageTarget(s.path) != executable) continue;
    if (kept < 2) {
      kept++;
      continue;
    }
    // A refused stage stays where it is and the loop goes on to the next.
    removeUpdateStage213(s.path);
  }
}

void maintainVersions213(const base::Context& ctx, const std::string& root,
                         const clientdist::Manifest& m, const std::string& executable) {
  std::string exe = executable;
  if (exe.empty()) {
    auto own = platform::executablePath();
    if (!own) return;
    exe = *own;
  }
  const int pid = platform::currentProcessId();
  // Hands over a test instead of a result, so that other processes can be looked for at the moment
  // of removal.
  clientdist::RetainVersions(ctx, root, m, [&] { return !gameOrOtherLauncher210(exe, pid); });
  if (!ctx.done()) pruneUpdateStages213(exe, pid);
}

// ---- launcher ----------------------------------------------------------------

void launcher::resumeVersionMaintenanceLocked() {
  // Starts the pending maintenance once the launcher is idle; the caller holds mu. A record that
  // already has a run, or a launcher that is busy, leaves things as they are for a later call. A
  // record for another root or release is dropped, since its manifest no longer says which version
  // to keep.
  if (switchOn(buildSettings().desktopLinkAndMaintenanceOff)) return;
  auto record = versionMaintenance;
  if (!record || record->run || !realm || starting || running || releaseView.Busy) return;
  if (record->root != installRoot || !manifest || !record->manifest ||
      manifest->Identity != record->manifest->Identity) {
    versionMaintenance.reset();
    return;
  }
  base::Context runCtx = ctx.withCancel();
  auto run = std::make_shared<versionMaintenanceRun>();
  run->cancel = [runCtx] { runCtx.cancel(); };
  record->run = run;
  // The task holds its own reference, so the realm object outlives a change of the member during
  // the wait.
  std::shared_ptr<remoteRealm> captured = realm;
  maintenanceTasks.start(run->cancel, [this, record, run, captured, runCtx] {
    base::CancelOnExit end(runCtx);
    if (base::sleepFor(runCtx, maintenanceDelay)) return;
    auto status = realmReleaseStatus(runCtx, *captured);
    // Never retire anything while the realm announces another release.
    if (status && status->Release == record->manifest->Identity && !runCtx.done())
      maintainVersions213(runCtx, record->root, *record->manifest, maintainedExecutable);
    std::lock_guard lock(mu);
    // Both comparisons matter: the record or its run may have been replaced while this task
    // worked, and the newer one must stay.
    if (versionMaintenance == record && record->run == run) versionMaintenance.reset();
  });
}

}  // namespace duskgate
