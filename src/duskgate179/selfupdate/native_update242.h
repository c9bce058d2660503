// The native-shell self-update: in bridge mode this program is the engine
// the native shell carries as resource 300 and starts as its child. The
// engine stages a signed newer shell beside the running one with a copy of
// itself as helper; the helper, started from the stage with the one
// argument "--apply-native-update242", checks everything again, writes
// `ready`, waits for the shell to end and replaces it only once the engine
// has written `commit`; it starts the new shell with
// "--native-update-ack242 <stage>" and waits for `healthy`, which the new
// shell's engine writes (verifyNativeUpdateAcknowledgment242). Without it the
// old shell comes back and "<shell>.update-failed" keeps that update from
// being tried again.
//
// Stage, helper copy, plan, markers, swap, identities and the lock
// ".launcher-update210.lock" are those of the executable self-update
// (self_update210.h). Only a policy verified with the built-in control key
// drives it; in the partner edition only together with the official policy.
// Every function blocks its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "duskgate179/control/three_routes251.h"
#include "duskgate179/selfupdate/launcher_stage241.h"
#include "duskgate179/selfupdate/update_ack210.h"
#include "duskgate179/selfupdate/update_files210.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/secure_files210.h"
#include "launchercontrol210/control210.h"
#include "net/https_client.h"

namespace duskgate {

inline constexpr std::string_view kApplyNativeUpdateArgument = "--apply-native-update242";
inline constexpr std::string_view kNativeUpdateAckArgument = "--native-update-ack242";
inline constexpr std::string_view kNativeUpdateFailedSuffix = ".update-failed";
inline constexpr uint32_t kNativeEngineResource = 300;

// plan.json of the native-shell update: the executable update's keys, then
// the engine's digest.
struct nativeUpdatePlan242 {
  uint32_t ParentPID = 0;      // the shell
  uint64_t ParentCreated = 0;  // its start time in clock ticks since boot
  std::string Target;          // the shell's executable
  std::string OldSHA;
  base::json::Raw Policy;
  std::string HelperSHA;  // the engine's executable, which the helper copies

  static constexpr auto jsonFields() {
    using base::json::field;
    using P = nativeUpdatePlan242;
    return std::tuple{field("ParentPID", &P::ParentPID), field("ParentCreated", &P::ParentCreated),
                      field("Target", &P::Target),       field("OldSHA", &P::OldSHA),
                      field("Policy", &P::Policy),       field("HelperSHA", &P::HelperSHA)};
  }
};

struct VerifiedNativePlan {
  nativeUpdatePlan242 plan;
  launchercontrol210::Document document;
};

// Waits and seams, as plain data; the defaults are the launcher's own.
struct NativeUpdateOptions {
  // The engine waits this long for the helper's `ready`.
  std::chrono::milliseconds helperReady{20000};
  // The helper waits this long for the shell to end.
  std::chrono::milliseconds shellExit{30000};
  // The helper waits this long for the new shell's `healthy`.
  std::chrono::milliseconds acknowledgement{45000};
  // How often the waits above look again.
  std::chrono::milliseconds tick{100};
  ControlLockOptions lock{};
  StageNativeOptions stage{};
  // Called before each step that changes the disk; for tests that stop the
  // process there. Helper steps: "ready", the swap's steps, "start-new";
  // restore: the swap's steps, "failed-marker", "start-old".
  UpdateStepHook step;
};

inline const base::Error errNativeKey = base::newError("登入器更新發行金鑰不相符");
inline const base::Error errNativePolicy = base::newError("登入器更新需要有效的簽名 CDN 套件");
inline const base::Error errNativeVersionMismatch = base::newError("登入器更新版本不相符");
inline const base::Error errNativeFailedBefore =
    base::newError("這個登入器版本先前升級失敗，已保留舊版");
inline const base::Error errNativeTarget = base::newError("登入器更新目標無效");
inline const base::Error errNativeParent = base::newError("無法確認目前執行的登入器");
inline const base::Error errNativeAlreadyOffered = base::newError("登入器版本與更新內容不相符");
inline const base::Error errNativeEngineChanged = base::newError("登入引擎在更新期間已變更");
inline const base::Error errNativeHelperNotReady = base::newError("更新程式未就緒，舊版已保留");
inline const base::Error errNativeHelperFailed = base::newError("更新程式未完成驗證，舊版已保留");
inline const base::Error errEngineMissing = base::newError("無法確認登入器內建引擎");
inline const base::Error errEngineSize = base::newError("登入器內建引擎大小無效");
inline const base::Error errEngineLoad = base::newError("無法載入登入器內建引擎");
inline const base::Error errEngineRead = base::newError("無法讀取登入器內建引擎");
inline const base::Error errEngineMismatch = base::newError("登入器內建引擎與更新程式不相符");
inline const base::Error errNativeStage = base::newError("登入器更新暫存目錄無效");
inline const base::Error errNativePlan = base::newError("登入器更新計畫無效");
inline const base::Error errNativeHelperEntry = base::newError("無效的登入器更新程式入口");
inline const base::Error errNativeVersion = base::newError("登入器更新版本無效");
inline const base::Error errNativeHelperIdentity = base::newError("登入器更新程式身分不相符");
inline const base::Error errNativeShellIdentity = base::newError("舊登入器程序身分不相符");
inline const base::Error errNativeShellChanged = base::newError("舊登入器內容已變更，未替換");
inline const base::Error errNativeAckTimeout = base::newError("新版登入器啟動確認逾時");
inline const base::Error errNativeAck = base::newError("新版登入器更新確認不相符");

// The 32 bytes of the built-in control key when it decodes to exactly 32
// bytes and keyText equals it ignoring letter case; else errNativeKey.
base::Result<std::string> nativeUpdateKey242(std::string_view keyText);

// envelope verified with key now, offering an update that
// validNativeEnvelope251 accepts (else errNativePolicy); in the partner
// edition official must verify with key too and pair with it
// (errKorrinMismatch). Signature errors of envelope unchanged.
base::Result<launchercontrol210::Document> nativeUpdatePolicy242(std::string_view envelope,
                                                                 std::string_view key,
                                                                 std::string_view official);

// "<sequence> <sha256>\n": the failed-update marker's text for update.
std::string nativeUpdateFailedText242(const launchercontrol210::Update& update);

// True when an update is in force, desktopLauncher is absolute and the file
// desktopLauncher + ".update-failed" passes securePath210, opens and, read up
// to 128 bytes, is exactly the marker text of that update.
bool nativeUpdateFailed242(const launcherConfig& config);

// Absolute, not beginning with two backslashes, ending in ".exe" in any
// letter case (else errNativeTarget), then securePath210.
base::Error secureNativeUpdateTarget242(std::string_view path);

// True when stage/name passes securePath210, opens and holds exactly expected.
bool hasNativeUpdateMarker242(std::string_view stage, std::string_view name,
                              std::string_view expected);

// The engine side under ctx: on success the helper is ready and `commit`
// is written, so the shell must now exit. Before the helper starts, the
// stage is removed on every way out; ctx ending before then ends it with
// ctx.cause(). The download's, the guard's and the file errors pass up.
base::Error prepareNativeSelfUpdate242(const base::Context& ctx,
                                       const std::shared_ptr<net::HttpsClient>& client,
                                       const LauncherProgress& progress,
                                       const launcherConfig& config,
                                       const NativeUpdateOptions& options = {});

// The strict plan reader, the partner official policy included.
base::Result<VerifiedNativePlan> readNativeUpdatePlan242(std::string_view stage,
                                                         std::string_view key);

// The shell at shellPath (read, never run) carries as resource 300 exactly
// the engine with the given digest; in the partner edition it also carries
// the marker (errKorrinMismatch). Errors: the open error, errEngineMissing,
// errEngineSize, errEngineLoad, errEngineRead, errEngineMismatch.
base::Error verifyNativeShellEngine242(std::string_view shellPath, std::string_view expectedDigest);

// The helper side, running from helperPath (this program's own file in
// program entry's form, which is declared in front_ends.h). No error also
// when the engine gave no go-ahead and nothing was replaced, and when a
// failed new shell was replaced by the old one again.
base::Error applyNativeSelfUpdateAt242(const base::Context& ctx, const std::string& helperPath,
                                       const NativeUpdateOptions& options = {});

// Starts the new shell with "--native-update-ack242 <stage>" and waits for
// `healthy` to hold newDigest: no error then; "新版登入器未完成啟動確認：<exit>"
// when the shell exits first, errNativeAckTimeout after the wait (the shell
// killed), ctx.cause() once ctx ends. A start failure is returned.
base::Error restartUpdatedNativeShell242(const base::Context& ctx, std::string_view shellPath,
                                         std::string_view stage, std::string_view newDigest,
                                         const NativeUpdateOptions& options = {});

// Puts previous.exe of stage back as the shell (the new one kept as
// failed.exe) and writes the failed-update marker beside it.
// "舊登入器備份在 <previous>：<error>" or "已恢復舊登入器，請重新開啟：<error>".
base::Error restoreNativeUpdateFiles242(std::string_view shellPath, std::string_view stage,
                                        const launchercontrol210::Update& update,
                                        const UpdateStepHook& step = {});

// Run by the new shell's engine: the stage's plan (read with the configured
// key) names shellPath and exactly this build's sequence (else errNativeAck),
// in the partner edition the shell carries the marker, then the checks of
// verifyUpdateAcknowledgment210 for the shell file. The writer writes
// `healthy` with the shell's digest.
base::Result<UpdateAckWriter> verifyNativeUpdateAcknowledgment242(std::string_view shellPath,
                                                                  std::string_view stage,
                                                                  std::string_view keyText);

}  // namespace duskgate
