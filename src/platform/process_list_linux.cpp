/*
 * Reads process facts from /proc and ties them to a pidfd. userProcesses takes a snapshot in which
 * a pid may go stale at once; openProcess turns a pid into a handle by opening the pidfd first,
 * reading the start time and executable, and only then checking that the process still lives. That
 * order is what makes the values belong to the process held.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/process_list.h"

namespace platform {
namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Result<std::string> readExecutableLink(int pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return base::sysError("readlink", link, errno);
  // readlink writes no terminator, so its return value sets the length.
  buf.resize(size_t(n));
  return buf;
}

}  // namespace

uint64_t processStartTicks(int pid) {
  Fd fd;
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return 0;
  fd.reset(raw);
  auto text = readUpTo(fd, 4096);
  if (!text) return 0;
  // The name in parentheses may hold spaces; fields count from its end.
  size_t close = text->rfind(')');
  // The name may itself hold a closing parenthesis, hence the search from the back.
  if (close == std::string::npos) return 0;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // The name is field 2, so the first word after it counts as 3: in "7 (a b) S 1", S is field 3
  // and 1 is field 4.
  int field = 2;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') ++pos;
    size_t end = rest.find(' ', pos);
    if (end == std::string_view::npos) end = rest.size();
    ++field;
    if (field == 22) {
      // Stays 0 when the field does not start with a digit, the same answer as for an unreadable
      // file.
      uint64_t v = 0;
      std::from_chars(rest.data() + pos, rest.data() + end, v);
      return v;
    }
    pos = end;
  }
  return 0;
}

base::Result<std::vector<ProcessEntry>> userProcesses() {
  auto proc = openPath("/proc", kReadOnly | kDirectory);
  if (!proc) return proc.error();
  auto names = listDir(*proc);
  if (!names) return names.error();
  const uid_t me = ::getuid();
  std::vector<ProcessEntry> out;
  for (const std::string& name : *names) {
    // /proc also holds entries that are not processes; those for processes are named by their pid.
    if (!allDigits(name)) continue;
    struct stat st {};
    // A failure here usually means that the process ended after the listing, so it is skipped and
    // the walk goes on.
    if (::fstatat(proc->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_uid != me) continue;
    ProcessEntry e;
    std::from_chars(name.data(), name.data() + name.size(), e.pid);
    auto exe = readExecutableLink(e.pid);
    // An unreadable link does not drop the process; its executable stays empty.
    if (exe) e.executable = std::move(*exe);
    out.push_back(std::move(e));
  }
  // Sorted by number, since as text 10 would come before 9.
  std::sort(out.begin(), out.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  return out;
}

base::Result<ProcessHandle> openProcess(int pid) {
  if (pid <= 0) return ErrProcessGone;
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd < 0) {
    if (errno == ESRCH) return ErrProcessGone;
    return base::sysError("pidfd_open", std::to_string(pid), errno);
  }
  ProcessHandle h;
  h.pid = pid;
  // The handle owns the descriptor from here on, so each later return closes it or passes it on.
  h.pidfd.reset(pfd);
  h.startTicks = processStartTicks(pid);
  auto exe = readExecutableLink(pid);
  // A zombie keeps its pid but no longer has an executable.
  if (!exe && (platform::isNotFound(exe.error()) || h.startTicks == 0)) return ErrProcessGone;
  if (!exe) return exe.error();
  h.executable = std::move(*exe);
  // What was read belongs to the pidfd's process only while it still lives.
  if (::syscall(SYS_pidfd_send_signal, pfd, 0, nullptr, 0) != 0) {
    if (errno == ESRCH) return ErrProcessGone;
    return base::sysError("pidfd_send_signal", std::to_string(pid), errno);
  }
  return h;
}

int currentProcessId() { return int(::getpid()); }

}  // namespace platform
