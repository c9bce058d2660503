/*
 * Replaces the running executable with a downloaded one, using two processes that meet through
 * marker files in a stage folder. The parent downloads the candidate into the stage, adds a copy
 * of itself as helper and a plan, and starts that helper. The helper checks plan, processes and
 * files again, reports ready, waits for the parent to end, swaps the files and starts the new
 * executable. If that one does not confirm the offered digest in time, the old file goes back.
 * File steps work through folder handles pinned early, and the helper keeps a lock beside the
 * target until it returns.
 */
#include "duskgate179/selfupdate/self_update210.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/time.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/release/version_maintenance.h"
#include "duskgate179/selfupdate/process_guard210.h"
#include "duskgate179/selfupdate/update_children210.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "platform/process_wait.h"

namespace duskgate {
namespace {

using Clock = std::chrono::steady_clock;

base::Time now() { return base::Time::fromSystem(std::chrono::system_clock::now()); }

void step(const UpdateStepHook& hook, std::string_view name) {
  if (hook) hook(0, name);
}

// The size test comes first because substr with a wrapped offset would throw: "exe" has 3
// characters and is refused, while "a.EXE" passes.
bool endsWithExe(std::string_view path) {
  return path.size() >= 4 && base::equalFoldASCII(path.substr(path.size() - 4), ".exe");
}

// ---- plan ----------------------------------------------------------------------

// Steps 2 to 6 of the strict reader, on a stage already pinned.
base::Result<VerifiedUpdatePlan> readPlanIn(const ControlPins& stage) {
  // The file is opened relative to the pinned folder, so a stage path renamed meanwhile cannot
  // lead to another plan.
  auto file = platform::openBeneath(stage.folderHandle(), kUpdatePlanFile,
                                    platform::kReadOnly | platform::kNonBlock);
  if (!file)
    return platform::withPath(file.error(), platform::joinPath(stage.folder(), kUpdatePlanFile));
  // A value that does not end within the limit fails to decode.
  auto bytes = platform::readUpTo(*file, kStagePlanMaxBytes);
  if (!bytes) return bytes.error();
  VerifiedUpdatePlan out;
  if (base::Error err = base::json::decodeInto(
          *bytes, out.plan,
          {.mode = base::json::Mode::strict, .trailingText = errPlanTrailingData.message()}))
    // The reader gives the trailing-data text; the sentinel is ours.
    return err.message() == errPlanTrailingData.message() ? errPlanTrailingData : err;

  const updatePlan210& plan = out.plan;
  // A relative path would depend on the working directory, and an embedded NUL would make the
  // system see a shorter path than the one checked here.
  if (!platform::isAbsolutePath(plan.Target) || platform::hasNul(plan.Target)) return errPlanTarget;
  const std::string target = platform::cleanPath(plan.Target);
  // The stage must lie directly in the target's folder: target /g/a.exe goes with a stage
  // /g/<stage name>, since both give /g. A plan naming an executable anywhere else is refused.
  if (!base::equalFold(updateFolderOf(target), updateFolderOf(stage.folder())) ||
      !updateStageName210(updateNameOf(stage.folder())) || !endsWithExe(target))
    return errPlanTarget;
  if (base::Error err = securePath210(target)) return err;

  // The key comes from launcher.json beside the target and not from the plan, so the plan's policy
  // must verify against what is configured there.
  auto cfg = loadLauncherConfig(platform::joinPath(updateFolderOf(target), "launcher.json"));
  if (!cfg) return cfg.error();
  auto key = base::hexDecode(cfg->ControlKey);
  if (!key) return key.error();
  // The helper is a process of its own, so it verifies the policy again, at the present time,
  // instead of relying on the parent's earlier check.
  auto doc = launchercontrol210::ParseAndVerify(plan.Policy.bytes, *key, now());
  if (!doc) return doc.error();
  auto sequence = currentLauncherSequence210();
  // Only a strictly newer build passes: with a current sequence of 7, an offer of 7 or 6 is
  // refused and 8 is accepted. This also ensures Launcher is set, which HelperRun::update()
  // dereferences without a test.
  if (!doc->Launcher || !sequence || doc->Launcher->Sequence <= *sequence) return errPlanVersion;
  out.document = std::move(*doc);
  return out;
}

// ---- rollback ------------------------------------------------------------------

// The folders a rollback works in: the target's and the one of previous.exe.
base::Error rollbackAt(const updatePlan210& plan, const platform::Fd& targetDir,
                       const platform::Fd& backupDir, std::string_view previousPath,
                       const base::Error& cause, const UpdateStepHook& hook) {
  const std::string target = platform::cleanPath(plan.Target);
  const std::string targetName = updateNameOf(target);
  // Each pair is a folder and a name: the file to replace, its replacement, and where the replaced
  // file goes. The previous executable returns to the target's name and the new one is kept in the
  // backup folder under the failed name.
  base::Error err = swapUpdateFilesAt210(
      {targetDir, targetName, backupDir, updateNameOf(previousPath), backupDir, kUpdateFailedFile},
      hook);
  // The message names the backup's path, because the old executable may still be there and not at
  // the target.
  if (err)
    return base::withCause(fmt::format("舊版保留在 {}: {}", previousPath, err.message()), err);
  step(hook, "start-old");
  // Only started: the restored launcher reports the recovery itself.
  (void)UpdateChild::start(target, {std::string(kUpdateRecoveredArgument)}, updateFolderOf(target));
  // A rollback that worked still returns the reason for it, so the caller sees that the update
  // failed.
  return cause;
}

// ---- helper --------------------------------------------------------------------

struct HelperRun {
  // Context and options are only referenced and must outlive the run.
  const base::Context& ctx;
  const SelfUpdateOptions& options;
  ControlPins stage;
  VerifiedUpdatePlan verified;
  // Besides excluding other holders, the lock supplies the pinned target folder that targetDir()
  // returns, so it must stay held as long as that handle is used.
  ControlUnlock lock;
  // The open handle keeps the later wait on the process that was checked, even if its number is
  // given to another one.
  ProcessIdentity parent;
  HeldUpdateFile candidate;
  HeldUpdateFile target;
  std::string targetPath, targetName;

  const launchercontrol210::Update& update() const { return *verified.document.Launcher; }
  const platform::Fd& stageDir() const { return stage.folderHandle(); }
  const platform::Fd& targetDir() const { return lock.pins().folderHandle(); }
  // File steps use the handles, but programs are started by path. This confirms that both still
  // mean the same folders.
  bool foldersPinned() const { return stage.stillPinned() && lock.pins().stillPinned(); }
  // Valid only after the swap, since it needs the previous executable to be in the stage.
  base::Error rollback(const base::Error& cause) {
    return rollbackAt(verified.plan, targetDir(), stageDir(),
                      platform::joinPath(stage.folder(), kUpdatePreviousFile), cause, options.step);
  }
};

// Steps 5 to 8: the parent and the candidate are what the plan says, then
// `ready`.
base::Error checkParentAndCandidate(HelperRun& run) {
  const updatePlan210& plan = run.verified.plan;
  auto parent = processIdentity210(int(plan.ParentPID));
  if (!parent) return parent.error();
  // A process number alone can be reused. If the parent ended and its number went to another
  // process, the start time differs and the helper stops before touching a file.
  if (parent->created != plan.ParentCreated || !base::equalFold(parent->image, run.targetPath))
    return errParentIdentity;
  run.parent = std::move(*parent);
  if (base::Error err = gameOrOtherLauncher210(run.targetPath, int(plan.ParentPID))) return err;

  auto candidate = holdUpdateFile210(run.stageDir(), kUpdateCandidateFile);
  // Digest and size are compared with the verified policy, not with anything the plan states. A
  // candidate that cannot be opened gives the same error as a wrong digest.
  if (!candidate || candidate->digest != run.update().SHA256) return errCandidateDigest;
  if (candidate->status.size != run.update().Size) return errCandidateSize;
  run.candidate = std::move(*candidate);

  if (!run.foldersPinned()) return errUpdateFolderMoved;
  step(run.options.step, "ready");
  // The marker's content is the old file's digest, which is what the parent polls for in
  // prepareSelfUpdate210. It is written only after the checks above, because the parent hands over
  // as soon as it sees it.
  return saveControlAt210(run.stageDir(), kUpdateReadyMarker, plan.OldSHA);
}

// Steps 9 and 10, and the candidate checked once more right before the swap
// through the handle it was first hashed through.
base::Error awaitParentEnd(HelperRun& run) {
  // A failed wait and a timeout are treated alike: the parent may still be running, so nothing is
  // replaced.
  auto ended = platform::waitProcessEnd(run.ctx, run.parent.handle, run.options.parentExit);
  if (!ended || !*ended) return errParentStillRunning;
  // Asked a second time because a game or another launcher may have started while the helper was
  // waiting.
  if (base::Error err = gameOrOtherLauncher210(run.targetPath, int(run.verified.plan.ParentPID)))
    return err;
  // Hashed after the parent has ended and right before the swap. If the file is no longer the one
  // the plan describes, it is left alone.
  auto target = holdUpdateFile210(run.targetDir(), run.targetName);
  if (!target || target->digest != run.verified.plan.OldSHA) return errTargetChanged;
  run.target = std::move(*target);
  if (!stillHeldUpdateFile210(run.candidate, run.stageDir(), kUpdateCandidateFile))
    return errCandidateDigest;
  if (!run.foldersPinned()) return errUpdateFolderMoved;
  return {};
}

// Steps 12 to 14: the new launcher acknowledges, exits or runs out of time.
// Its exit is looked at before the marker in each round: a launcher that
// wrote the marker and ended at once is no working launcher.
base::Error awaitAcknowledgement(HelperRun& run) {
  const std::string stagePath = run.stage.folder();
  step(run.options.step, "start-new");
  auto child = UpdateChild::start(run.targetPath, {std::string(kUpdateAckArgument), stagePath},
                                  updateFolderOf(run.targetPath));
  // The new file is already in place from here on, so a failure must go through rollback and not
  // simply return.
  if (!child) return run.rollback(child.error());
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline = Clock::now() + run.options.acknowledgement;
  while (Clock::now() < deadline) {
    if (auto exit = (*child)->exited())
      return run.rollback(base::newError("新版啟動退出: " + updateExitText210(*exit)));
    // The content must equal the offered digest, so an absent, empty or different marker just
    // means another round.
    if (markerHoldsAt210(run.stageDir(), kUpdateHealthyMarker, run.update().SHA256)) return {};
    if (base::Error err = base::sleepFor(run.ctx, run.options.poll)) return run.rollback(err);
  }
  (void)(*child)->kill();
  (void)(*child)->waitExit(run.ctx);
  // The kill and the wait come before the rollback so that the old launcher is not started beside
  // a new one that hangs.
  return run.rollback(errAckTimeout);
}

}  // namespace

// ---- parent ----------------------------------------------------------------------

base::Error prepareSelfUpdate210(const base::Context& ctx, net::HttpsClient& client,
                                 const std::string& configPath, const launcherConfig& config,
                                 const SelfUpdateOptions& options) {
  // 1, 2.
  if (!config.controlUpdate210) return {};
  const launchercontrol210::Update& update = *config.controlUpdate210;
  auto exe = platform::executablePath();
  if (!exe) return exe.error();
  const std::string target = *exe;
  const std::string folder = updateFolderOf(target);

  // 3 to 5.
  if (!configPath.empty()) {
    // The helper reads launcher.json beside the target. A launcher started with another config
    // file would stage an update that the helper then judges by different settings.
    auto abs = platform::absolutePath(configPath);
    if (!abs || !base::equalFold(*abs, platform::joinPath(folder, "launcher.json")))
      return errCustomConfigEntry;
  }
  if (!buildSettings().builtinLauncherConfig.empty()) return errBuiltinConfigUpdate;
  if (base::Error err = securePath210(target)) return err;
  if (base::Error err = gameOrOtherLauncher210(target, platform::currentProcessId())) return err;

  // 6, 7. Until the helper runs, the stage goes again on every way out.
  auto folderPins = pinControlDirectories210(folder);
  if (!folderPins) return errLauncherFolderReadOnly;
  auto stageName = createUpdateStage210(folderPins->folderHandle());
  if (!stageName) return errLauncherFolderReadOnly;
  const std::string stagePath = platform::joinPath(folder, *stageName);
  // Decides whether cleanup deletes the stage. Once the helper runs, the stage holds its
  // executable, plan and markers and must stay.
  bool helperStarted = false;
  std::optional<ControlPins> stage;
  UpdateProgressWindow progress;
  // The order matters: the progress display stops first, then the pins are released, and only then
  // is the stage removed. The lambda captures by reference, so what it uses is declared above it.
  base::ScopeExit cleanup([&] {
    if (progress.stop) progress.stop();
    if (stage) (*stage)();
    (*folderPins)();
    if (!helperStarted) (void)removeUpdateStage213(stagePath);
  });
  auto pinned = pinControlDirectories210(stagePath);
  if (!pinned) return pinned.error();
  stage = std::move(*pinned);
  const platform::Fd& stageDir = stage->folderHandle();
  if (options.beginProgress) progress = options.beginProgress();

  // 8.
  auto staged = stageLauncherProgress210(ctx, client, stagePath, progress.set, update, config);
  if (!staged) return staged.error();
  const std::string stagedPath = platform::cleanPath(*staged);
  // The rename below uses only the file name inside the stage, so a download placed elsewhere must
  // be refused here.
  if (updateFolderOf(stagedPath) != stagePath) return errCandidateDigest;

  // 9, 10.
  auto oldSHA = hashUpdateFile210(target);
  if (!oldSHA) return oldSHA.error();
  // An offer identical to the running file is refused, since the swap would only bring back the
  // same build.
  if (*oldSHA == update.SHA256) return errAlreadyOfferedFile;
  // The helper reads the parent through the same function, so the start time saved in the plan
  // compares directly with the one it sees.
  auto own = processIdentity210(platform::currentProcessId());
  if (!own) return own.error();
  if (!base::equalFold(own->image, target)) return errOwnIdentity;
  const uint64_t created = own->created;
  own->handle.reset();

  // 11. The candidate and the helper must be runnable.
  if (base::Error err =
          platform::renameAt(stageDir, updateNameOf(stagedPath), stageDir, kUpdateCandidateFile))
    return err;
  {
    auto candidate = platform::openBeneath(stageDir, kUpdateCandidateFile, platform::kReadOnly);
    if (!candidate) return candidate.error();
    if (base::Error err = platform::setMode(*candidate, 0700)) return err;
  }
  auto self = platform::openPath(target, platform::kReadOnly | platform::kNonBlock);
  if (!self) return self.error();
  // Reading one byte beyond the limit tells a file of exactly the limit from a larger one: with a
  // limit of 100, a result of 101 bytes means too large.
  auto bytes = platform::readUpTo(*self, size_t(kMaxUpdateFileBytes) + 1);
  if (!bytes) return bytes.error();
  if (bytes->size() > size_t(kMaxUpdateFileBytes)) return errUpdateFileKind;
  // The helper later hashes itself against OldSHA. If the executable changed between the hash
  // above and this read, the helper refuses to run.
  if (base::Error err = saveControlAt210(stageDir, kUpdateHelperFileName, *bytes, 0700)) return err;

  // 12.
  updatePlan210 plan{uint32_t(platform::currentProcessId()), created, target, *oldSHA,
                     base::json::Raw{config.controlPolicy210}};
  if (base::Error err = saveControlAt210(stageDir, kUpdatePlanFile, base::json::encode(plan)))
    return err;

  // 13. From here on the stage stays whatever happens.
  auto helper = UpdateChild::start(platform::joinPath(stagePath, kUpdateHelperFileName),
                                   {std::string(kApplyUpdateArgument)}, stagePath);
  // A failed start leaves helperStarted false, so the stage is still removed.
  if (!helper) return helper.error();
  helperStarted = true;

  // 14.
  const auto deadline = Clock::now() + options.helperReady;
  while (Clock::now() < deadline) {
    // Success is reported as an error value too, so that the caller stops starting up: the helper
    // goes on only after this process has ended.
    if (markerHoldsAt210(stageDir, kUpdateReadyMarker, *oldSHA)) return errLauncherUpdateHandoff;
    if ((*helper)->exited()) return errHelperFailed;
    if (base::Error err = base::sleepFor(ctx, options.poll)) return err;
  }
  return errHelperNotReady;
}

// ---- helper ----------------------------------------------------------------------

base::Error applySelfUpdateAt210(const base::Context& ctx, const std::string& helperPath,
                                 const SelfUpdateOptions& options) {
  // 1, 2.
  const std::string helper = platform::cleanPath(helperPath);
  // Requiring the helper's file name refuses an ordinary launcher that was merely started with the
  // apply argument.
  if (!platform::isAbsolutePath(helper) || updateNameOf(helper) != kUpdateHelperFileName)
    return errHelperEntry;
  auto stage = pinControlDirectories210(updateFolderOf(helper));
  if (!stage) return stage.error();
  auto verified = readPlanIn(*stage);
  if (!verified) return verified.error();
  // The six empty braces stand for lock, parent, candidate, target and the two target strings,
  // which the steps below fill in. A new member must keep this order.
  HelperRun run{ctx, options, std::move(*stage), std::move(*verified), {}, {}, {}, {}, {}, {}};
  run.targetPath = platform::cleanPath(run.verified.plan.Target);
  run.targetName = updateNameOf(run.targetPath);

  // 3, 4.
  auto own = hashUpdateFile210(helper);
  // The helper must be an exact copy of the executable it is about to replace, which ties the
  // running code to this plan.
  if (!own || *own != run.verified.plan.OldSHA) return errHelperIdentity;
  // Taken before the parent and candidate are checked and kept in run until the return, so the
  // checks, the swap and a rollback all happen under one lock.
  auto lock = lockControl210(
      ctx, platform::joinPath(updateFolderOf(run.targetPath), kUpdateLockFile), options.lock);
  if (!lock) return lock.error();
  run.lock = std::move(*lock);

  // 5 to 10.
  if (base::Error err = checkParentAndCandidate(run)) return err;
  if (base::Error err = awaitParentEnd(run)) return err;

  // 11. Nothing was replaced when the swap fails.
  if (base::Error err = swapUpdateFilesAt210(
          {run.targetDir(), run.targetName, run.stageDir(), kUpdateCandidateFile, run.stageDir(),
           kUpdatePreviousFile, &run.target.fd, &run.candidate.fd},
          options.step))
    return err;
  run.target = {};
  run.candidate = {};

  // 12 to 14.
  return awaitAcknowledgement(run);
}

// For callers that have only a path: it is checked and pinned here, then read by the same code the
// helper uses. The pins last only for this call.
base::Result<VerifiedUpdatePlan> readUpdatePlan210(std::string_view stage) {
  if (base::Error err = securePath210(stage)) return err;
  auto pins = pinControlDirectories210(stage);
  if (!pins) return pins.error();
  return readPlanIn(*pins);
}

// The way back for callers without pinned folders. It checks and pins both paths itself, then
// shares rollbackAt with the helper.
base::Error rollbackUpdate210(const updatePlan210& plan, std::string_view previous,
                              const base::Error& cause, const UpdateStepHook& hook) {
  const std::string target = platform::cleanPath(plan.Target);
  const std::string backup = platform::cleanPath(previous);
  // Failures before the swap carry the backup's location as well, so the old executable can be
  // found by hand.
  auto keep = [&](const base::Error& err) {
    return base::withCause(fmt::format("舊版保留在 {}: {}", previous, err.message()), err);
  };
  for (std::string_view p : {std::string_view(target), std::string_view(backup)})
    if (base::Error err = securePath210(p)) return keep(err);
  auto targetPins = pinControlDirectories210(updateFolderOf(target));
  if (!targetPins) return keep(targetPins.error());
  auto backupPins = pinControlDirectories210(updateFolderOf(backup));
  if (!backupPins) return keep(backupPins.error());
  return rollbackAt(plan, targetPins->folderHandle(), backupPins->folderHandle(), backup, cause,
                    hook);
}

// ---- program entry's forms ----------------------------------------------------------

base::Error prepareSelfUpdate210(net::HttpsClient& client, const std::string& configPath,
                                 const launcherConfig& config) {
  // Start-up runs this before its interrupt context exists, and the download
  // is not to be cancelled.
  SelfUpdateOptions options;
  options.beginProgress = nativeUpdateProgress();
  return prepareSelfUpdate210(base::Context::background(), client, configPath, config, options);
}

base::Error applySelfUpdate210() {
  // The running file's own path decides the stage: its folder is taken as the stage, and any name
  // but the helper's is refused.
  auto self = platform::executablePath();
  if (!self) return self.error();
  // The helper process does nothing else: this is the root of its one chain.
  return applySelfUpdateAt210(base::Context::background(), *self, {});
}

}  // namespace duskgate
