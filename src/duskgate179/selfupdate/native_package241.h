// The launcher update job of a managed bridge build: the launcher update
// the signed control policy offers, carried out as one background job whose
// state the bridge shows in its launcher-update frame. With the pinned
// update key the job replaces the native shell itself; without it the new
// launcher is downloaded beside the shell as a verified sibling executable
// that the player opens in place of the old one.
//
// The state is the launcher's nativeLauncherPackage, under mu; the
// launcher methods (the frame, the start and its locked form, the automatic
// start, the required test and both job bodies) live in native_package241.cpp.
// A job takes mu only to publish progress and its end, never across the
// download; its done channel is closed after its end is published.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "duskgate179/selfupdate/launcher_stage241.h"
#include "launchercontrol210/control210.h"
#include "net/https_client.h"

namespace duskgate {

inline constexpr std::string_view kPackageNoUpdate = "目前沒有可驗證的登入器更新。";
inline constexpr std::string_view kPackageBusy = "請等待目前操作或遊戲結束。";
inline constexpr std::string_view kPackageNoShell = "找不到現有登入器目錄，請使用官方下載入口。";
inline constexpr std::string_view kPackagePartnerPending =
    "本次必須更新登入器，合作版更新檔尚未通過驗證。請稍後重新開啟登入器或聯絡客服。";
inline constexpr std::string_view kPackageFailedBefore =
    "此版本上次啟動失敗，已回復舊版。請等待修正版。";
inline constexpr std::string_view kPackageStarted = "正在下載並校驗新版登入器…";
inline constexpr std::string_view kPackageRestarting = "校驗完成，登入器將重新啟動。";
inline constexpr std::string_view kPackagePartnerFailed =
    "合作版登入器驗證失敗，已保留原版。請聯絡客服。";
inline constexpr std::string_view kPackageIncomplete =
    "登入器下載未完成，已保留原版。重新開啟可繼續下載。";
inline constexpr std::string_view kPackageReplaceFailed =
    "登入器更新未完成，已保留原版。請結束遊戲後重試。";
inline constexpr std::string_view kPackageSiblingReady =
    "新版已完成校驗。請關閉舊登入器，再從同一資料夾開啟新版。";
inline constexpr std::string_view kPackageSiblingFailed = "登入器下載或校驗未完成，可稍後重試。";

inline const base::Error ErrInvalidLauncherUpdate =
    base::newError("invalid signed launcher update");
inline const base::Error ErrInvalidSiblingDestination =
    base::newError("invalid sibling launcher destination");
inline const base::Error ErrSiblingSize =
    base::newError("existing launcher does not match signed size");
inline const base::Error ErrSiblingDigest =
    base::newError("existing launcher does not match signed digest");

// The largest launcher update accepted: 128 MiB.
inline constexpr int64_t kLauncherPackageMaxBytes = 134217728;

// "正在校驗登入器下載 · <n>%" with n = done × 100 / total in whole percent
// (a total below 1 counts as 1).
std::string nativePackageProgressText241(int64_t done, int64_t total);

// The job message for a failed shell replacement, by the error's identity:
// errKorrinMismatch, then errPackageTransferIncomplete, then any other.
std::string nativeReplaceFailureMessage242(const base::Error& err);

// "DU-Verivari<Sequence>-<first 8 characters of SHA256>.exe".
std::string siblingLauncherName241(const launchercontrol210::Update& update);

// Downloads update beside shell (the native shell's absolute path) as the
// sibling executable and returns its path; a file already there is
// returned once it verifies. The download is staged in the shell's folder
// through the update URL alone and gets the sibling's name only as a hard
// link of the verified file; the staged file never outlives the call.
// Errors: ErrInvalidLauncherUpdate (URL not a managed CDN executable,
// digest not lower-case hex, Sequence not above the build's, Size outside
// 1..128 MiB), ErrInvalidSiblingDestination (the sibling is the shell in
// any letter case, or its path is refused), ctx's cause once it has ended,
// the staging's, or verifyNativeLauncherPackage241's. Blocks.
base::Result<std::string> writeNativeLauncherPackage241(const base::Context& ctx,
                                                        const net::HttpsClient& client,
                                                        std::string_view shell,
                                                        const LauncherProgress& notify,
                                                        const launchercontrol210::Update& update);

// The file at path is a regular file of exactly update.Size bytes
// (ErrSiblingSize) whose SHA-256 is update.SHA256 (ErrSiblingDigest) and,
// in the partner edition, carries the partner marker (errKorrinMismatch).
// securePath210's and the open error come back unchanged. Blocks on the
// file system.
base::Error verifyNativeLauncherPackage241(std::string_view path,
                                           const launchercontrol210::Update& update);

}  // namespace duskgate
