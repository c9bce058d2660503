// Sign-in and registration: the credential rules, the client check, the
// logout a session ends with, and the recent account (the last user name
// that signed in, kept in a settings file). The launcher's own steps
// (signIn, register_, authenticateGame225, the recent account methods) are
// declared in launcher.h and defined in sign_in.cpp with these.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "duskgate179/session/realm_api.h"
#include "duskgate179/startup/config.h"

namespace duskgate {

inline constexpr std::string_view kRecentAccountFile = "launcher-last-account.json";

// How long sign-in waits for the install hold, and how long a logout may take.
inline constexpr std::chrono::milliseconds kInstallHoldWait{2000};
inline constexpr std::chrono::milliseconds kLogoutTimeout{5000};

// The player texts of sign-in and registration.
inline constexpr std::string_view kSignInUpdateLauncher = "請先下載並開啟簽名要求的新版登入器。";
inline constexpr std::string_view kSignInShortCredentials = "帳號和密碼至少各 3 個字元。";
inline constexpr std::string_view kSignInLauncherUpdating = "正在更新登入器，請稍候。";
inline constexpr std::string_view kSignInAlreadyRunning = "遊戲已啟動或正在連線。";
inline constexpr std::string_view kSignInRealmsChanged = "區服列表已更新，請重新選擇。";
inline constexpr std::string_view kSignInClientMissing = "請先下載並校驗完整客戶端。";
inline constexpr std::string_view kSignInVersionSwitched = "客戶端版本已切換，請重新整理並更新。";
inline constexpr std::string_view kSignInClosed = "目前尚未開放登入或入場。";
inline constexpr std::string_view kSignInInstallBusy = "遊戲目錄正在更新或使用中，請稍後再試。";
inline constexpr std::string_view kSignInClientChanged = "客戶端檔案已變更，請執行修復。";
inline constexpr std::string_view kSignInNoUserDir = "無法建立專用遊戲資料目錄";
inline constexpr std::string_view kSignInStartFailed =
    "遊戲啟動失敗，請檢查安全軟體的攔截記錄，並執行啟動診斷。";
inline constexpr std::string_view kSignInStarted =
    "登入驗證成功，遊戲已啟動，正在載入。關閉遊戲後可切換帳號。";
inline constexpr std::string_view kRegisterBadLength = "帳號和密碼各需 3 到 11 個字元。";
inline constexpr std::string_view kRegisterDone = "帳號註冊成功，請登入。";
inline constexpr std::string_view kRecentAccountNotSaved = "無法儲存本機帳號記錄";
inline constexpr std::string_view kRecentAccountWhileStarting = "登入完成後可以清除帳號記錄。";
inline constexpr std::string_view kRecentAccountNotCleared = "無法清除帳號記錄。";

// The texts of verifyClient, found by identity.
inline const base::Error ErrClientDigestSetting = base::newError("客戶端 SHA256 設定不正確");
inline const base::Error ErrClientNotFound = base::newError("找不到設定的客戶端");
inline const base::Error ErrClientMismatch = base::newError("客戶端版本校驗失敗");

// User name and password are both valid UTF-8 of at least 3 characters
// (code points); nothing else of input is looked at.
bool validCredentials(const loginInput& input);
// validCredentials, and each at most 11 characters.
bool validRegistration(const loginInput& input);

// The file config.Client hashes to config.ClientSHA256 (compared ignoring
// case). Errors: ErrClientDigestSetting when the digest is not 32 bytes of
// hex, ErrClientNotFound when the file cannot be opened, ErrClientMismatch
// on a read failure or another digest. Reads the whole file; blocks.
base::Error verifyClient(const launcherConfig& config);

// The logout of one session: run, it posts to the logout path with token
// under a context of its own that ends after timeout (the caller's and the
// launcher's may have ended already) and ignores the answer. Blocks for
// at most timeout; may run on any thread.
std::function<void()> logoutFunction(std::shared_ptr<const remoteRealm> realm, std::string token,
                                     std::chrono::milliseconds timeout = kLogoutTimeout);

// Valid UTF-8, 3 to 128 characters, none of them a control character
// (U+0000..U+001F, U+007F..U+009F).
bool validRecentAccount225(std::string_view name);
// <UserDir>/launcher-last-account.json.
std::string recentAccountPath225(const launcherConfig& config);
// The stored name when it is a valid recent account, else empty.
std::string loadRecentAccount225(const launcherConfig& config);

// The line written to standard error, after the local date and time as
// "YYYY/MM/DD hh:mm:ss ".
void logLine(std::string_view text);

}  // namespace duskgate
