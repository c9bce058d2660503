// The two desktop jobs, at most one per process (the launcher's
// shortcutOnce): desktop setup installs the launcher copy with its
// shortcuts, for the window and the local web page; the partner desktop
// link starts the native shell, for bridge mode. A failure only leaves a
// fixed text in the launcher's shortcutError. The launcher methods
// startDesktopSetup and prepareVHMDesktopLink live in desktop_setup.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/protect.h"

namespace duskgate {

inline constexpr std::string_view kDesktopSetupFailed = "無法建立桌面捷徑，請檢查桌面寫入權限。";
inline constexpr std::string_view kPartnerLinkFailed =
    "無法建立「KorrinVeyrholm GO」桌面捷徑，請檢查桌面寫入權限。";
inline constexpr std::string_view kPartnerLinkName = "KorrinVeyrholm GO";

inline const base::Error ErrPartnerLinkPaths = base::newError("登入器或桌面路徑無效");
inline const base::Error ErrPartnerLinkNames = base::newError("桌面捷徑名稱已被使用");

// A graphical session the user sits at (platform::interactiveDesktop).
bool onInteractiveVHMDesktop(const platform::EnvReader& env);

// An existing shortcut starts the shell: no arguments, the target exactly
// the shell path as configured, and an absolute working folder that is the
// shell's folder once trailing "/" are removed from both. The description
// plays no part.
bool vhmLinkMatches(const std::string& target, const std::string& description,
                    const std::vector<std::string>& arguments, const std::string& workingFolder,
                    const std::string& shellPath);

// Puts a shortcut to shell into folder under the first of the 32 partner
// names, unless one of them already matches; an existing file is never
// replaced, and a name taken meanwhile passes to the next. Errors:
// ErrPartnerLinkPaths (a path not absolute, a shell not ending in ".exe" in
// any case), shortcutNoReparse's of the shell, ErrShortcutTarget,
// ErrPartnerLinkNames, or the file system's. No temporary file outlives the
// call. Blocks on the file system.
base::Error publishVHMDesktopLink(std::string_view folder, std::string_view shell);

}  // namespace duskgate
