/*
 * Decides whether the running launcher may confirm its own update, and writes that confirmation
 * into the stage. Path checks come first, then the plan, its signed policy and finally the
 * executable's digest and size, so the file is hashed only once everything else agrees. The folder
 * handle opened for reading the plan lives on inside the returned writer, which ties the later
 * write to the folder that was checked. Any failed check returns before a writer exists, so no
 * marker appears.
 */
#include "duskgate179/selfupdate/update_ack210.h"

#include <chrono>
#include <memory>

#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/selfupdate/self_update210.h"
#include "duskgate179/selfupdate/update_files210.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/secure_files210.h"
#include "launchercontrol210/control210.h"
#include "platform/folder_chain.h"
#include "platform/path.h"
#include "platform/process_paths.h"

namespace duskgate {

base::Result<UpdateAckWriter> verifyUpdateAcknowledgment210(std::string_view executable,
                                                            std::string_view stageIn,
                                                            std::string_view keyHex) {
  // 1. The stage lies beside the executable.
  if (!platform::isAbsolutePath(stageIn) || !platform::isAbsolutePath(executable))
    return errAckStage;
  const std::string stage = platform::cleanPath(stageIn);
  const std::string exe = platform::cleanPath(executable);
  // The stage must be a direct sibling of the executable: for /a/launcher.exe, /a/.qj-update210-5
  // passes and /a/b/.qj-update210-5 does not. Folders are compared without regard to case, the
  // stage prefix exactly.
  if (!base::equalFold(updateFolderOf(stage), updateFolderOf(exe)) ||
      !updateStageName210(updateNameOf(stage)))
    return errAckStage;

  // 2. The plan, through the stage's handle, which the writer keeps.
  if (base::Error err = securePath210(stage)) return err;
  auto pinned = pinControlDirectories210(stage);
  if (!pinned) return pinned.error();
  // std::function needs a copyable callable, so the pins are shared: every copy of the writer
  // keeps the same handles open until the last copy goes.
  auto pins = std::make_shared<ControlPins>(std::move(*pinned));
  auto file = platform::openBeneath(pins->folderHandle(), kUpdatePlanFile,
                                    platform::kReadOnly | platform::kNonBlock);
  if (!file) return platform::withPath(file.error(), platform::joinPath(stage, kUpdatePlanFile));
  // Asking for one byte over the limit tells a plan of exactly kStagePlanMaxBytes, which is
  // accepted, from a longer one.
  auto bytes = platform::readUpTo(*file, kStagePlanMaxBytes + 1);
  if (!bytes || bytes->size() > kStagePlanMaxBytes) return errAckPlan;

  // 3. Leniently: a newer helper may know more keys.
  updatePlan210 plan;
  if (base::Error err = base::json::decodeInto(*bytes, plan, {.mode = base::json::Mode::lenient}))
    return err;

  // 4 to 6. The plan names this file and the policy the release it is.
  if (!base::equalFold(plan.Target, exe)) return errAckTarget;
  auto key = base::hexDecode(keyHex);
  if (!key) return key.error();
  auto doc = launchercontrol210::ParseAndVerify(
      plan.Policy.bytes, *key, base::Time::fromSystem(std::chrono::system_clock::now()));
  if (!doc) return doc.error();
  auto sequence = currentLauncherSequence210();
  // A policy for sequence 12 passes in builds 12 and 13 and fails in build 11.
  if (!doc->Launcher || !sequence || doc->Launcher->Sequence > *sequence) return errAckSequence;

  // 7. This very file is the signed one.
  auto digest = hashUpdateFile210(exe);
  if (!digest || *digest != doc->Launcher->SHA256) return errAckContent;
  auto st = platform::linkStatus(exe);
  if (!st || st->size != doc->Launcher->Size) return errAckSize;

  // 8.
  return UpdateAckWriter([pins, marker = *digest]() -> base::Error {
    // Looked at on each call, since the writer may run long after the checks above.
    if (!pins->stillPinned()) return errUpdateFolderMoved;
    return saveControlAt210(pins->folderHandle(), kUpdateHealthyMarker, marker);
  });
}

base::Error acknowledgeUpdate210(const std::string& stage) {
  auto exe = platform::executablePath();
  if (!exe) return exe.error();
  // The key comes from the configuration beside the executable, so a stage cannot supply the key
  // its own policy is verified with.
  auto cfg = loadLauncherConfig(platform::joinPath(updateFolderOf(*exe), "launcher.json"));
  if (!cfg) return cfg.error();
  auto writer = verifyUpdateAcknowledgment210(*exe, stage, cfg->ControlKey);
  if (!writer) return writer.error();
  return (*writer)();
}

}  // namespace duskgate
