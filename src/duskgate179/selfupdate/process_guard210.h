// Whether the game or another copy of the launcher runs, and the identity
// of a running process (pidfd, start time, executable path). Only this
// user's processes are looked at: on Linux no other user's launcher or game
// can hold this user's files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"
#include "platform/process_list.h"

namespace duskgate {

inline constexpr std::string_view kGameClientFileName = "Veyrmark.kessor2-local.exe";
inline const base::Error errCloseGameFirst = base::newError("請先關閉遊戲再更新登入器");
inline const base::Error errOtherLauncherUnknown = base::newError("無法確認其他登入器狀態");
inline const base::Error errCloseOtherLauncher = base::newError("請先關閉其他登入器視窗");

struct ProcessIdentity {
  platform::Fd handle;   // pidfd; closing it ends the query
  std::string image;     // absolute executable path
  uint64_t created = 0;  // start time in clock ticks since boot
};

// Opens pid for a limited query. Errors: platform::ErrProcessGone when the
// process has ended; the open or read error otherwise.
base::Result<ProcessIdentity> processIdentity210(int pid);

// Refuses while a process named like the game client runs
// (errCloseGameFirst), or while a process other than parentPid and this one
// runs target itself (errCloseOtherLauncher; errOtherLauncherUnknown when
// such a process cannot be opened). File names and the target path compare
// ignoring letter case, since a match only refuses. A failed process listing is returned. Reads
// /proc.
base::Error gameOrOtherLauncher210(std::string_view target, int parentPid);
// The same walk over a listing already taken. A listed process that has
// ended since is no longer running anything and is passed over.
base::Error gameOrOtherLauncherAmong210(const std::vector<platform::ProcessEntry>& processes,
                                        std::string_view target, int parentPid);

// The file name of an executable path ("/" and "\" both separate).
std::string executableFileName(std::string_view path);

}  // namespace duskgate
