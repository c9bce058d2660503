// The user's own running processes, read from /proc, and a handle that
// names one of them for sure: a pidfd plus the start time and executable
// path read while the pidfd was held, so a recycled pid is never mistaken for
// the process first seen.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"

namespace platform {

// The process named by a pid has ended (or never existed).
inline const base::Error ErrProcessGone = base::newError("process has ended");

struct ProcessEntry {
  int pid = 0;
  // Absolute path of its executable; empty when it could not be read (the
  // process ended or is a zombie). A replaced file keeps the " (deleted)"
  // suffix the kernel gives it.
  std::string executable;
};

// Every process whose /proc folder belongs to this user, in pid order.
// Fails with the open or listing error of /proc; a process ending during the
// walk is simply left out or has no executable. Reads /proc; never waits.
base::Result<std::vector<ProcessEntry>> userProcesses();

struct ProcessHandle {
  int pid = 0;
  Fd pidfd;
  uint64_t startTicks = 0;  // field 22 of /proc/<pid>/stat
  std::string executable;
};

// Opens pid and reads its start time and executable path, then checks that
// the process still lives. Errors: ErrProcessGone; the pidfd_open or readlink
// error otherwise (EACCES for another user's process).
base::Result<ProcessHandle> openProcess(int pid);

// Field 22 of /proc/<pid>/stat (start time in clock ticks since boot); 0
// when it cannot be read.
uint64_t processStartTicks(int pid);

// This process's id.
int currentProcessId();

}  // namespace platform
