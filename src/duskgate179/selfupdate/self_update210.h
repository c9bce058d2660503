// The executable self-update: the running launcher (the parent) stages a
// signed newer launcher beside itself with a copy of itself as helper; the
// helper, started from the stage with the one argument "--apply-update210",
// checks everything again on its own, waits for the parent to end, swaps
// the executables, starts the new launcher with "--update-ack210 <stage>"
// and waits for its acknowledgement; without one it puts the old file back.
//
// The processes meet only through the stage files, the lock file
// ".launcher-update210.lock" in the target's folder (shared with the
// native-shell update) and process identities: a process is its pid, its
// start time and its executable path, read through a pidfd, so a pid handed
// to another process meanwhile never counts. ParentCreated carries the start
// time as /proc gives it (clock ticks since boot), which no clock change
// moves.
//
// Program entry's forms, prepareSelfUpdate210 and applySelfUpdate210, are in
// front_ends.h; the testable forms below take the Context, the waits and the
// helper's path explicitly. Every function blocks its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "duskgate179/selfupdate/launcher_stage241.h"
#include "duskgate179/selfupdate/update_files210.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/secure_files210.h"
#include "launchercontrol210/control210.h"
#include "net/https_client.h"

namespace duskgate {

inline constexpr std::string_view kApplyUpdateArgument = "--apply-update210";
inline constexpr std::string_view kUpdateAckArgument = "--update-ack210";
inline constexpr std::string_view kUpdateRecoveredArgument = "--update-recovered210";

// plan.json: what the parent tells the helper and the new launcher. Nothing
// in it counts unless the signed Policy confirms it.
struct updatePlan210 {
  uint32_t ParentPID = 0;
  uint64_t ParentCreated = 0;  // start time in clock ticks since boot
  std::string Target;
  std::string OldSHA;
  base::json::Raw Policy;  // the signed envelope exactly as configured

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("ParentPID", &updatePlan210::ParentPID),
                      field("ParentCreated", &updatePlan210::ParentCreated),
                      field("Target", &updatePlan210::Target),
                      field("OldSHA", &updatePlan210::OldSHA),
                      field("Policy", &updatePlan210::Policy)};
  }
};

// The update progress window's two functions: the setter takes bytes done
// and in total from any thread; stop closes the window and returns once it
// is gone (later calls return at once).
struct UpdateProgressWindow {
  LauncherProgress set;
  std::function<void()> stop;
};

// Waits and seams of the self-update, as plain data; the defaults are the
// launcher's own.
struct SelfUpdateOptions {
  // The parent waits this long for the helper's `ready`.
  std::chrono::milliseconds helperReady{15000};
  // The helper waits this long for the parent to end.
  std::chrono::milliseconds parentExit{30000};
  // The helper waits this long for the new launcher's `healthy`.
  std::chrono::milliseconds acknowledgement{25000};
  // How often the waits above look again.
  std::chrono::milliseconds poll{100};
  ControlLockOptions lock{};
  // Opens the update progress window while the parent downloads; none: no
  // window.
  std::function<UpdateProgressWindow()> beginProgress;
  // Called before each step that changes the disk (see update_files210.h);
  // for tests that stop the process there. Helper steps: "ready", the swap's
  // steps, "start-new"; rollback: the swap's steps, "start-old".
  UpdateStepHook step;
};

inline const base::Error errCustomConfigEntry =
    base::newError("自訂設定入口暫不支援自動替換，請使用正式安裝入口");
inline const base::Error errBuiltinConfigUpdate =
    base::newError("內建設定發行版需要新的安裝程式升級");
inline const base::Error errLauncherFolderReadOnly =
    base::newError("登入器目錄不可寫，無法自動升級。舊版已保留");
inline const base::Error errAlreadyOfferedFile = base::newError("後台版本序號與登入器內容不一致");
inline const base::Error errOwnIdentity = base::newError("登入器程式身分不相符");
inline const base::Error errHelperFailed = base::newError("升級助手校驗失敗，舊版已保留");
inline const base::Error errHelperNotReady = base::newError("升級助手未就緒，舊版已保留");
inline const base::Error errPlanTrailingData = base::newError("更新計劃含多餘資料");
inline const base::Error errPlanTarget = base::newError("更新目標不合法");
inline const base::Error errPlanVersion = base::newError("更新版本無效");
inline const base::Error errHelperEntry = base::newError("僅允許受限升級助手入口");
inline const base::Error errHelperIdentity = base::newError("升級助手身分不相符");
inline const base::Error errParentIdentity = base::newError("父處理程序身分不相符");
inline const base::Error errCandidateDigest = base::newError("更新檔案校驗失敗");
inline const base::Error errCandidateSize = base::newError("更新檔案長度不相符");
inline const base::Error errParentStillRunning = base::newError("舊登入器仍在執行，未替換");
inline const base::Error errTargetChanged = base::newError("原登入器已變更，未替換");
inline const base::Error errAckTimeout = base::newError("新版啟動確認逾時");

// The parent side under ctx: returns no error at once without an update in
// force, errLauncherUpdateHandoff once the helper has reported ready (the
// caller then ends the process with code 0), any other error when nothing
// was replaced. Before the helper starts, the stage is removed on every way
// out; afterwards it stays.
base::Error prepareSelfUpdate210(const base::Context& ctx, net::HttpsClient& client,
                                 const std::string& configPath, const launcherConfig& config,
                                 const SelfUpdateOptions& options);

// The helper side, running from helperPath (this program's own file in
// program entry's form). No error once the new launcher has acknowledged;
// the rollback's result when it did not.
base::Error applySelfUpdateAt210(const base::Context& ctx, const std::string& helperPath,
                                 const SelfUpdateOptions& options);

// The strict plan reader: the plan and the verified policy, or the first
// failure (errPlanTrailingData, errPlanTarget, errPlanVersion, or the file,
// configuration, key and signature errors unchanged).
struct VerifiedUpdatePlan {
  updatePlan210 plan;
  launchercontrol210::Document document;
};
base::Result<VerifiedUpdatePlan> readUpdatePlan210(std::string_view stage);

// Puts the old executable back: previous.exe over Target, the failed one
// kept as failed.exe beside previous.exe, then Target started with
// "--update-recovered210" (a start failure is ignored). Returns cause, or
// "舊版保留在 <previous>: <swap error>" (the swap error kept as its cause)
// when the old file could not be put back; nothing is started then.
base::Error rollbackUpdate210(const updatePlan210& plan, std::string_view previous,
                              const base::Error& cause, const UpdateStepHook& step = {});

}  // namespace duskgate
