// Starting and waiting for child programs, the system's uptime and the
// process environment.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace platform {

// Splits a command line by the usual Windows rules: the program name ends at
// the next space outside quotes and keeps backslashes as they are; in later
// arguments 2n backslashes before a quote give n and a quote toggles quoting,
// 2n+1 give n and a literal quote, a doubled quote inside quotes is one
// literal quote, and other backslashes stay literal.
std::vector<std::string> splitWindowsCommandLine(std::string_view line);

// A started child. Identity is the pidfd plus the start time and executable
// path read from /proc just after the start, so a recycled pid is never
// mistaken for it.
struct ChildProcess {
  int pid = -1;
  Fd pidfd;
  uint64_t startTicks = 0;  // field 22 of /proc/<pid>/stat
  std::string executable;   // the path it was started from
};

// Separates the elements of a list in a child's environment, such as PATH.
inline constexpr char kEnvListSeparator = ':';

// Starts executable with argv split from commandLine, in workingDir, with
// exactly env ("NAME=value" entries). The child runs in its own session with
// every signal at its default action and none blocked (whatever this process
// ignores or the calling thread blocks), its standard streams are /dev/null
// and no descriptor above 2 is passed on.
// Fails with the spawn error (base::sysError("spawn", executable, errno)).
base::Result<ChildProcess> startProcess(const std::string& executable, std::string_view commandLine,
                                        const std::string& workingDir,
                                        const std::vector<std::string>& env);

// Waits for the child to end (blocking) and gives its exit code; a child
// killed by signal s gives 128 + s.
base::Result<int> waitProcess(ChildProcess& child);

// A second pidfd of child, so another thread can end it while one waits in
// waitProcess (which closes child.pidfd). Fails when child has no pidfd.
base::Result<Fd> processKillHandle(const ChildProcess& child);
// Ends the process behind handle at once (SIGKILL). Through the pidfd a
// recycled pid is never hit; a process already ended or reaped is left
// alone, and that is no error; other failures are returned.
base::Error killProcess(const Fd& handle);

// This process's environment as "NAME=value" entries, in order.
std::vector<std::string> processEnvironment();

// Milliseconds since the system booted (CLOCK_BOOTTIME, which keeps counting
// through suspend): the counter that starts over at each boot.
uint64_t uptimeMilliseconds();

}  // namespace platform
