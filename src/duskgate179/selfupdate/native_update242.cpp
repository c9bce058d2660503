/*
 * Replaces the running native shell with a newer signed one, using two processes that talk through
 * marker files in a stage folder beside the shell. The engine, a child of the shell, downloads the
 * candidate, writes a copy of itself and a plan into the stage and starts that copy as helper. The
 * helper repeats the checks from the plan and writes the ready marker; the engine answers with the
 * commit marker. Once the shell has ended, the helper swaps the files, starts the new shell and
 * waits for its healthy marker, putting the old shell back if that doesn't come.
 */
#include "duskgate179/selfupdate/native_update242.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/crypto.h"
#include "base/scope.h"
#include "base/text.h"
#include "duskgate179/control/korrin_pair.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/release/version_maintenance.h"
#include "duskgate179/selfupdate/launcher_package241.h"
#include "duskgate179/selfupdate/process_guard210.h"
#include "duskgate179/selfupdate/self_update210.h"
#include "duskgate179/selfupdate/update_children210.h"
#include "duskgate179/selfupdate/vhm_policy241.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "platform/process_wait.h"

namespace duskgate {
namespace {

using Clock = std::chrono::steady_clock;

// An unset hook is skipped, so callers can name their steps without testing for one.
void step(const UpdateStepHook& hook, std::string_view name) {
  if (hook) hook(0, name);
}

bool partnerEdition() { return switchOn(buildSettings().korrinEdition); }

// ---- plan ----------------------------------------------------------------------

// Steps 2 to 7 of the strict reader, on a stage already pinned.
base::Result<VerifiedNativePlan> readPlanIn(const ControlPins& stage, std::string_view key) {
  const std::string planPath = platform::joinPath(stage.folder(), kUpdatePlanFile);
  if (base::Error err = securePath210(planPath)) return err;
  // The plan is opened through the pinned folder's handle, not by its path, so it comes from the
  // folder that was pinned even if the path has since come to lead elsewhere.
  auto file = platform::openBeneath(stage.folderHandle(), kUpdatePlanFile,
                                    platform::kReadOnly | platform::kNonBlock);
  if (!file) return platform::withPath(file.error(), planPath);
  // The extra byte tells a plan of exactly the maximum size, which is accepted, from a longer one.
  auto bytes = platform::readUpTo(*file, kStagePlanMaxBytes + 1);
  if (!bytes || bytes->size() > kStagePlanMaxBytes) return errNativePlan;

  VerifiedNativePlan out;
  // Text after the JSON value is reported with errNativePlan's message; that case is mapped back
  // to errNativePlan itself, so callers can compare by identity. Other decoding errors pass
  // through unchanged.
  if (base::Error err = base::json::decodeInto(
          *bytes, out.plan,
          {.mode = base::json::Mode::strict, .trailingText = errNativePlan.message()}))
    return err.message() == errNativePlan.message() ? errNativePlan : err;
  const nativeUpdatePlan242& plan = out.plan;
  // The target must lie in the folder that holds the stage, letter case aside: a stage D:\Games\S
  // goes with D:\Games\a.exe but not with D:\Other\a.exe. A zero process id or creation time can't
  // identify the shell and is refused.
  if (!platform::isAbsolutePath(plan.Target) ||
      !base::equalFold(updateFolderOf(platform::cleanPath(plan.Target)),
                       updateFolderOf(stage.folder())) ||
      plan.ParentPID == 0 || plan.ParentCreated == 0 || !isLauncherDigest241(plan.OldSHA) ||
      !isLauncherDigest241(plan.HelperSHA))
    return errNativePlan;
  if (base::Error err = secureNativeUpdateTarget242(plan.Target)) return err;

  std::string official;
  // The plan has no field for the official policy, so the partner edition reads it from the file
  // that prepareNativeSelfUpdate242 saved in the stage. Otherwise it stays empty and
  // nativeUpdatePolicy242 doesn't look at it.
  if (partnerEdition()) {
    auto text = readKorrinPolicy(platform::joinPath(stage.folder(), kPartnerPolicyFileName));
    if (!text) return errKorrinMismatch;
    official = std::move(*text);
  }
  // The signature is checked again on the policy text inside the plan, so the sequence, size and
  // digest used later come from the signed document and not from loose plan fields.
  auto doc = nativeUpdatePolicy242(plan.Policy.bytes, key, official);
  if (!doc) return doc.error();
  out.document = std::move(*doc);
  return out;
}

base::Result<ControlPins> pinNativeStage(std::string_view stageIn) {
  if (!platform::isAbsolutePath(stageIn)) return errNativeStage;
  const std::string stage = platform::cleanPath(stageIn);
  // The folder's name must have the form of an update stage before anything in it is pinned or
  // read.
  if (!updateStageName210(updateNameOf(stage)) || securePath210(stage)) return errNativeStage;
  return pinControlDirectories210(stage);
}

// ---- restart and restore --------------------------------------------------------

base::Error restartIn(const base::Context& ctx, std::string_view shellPath,
                      const ControlPins& stage, std::string_view newDigest,
                      const NativeUpdateOptions& options) {
  const std::string shell = platform::cleanPath(shellPath);
  step(options.step, "start-new");
  // The new shell learns the stage folder from its arguments; that is where its healthy marker has
  // to appear.
  auto child = UpdateChild::start(shell, {std::string(kNativeUpdateAckArgument), stage.folder()},
                                  updateFolderOf(shell));
  if (!child) return child.error();
  // The exit is looked at before the marker, as the executable update does.
  const auto deadline = Clock::now() + options.acknowledgement;
  while (Clock::now() < deadline) {
    // A new shell that wrote its marker but ended before this look still counts as failed, because
    // a healthy update needs a running shell.
    if (auto exit = (*child)->exited())
      return base::newError("新版登入器未完成啟動確認：" + updateExitText210(*exit));
    // The marker must hold the new file's digest; one with other content is ignored and the wait
    // goes on.
    if (markerHoldsAt210(stage.folderHandle(), kUpdateHealthyMarker, newDigest)) return {};
    // The pause never runs past the deadline: with a tick of 200 ms and 50 ms left, it sleeps 50
    // ms.
    if (base::Error err =
            base::sleepFor(ctx, std::min<Clock::duration>(options.tick, deadline - Clock::now())))
      return err;
  }
  (void)(*child)->kill();
  (void)(*child)->waitExit(ctx);
  // The kill and the wait come before this return because restoreIn moves the new shell's file
  // next, and it shouldn't still be running from it.
  return errNativeAckTimeout;
}

base::Error restoreIn(std::string_view shellPath, const platform::Fd& shellDir,
                      const ControlPins& stage, const launchercontrol210::Update& update,
                      const UpdateStepHook& hook) {
  const std::string shell = platform::cleanPath(shellPath);
  const std::string previous = platform::joinPath(stage.folder(), kUpdatePreviousFile);
  // This is the forward swap with the roles turned round: the previous file goes back under the
  // shell's name and the new shell is set aside in the stage as the failed file. If it fails, the
  // message names the backup so that the player can find it.
  if (base::Error err =
          swapUpdateFilesAt210({shellDir, updateNameOf(shell), stage.folderHandle(),
                                kUpdatePreviousFile, stage.folderHandle(), kUpdateFailedFile},
                               hook))
    return base::withCause(fmt::format("舊登入器備份在 {}：{}", previous, err.message()), err);
  // The marker is written only after the old shell is back, and it keeps nativeUpdateFailed242
  // from letting the same update run again. If writing it fails, the old shell is in place but
  // isn't started, which is why the message asks the player to open it.
  step(hook, "failed-marker");
  if (base::Error err =
          saveControlAt210(shellDir, updateNameOf(shell) + std::string(kNativeUpdateFailedSuffix),
                           nativeUpdateFailedText242(update)))
    return base::withCause("已恢復舊登入器，請重新開啟：" + err.message(), err);
  return {};
}

// ---- helper ----------------------------------------------------------------------

struct NativeHelperRun {
  // Both references must outlive the run, which lives only inside applyNativeSelfUpdateAt242.
  const base::Context& ctx;
  const NativeUpdateOptions& options;
  ControlPins stage;
  VerifiedNativePlan verified;
  // Besides the lock this holds the pins of the shell's folder, so targetDir() and foldersPinned()
  // may be used only after the lock has been taken.
  ControlUnlock lock;
  ProcessIdentity shell;
  HeldUpdateFile candidate;
  HeldUpdateFile target;
  std::string targetPath, targetName, candidatePath;

  // The dereference relies on nativeUpdatePolicy242 having refused a document without a Launcher
  // entry.
  const launchercontrol210::Update& update() const { return *verified.document.Launcher; }
  const nativeUpdatePlan242& plan() const { return verified.plan; }
  const platform::Fd& stageDir() const { return stage.folderHandle(); }
  const platform::Fd& targetDir() const { return lock.pins().folderHandle(); }
  bool foldersPinned() const { return stage.stillPinned() && lock.pins().stillPinned(); }
};

// Steps 7 to 11: the shell process, its engine and the candidate, then
// `ready`.
base::Error checkShellAndCandidate(NativeHelperRun& run) {
  auto shell = processIdentity210(int(run.plan().ParentPID));
  if (!shell) return shell.error();
  // A process id can be reused after its process ends, so the creation time and image path must
  // match as well before the helper treats this process as the shell.
  if (shell->created != run.plan().ParentCreated || !base::equalFold(shell->image, run.targetPath))
    return errNativeShellIdentity;
  // The identity is kept because awaitShellEnd waits on its handle; looking the id up again later
  // could find a different process.
  run.shell = std::move(*shell);
  if (base::Error err = gameOrOtherLauncher210(run.targetPath, int(run.plan().ParentPID)))
    return err;
  // HelperSHA is the digest of the engine the helper was copied from, so this ties the shell on
  // disk to the engine that planned the update.
  if (base::Error err = verifyNativeShellEngine242(run.targetPath, run.plan().HelperSHA))
    return err;
  // The candidate is held from here until the swap, and awaitShellEnd checks that the held file is
  // still the one under that name.
  auto candidate = holdUpdateFile210(run.stageDir(), kUpdateCandidateFile);
  if (!candidate) return candidate.error();
  if (base::Error err = verifyHeldLauncherPackage241(*candidate, run.candidatePath, run.update()))
    return err;
  run.candidate = std::move(*candidate);
  if (!run.foldersPinned()) return errUpdateFolderMoved;
  step(run.options.step, "ready");
  // Ready is written last, after every check above has passed. It carries the old shell's digest,
  // which the engine compares before it commits.
  return saveControlAt210(run.stageDir(), kUpdateReadyMarker, run.plan().OldSHA);
}

// Steps 12 to 16. Nothing to do (and no error) without the engine's
// go-ahead.
base::Result<bool> awaitShellEnd(NativeHelperRun& run) {
  auto ended = platform::waitProcessEnd(run.ctx, run.shell.handle, run.options.shellExit);
  // The commit marker is judged before the result of the wait. Without it the helper leaves
  // quietly with the files untouched, even if the wait failed or the shell still runs.
  if (!markerHoldsAt210(run.stageDir(), kUpdateCommitMarker, run.plan().OldSHA)) return false;
  // A failed wait and one that ran out of time are treated alike, since neither shows that the
  // shell has ended.
  if (!ended || !*ended) return errParentStillRunning;
  // The earlier look is out of date after the wait, during which a game or another launcher could
  // have started.
  if (base::Error err = gameOrOtherLauncher210(run.targetPath, int(run.plan().ParentPID)))
    return err;
  auto target = holdUpdateFile210(run.targetDir(), run.targetName);
  // The shell's file must still have the digest recorded in the plan; if it was replaced
  // meanwhile, the swap would set aside a different file as the backup.
  if (!target || target->digest != run.plan().OldSHA) return errNativeShellChanged;
  run.target = std::move(*target);
  if (!stillHeldUpdateFile210(run.candidate, run.stageDir(), kUpdateCandidateFile))
    return ErrSiblingDigest;
  // The content is verified again on the held file, because the first check was made before a wait
  // that may have been long.
  if (base::Error err =
          verifyHeldLauncherPackage241(run.candidate, run.candidatePath, run.update()))
    return err;
  if (!run.foldersPinned()) return errUpdateFolderMoved;
  return true;
}

// Steps 18 and 19.
base::Error restartOrRestore(NativeHelperRun& run) {
  base::Error restart =
      restartIn(run.ctx, run.targetPath, run.stage, run.update().SHA256, run.options);
  if (!restart) return {};
  // A failed restore is reported together with the failed restart, so neither reason is lost.
  if (base::Error err =
          restoreIn(run.targetPath, run.targetDir(), run.stage, run.update(), run.options.step))
    return base::join({restart, err});
  step(run.options.step, "start-old");
  // The old shell gets no arguments, so unlike the new one it isn't asked to acknowledge an
  // update.
  auto old = UpdateChild::start(run.targetPath, {}, updateFolderOf(run.targetPath));
  if (!old) return base::join({restart, old.error()});
  // The old shell runs again and the failed-update marker stands.
  return {};
}

}  // namespace

// ---- engine side -------------------------------------------------------------------

base::Error prepareNativeSelfUpdate242(const base::Context& ctx,
                                       const std::shared_ptr<net::HttpsClient>& client,
                                       const LauncherProgress& progress,
                                       const launcherConfig& config,
                                       const NativeUpdateOptions& options) {
  // 1 to 4.
  auto key = nativeUpdateKey242(config.ControlKey);
  if (!key) return key.error();
  auto doc = nativeUpdatePolicy242(config.controlPolicy210, *key, config.korrinOfficialPolicy);
  if (!doc) return doc.error();
  const launchercontrol210::Update& update = *doc->Launcher;
  auto sequence = currentLauncherSequence210();
  // The update in the signed policy must equal the one the config offers and be newer than this
  // build: a build with sequence 41 accepts 42 but refuses 41.
  if (!config.controlUpdate210 || !(*config.controlUpdate210 == update) || !sequence ||
      update.Sequence <= *sequence)
    return errNativeVersionMismatch;
  if (nativeUpdateFailed242(config)) return errNativeFailedBefore;

  // 5 to 7. The shell is this process's parent.
  if (!platform::isAbsolutePath(config.desktopLauncher)) return errNativeTarget;
  const std::string target = platform::cleanPath(config.desktopLauncher);
  if (base::Error err = secureNativeUpdateTarget242(target)) return err;
  const int shellPid = platform::parentProcessId();
  auto shell = processIdentity210(shellPid);
  if (!shell) return shell.error();
  // The process to be waited for must be running from the very file that will be replaced, so an
  // engine started by some other program stops here.
  if (!base::equalFold(shell->image, target)) return errNativeParent;
  const uint64_t created = shell->created;
  if (base::Error err = gameOrOtherLauncher210(target, shellPid)) return err;

  // 8 to 11.
  auto oldSHA = hashUpdateFile210(target);
  if (!oldSHA) return oldSHA.error();
  // Equal digests mean the offered shell is already installed, and a swap would change nothing.
  if (*oldSHA == update.SHA256) return errNativeAlreadyOffered;
  auto engine = platform::executablePath();
  if (!engine) return engine.error();
  auto helperSHA = hashUpdateFile210(*engine);
  if (!helperSHA) return helperSHA.error();
  // The helper will be a copy of this engine, so the shell must carry an engine with the same
  // digest; the helper repeats this check against the plan.
  if (base::Error err = verifyNativeShellEngine242(target, *helperSHA)) return err;
  pruneUpdateStages213(target, shellPid);

  // 12. Until the helper runs, the stage goes again on every way out.
  auto folderPins = pinControlDirectories210(updateFolderOf(target));
  if (!folderPins) return folderPins.error();
  auto stageName = createUpdateStage210(folderPins->folderHandle());
  if (!stageName) return stageName.error();
  const std::string stagePath = platform::joinPath(updateFolderOf(target), *stageName);
  bool helperStarted = false;
  std::optional<ControlPins> stage;
  // The pins are given up before the stage is removed. The optional stays empty until the stage is
  // pinned, so a failure to pin it still removes the new folder.
  base::ScopeExit cleanup([&] {
    if (stage) (*stage)();
    (*folderPins)();
    if (!helperStarted) (void)removeUpdateStage213(stagePath);
  });
  auto pinned = pinControlDirectories210(stagePath);
  if (!pinned) return pinned.error();
  stage = std::move(*pinned);
  const platform::Fd& stageDir = stage->folderHandle();

  // 13 to 15.
  auto staged =
      stageVerifiedNative251(ctx, client, stagePath, progress, *doc, config, options.stage);
  if (!staged) return staged.error();
  const std::string stagedPath = platform::cleanPath(*staged);
  // The download must lie directly in the stage, because the rename below uses only its name
  // relative to the stage's handle.
  if (updateFolderOf(stagedPath) != stagePath) return ErrSiblingDigest;
  if (partnerEdition()) {
    if (base::Error err = verifyKorrinMarker(stagedPath)) return err;
    if (base::Error err =
            saveControlAt210(stageDir, kPartnerPolicyFileName, config.korrinOfficialPolicy))
      return err;
  }
  // A fixed name lets the helper find the candidate without a path in the plan.
  if (base::Error err =
          platform::renameAt(stageDir, updateNameOf(stagedPath), stageDir, kUpdateCandidateFile))
    return err;
  {
    auto candidate = platform::openBeneath(stageDir, kUpdateCandidateFile, platform::kReadOnly);
    if (!candidate) return candidate.error();
    if (base::Error err = platform::setMode(*candidate, 0700)) return err;
  }

  // 16, 17.
  auto self = platform::openPath(*engine, platform::kReadOnly | platform::kNonBlock);
  if (!self) return self.error();
  auto bytes = platform::readUpTo(*self, size_t(kMaxUpdateFileBytes) + 1);
  if (!bytes) return bytes.error();
  // The engine's file is read anew and must still have the digest that was checked against the
  // shell. The bytes written as helper are the ones just hashed, so a later change to the engine's
  // file can't reach the copy.
  if (bytes->size() > size_t(kMaxUpdateFileBytes) || base::sha256Hex(*bytes) != *helperSHA)
    return errNativeEngineChanged;
  if (base::Error err = saveControlAt210(stageDir, kUpdateHelperFileName, *bytes, 0700)) return err;
  // The policy goes in as raw text because the helper must verify the signature over the same
  // bytes.
  nativeUpdatePlan242 plan{
      uint32_t(shellPid), created, target, *oldSHA, base::json::Raw{config.controlPolicy210},
      *helperSHA};
  if (base::Error err = saveControlAt210(stageDir, kUpdatePlanFile, base::json::encode(plan)))
    return err;

  // 18, 19. From here on the stage stays.
  if (ctx.done()) return ctx.cause();
  auto helper = UpdateChild::start(platform::joinPath(stagePath, kUpdateHelperFileName),
                                   {std::string(kApplyNativeUpdateArgument)}, stagePath);
  if (!helper) return helper.error();
  // The helper now runs from the stage and reads its files there, so cleanup must leave the folder
  // alone even if the steps below fail.
  helperStarted = true;

  // 20.
  const auto deadline = Clock::now() + options.helperReady;
  for (;;) {
    // Ready is tested before the exit and the deadline, so a marker already written counts even
    // when time has just run out.
    if (markerHoldsAt210(stageDir, kUpdateReadyMarker, *oldSHA)) {
      // If the job is cancelled here no commit is written, and the helper therefore changes
      // nothing.
      if (ctx.done()) return ctx.cause();
      // Success means only that the go-ahead was given. The swap happens later, once the shell has
      // ended, so the caller still has to see to that within the helper's shellExit time.
      return saveControlAt210(stageDir, kUpdateCommitMarker, *oldSHA);
    }
    if ((*helper)->exited()) return errNativeHelperFailed;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return errNativeHelperNotReady;
    if (base::Error err = base::sleepFor(ctx, std::min<Clock::duration>(options.tick, left)))
      return err;
  }
}

// ---- helper side -----------------------------------------------------------------------

base::Error applyNativeSelfUpdateAt242(const base::Context& ctx, const std::string& helperPath,
                                       const NativeUpdateOptions& options) {
  // 1 to 3.
  const std::string helper = platform::cleanPath(helperPath);
  if (!platform::isAbsolutePath(helper) || updateNameOf(helper) != kUpdateHelperFileName)
    return errNativeHelperEntry;
  // The helper takes the stage from its own location, as it is started with no path among its
  // arguments.
  auto stage = pinControlDirectories210(updateFolderOf(helper));
  if (!stage) return stage.error();
  auto key = nativeUpdateKey242(buildSettings().builtinControlKey);
  if (!key) return key.error();
  auto verified = readPlanIn(*stage, *key);
  if (!verified) return verified.error();
  // The paths are filled in afterwards because they derive from the plan and stage that have just
  // been moved into the run.
  NativeHelperRun run{ctx, options, std::move(*stage), std::move(*verified), {}, {}, {}, {}, {},
                      {},  {}};
  run.targetPath = platform::cleanPath(run.plan().Target);
  run.targetName = updateNameOf(run.targetPath);
  run.candidatePath = platform::joinPath(run.stage.folder(), kUpdateCandidateFile);

  // 4 to 6.
  auto sequence = currentLauncherSequence210();
  // The helper is a copy of the old engine, so its own sequence is the old one and the update must
  // be above it.
  if (!sequence || run.update().Sequence <= *sequence || run.update().SHA256 == run.plan().OldSHA)
    return errNativeVersion;
  auto own = hashUpdateFile210(helper);
  if (!own || *own != run.plan().HelperSHA) return errNativeHelperIdentity;
  // The lock file lies in the shell's folder, not in the stage, so that updates with different
  // stages meet at the same lock. It is held until the run ends, through a restart or restore.
  auto lock = lockControl210(
      ctx, platform::joinPath(updateFolderOf(run.targetPath), kUpdateLockFile), options.lock);
  if (!lock) return lock.error();
  run.lock = std::move(*lock);

  // 7 to 16.
  if (base::Error err = checkShellAndCandidate(run)) return err;
  auto go = awaitShellEnd(run);
  if (!go) return go.error();
  if (!*go) return {};

  // 17 to 19.
  if (base::Error err = swapUpdateFilesAt210(
          {run.targetDir(), run.targetName, run.stageDir(), kUpdateCandidateFile, run.stageDir(),
           kUpdatePreviousFile, &run.target.fd, &run.candidate.fd},
          options.step))
    return err;
  // Both holds are dropped before the new shell is started, since restoreIn may have to move the
  // same files and passes no held descriptors.
  run.target = {};
  run.candidate = {};
  return restartOrRestore(run);
}

base::Result<VerifiedNativePlan> readNativeUpdatePlan242(std::string_view stage,
                                                         std::string_view key) {
  auto pins = pinNativeStage(stage);
  if (!pins) return pins.error();
  return readPlanIn(*pins, key);
}

base::Error restartUpdatedNativeShell242(const base::Context& ctx, std::string_view shellPath,
                                         std::string_view stage, std::string_view newDigest,
                                         const NativeUpdateOptions& options) {
  auto pins = pinNativeStage(stage);
  if (!pins) return pins.error();
  return restartIn(ctx, shellPath, *pins, newDigest, options);
}

base::Error restoreNativeUpdateFiles242(std::string_view shellPath, std::string_view stage,
                                        const launchercontrol210::Update& update,
                                        const UpdateStepHook& hook) {
  const std::string shell = platform::cleanPath(shellPath);
  const std::string previous = platform::joinPath(platform::cleanPath(stage), kUpdatePreviousFile);
  // Failures before restoreIn get the same hint about the backup that restoreIn gives for a failed
  // swap, so the player learns the path whichever step stopped.
  auto keep = [&](const base::Error& err) {
    return base::withCause(fmt::format("舊登入器備份在 {}：{}", previous, err.message()), err);
  };
  auto pins = pinNativeStage(stage);
  if (!pins) return keep(pins.error());
  if (base::Error err = securePath210(shell)) return keep(err);
  auto shellPins = pinControlDirectories210(updateFolderOf(shell));
  if (!shellPins) return keep(shellPins.error());
  return restoreIn(shell, shellPins->folderHandle(), *pins, update, hook);
}

base::Result<UpdateAckWriter> verifyNativeUpdateAcknowledgment242(std::string_view shellPath,
                                                                  std::string_view stage,
                                                                  std::string_view keyText) {
  auto key = nativeUpdateKey242(keyText);
  if (!key) return key.error();
  auto verified = readNativeUpdatePlan242(stage, *key);
  if (!verified) return verified.error();
  auto sequence = currentLauncherSequence210();
  if (!platform::isAbsolutePath(shellPath) ||
      !base::equalFold(platform::cleanPath(verified->plan.Target),
                       platform::cleanPath(shellPath)) ||
      !sequence || verified->document.Launcher->Sequence != *sequence)
    return errNativeAck;
  if (partnerEdition()) {
    if (base::Error err = verifyKorrinMarker(shellPath)) return err;
  }
  return verifyUpdateAcknowledgment210(shellPath, stage, keyText);
}

// ---- program entry's form --------------------------------------------------------------

base::Error applyNativeSelfUpdate242() {
  auto self = platform::executablePath();
  if (!self) return self.error();
  // The helper process does nothing else: this is the root of its one chain.
  return applyNativeSelfUpdateAt242(base::Context::background(), *self);
}

}  // namespace duskgate
