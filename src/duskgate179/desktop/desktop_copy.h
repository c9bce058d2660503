// The launcher's own copy for the current user and its shortcuts.
//
// The copy lives in <local application data>/Programs/DUVerivari/<sha256>/
// DU-Verivari.exe, one folder per build named by the executable's digest, so
// builds never overwrite one another and an existing copy is never changed.
// The shortcut is a Desktop Entry file in <local application data>/
// applications (the menu) and, when the user has one, in the desktop folder;
// a shortcut there is created or refreshed only when it is the launcher's
// own, every other file under the names tried is left alone. Two processes
// take turns through the byte lock of Programs/DUVerivari/.install.lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"
#include "platform/protect.h"

namespace duskgate {

inline constexpr std::string_view kProgramsRoot = "Programs/DUVerivari";
inline constexpr std::string_view kLauncherCopyName = "DU-Verivari.exe";
inline constexpr std::string_view kInstallLockName = ".install.lock";
inline constexpr std::string_view kMenuFolder = "applications";
inline constexpr std::string_view kOwnShortcutDescription = "DA doviri";
inline constexpr std::string_view kOwnShortcutName = "ROzavido";
inline constexpr std::string_view kShortcutSuffix = ".desktop";
inline constexpr int kShortcutNames = 32;
// The classic Windows path limit the copy's path keeps to, in UTF-16 units
// without the terminating zero.
inline constexpr size_t kCopyPathMaxUnits = 259;

inline const base::Error ErrPublicConfigCount = base::newError("登入器公開設定數量無效");
inline const base::Error ErrInstallPathRelative = base::newError("啟動器安裝路徑必須是絕對路徑");
inline const base::Error ErrCopyPathTooLong =
    base::newError("啟動器安裝路徑過長，Windows 無法建立桌面捷徑");
inline const base::Error ErrSourceChanged = base::newError("啟動器源檔案在複製時已變更");
inline const base::Error ErrCopyMismatch = base::newError("啟動器安裝副本校驗失敗");
inline const base::Error ErrExistingCopyMismatch = base::newError("現有啟動器副本校驗失敗，未覆蓋");
inline const base::Error ErrInstallFolderLink = base::newError("啟動器安裝目錄包含連結或非目錄項");
inline const base::Error ErrSourceNotRegular = base::newError("啟動器源檔案不是普通檔案");
inline const base::Error ErrSourceSizeChanged = base::newError("啟動器源檔案大小已變更");
inline const base::Error ErrDesktopUnavailable = base::newError("Windows 桌面目錄不可用");
inline const base::Error ErrNoShortcutName = base::newError("未找到可用的桌面捷徑名稱");
inline const base::Error ErrShortcutTarget = base::newError("桌面捷徑目標校驗失敗");
inline const base::Error ErrShortcutChanged = base::newError("桌面快捷方式已被其他程序更改");

// How long a held install lock is waited for, and how often it is tried.
struct DesktopLockTiming {
  std::chrono::milliseconds wait{10000};
  std::chrono::milliseconds poll{50};
};

// Where the desktop jobs look; tests replace the members.
struct DesktopSources {
  // The running executable; empty: this program's own.
  std::string executable;
  // The environment that names the folders and the display; none: the
  // process environment.
  platform::EnvReader env;
  DesktopLockTiming lock;
};

// The known folders of the current user.
enum class KnownFolder { localAppData, desktop };

// The folder's path from env: localAppDataDir or desktopDir, whose errors
// come back unchanged. The desktop is empty when the user has none.
base::Result<std::string> shortcutKnownFolder(KnownFolder folder, const platform::EnvReader& env);

// Makes each missing folder of relative slash path rel below root (whose
// absolute path is base) with mode 0700, without following anything; every
// element must then be a real folder (no link, no mount point), else
// ErrInstallFolderLink. Lookup and creation errors come back unchanged.
base::Error shortcutMkdir(const platform::Fd& root, std::string_view base, std::string_view rel);

struct FileDigest {
  std::string sha256;  // lower-case hex
  int64_t size = 0;
};

// The SHA-256 and length of the open file read from offset 0.
// ErrSourceNotRegular for anything but a regular file (or a failed status),
// ErrSourceSizeChanged when the bytes read differ from the status's size.
base::Result<FileDigest> shortcutHash(const platform::Fd& file);

// A shortcut is the launcher's own when its description is exactly
// kOwnShortcutDescription, it has no arguments, and its target is
// installRoot/<64 hex characters, either case>/DU-Verivari.exe. The
// working folder plays no part.
bool shortcutOwned(const std::string& target, const std::string& description,
                   const std::vector<std::string>& arguments, const std::string& installRoot);

// Puts an own shortcut to copyPath into folder under the first of the 32
// names that is free or holds an own shortcut, and returns its path. An own
// shortcut that already starts copyPath in its folder is returned as it is;
// another own one is replaced in place, checked once more just before.
// The new file is written beside under a temporary name, read back, and
// moved (without replacing, unless replacing an own shortcut). Errors:
// ErrDesktopUnavailable, ErrNoShortcutName, ErrShortcutTarget,
// ErrShortcutChanged, ErrShortcutText, or the file system's. No temporary
// file outlives the call. Blocks on the file system.
base::Result<std::string> shortcutPublish(std::string_view folder, std::string_view installRoot,
                                          std::string_view copyPath, std::string_view digest);

struct DesktopInstall {
  std::string copy;
  std::string menuShortcut;
  std::string desktopShortcut;  // empty without a desktop folder
};

// The paths reached, and the first error.
struct DesktopInstallResult {
  DesktopInstall paths;
  base::Error err;
};

// Installs the copy of executable below localAppData and its shortcuts in
// localAppData/applications and, unless empty, desktop; writes the one
// public configuration beside the copy when configs holds it. Waits for the
// install lock up to timing.wait, and never past ctx. The paths reached so
// far come back with the first error (ErrPublicConfigCount,
// ErrInstallPathRelative, "等待啟動器安裝鎖失敗：<cause>", ErrCopyPathTooLong,
// ErrSourceChanged, ErrCopyMismatch, ErrExistingCopyMismatch, the file
// checks', shortcutPublish's, or the file system's). Blocks.
DesktopInstallResult installDesktopLauncherAt(const base::Context& ctx, std::string_view executable,
                                              std::string_view localAppData,
                                              std::string_view desktop,
                                              const std::vector<std::string>& configs,
                                              const DesktopLockTiming& timing = {});

// installDesktopLauncherAt for the running executable (or the one sources
// name), the folders of sources.env and the launcher.json beside the
// executable (readPublicLauncherConfig192, whose error is returned). A
// desktop folder that does not exist is left out. Blocks.
base::Error installDesktopLauncher(const base::Context& ctx, const DesktopSources& sources);

// The environment sources names, or the process's.
platform::EnvReader desktopEnv(const DesktopSources& sources);

}  // namespace duskgate
