/*
 * Starts child programs with a controlled environment, then waits for them or kills them.
 * startProcess splits the command line, spawns the child and fills a ChildProcess; waitProcess
 * reaps it by pid and closes its pidfd. A thread that may need to kill the child must therefore
 * take its own descriptor from processKillHandle before the wait ends, and pass that to
 * killProcess. The environment and uptime readers stand apart from this.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/error.h"
#include "platform/process.h"
#include "platform/process_list.h"

extern char** environ;

namespace platform {

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  // Program name: quotes only group, backslashes are plain.
  {
    // The name is pushed even when empty, so the result has at least one element.
    std::string name;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '"') {
        quoted = !quoted;
      } else if ((c == ' ' || c == '\t') && !quoted) {
        break;
      } else {
        name += c;
      }
    }
    out.push_back(std::move(name));
  }
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        // i now stands just past the run of n backslashes. Three of them and a quote give one
        // backslash and a literal quote; two and a quote give one backslash, and the quote then
        // toggles quoting.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            // The loop's own ++i steps over the quote just taken as text.
            continue;
          }
          --i;  // the quote is handled on the next turn
          continue;
        }
        arg.append(n, '\\');
        // Steps back onto the last backslash, so that the loop's ++i lands on the first character
        // after the run and does not skip it.
        --i;
        continue;
      }
      if (c == '"') {
        // Quoting stays on after a doubled quote: "a""b" gives the single argument a"b.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      if ((c == ' ' || c == '\t') && !quoted) break;
      arg += c;
    }
    // An argument that is just "" is kept as an empty string.
    out.push_back(std::move(arg));
  }
  return out;
}

base::Result<ChildProcess> startProcess(const std::string& executable, std::string_view commandLine,
                                        const std::string& workingDir,
                                        const std::vector<std::string>& env) {
  std::vector<std::string> args = splitWindowsCommandLine(commandLine);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until posix_spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn takes pointers to non-const characters, which the const env cannot give; the copy
  // can.
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The child carries out these actions in the order added, before exec. The folder change thus
  // comes first, and a relative executable is looked up from workingDir.
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
  // Ignored dispositions and the blocked mask survive exec; a child must not
  // start with the launcher's SIGPIPE ignored or its thread's mask.
  // sigfillset leaves out the C library's two internal signals, which
  // posix_spawn then hands to the child ignored; every bit set resets them
  // too (the kernel's signal set is a plain bit mask).
  sigset_t all, none;
  std::memset(&all, 0xFF, sizeof all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return base::sysError("spawn", executable, rc);

  ChildProcess child;
  child.pid = pid;
  child.executable = executable;
  // As long as nothing has reaped the child its pid is not reused, so the number still names it
  // here. If no pidfd can be had, the start still succeeds with pidfd left empty.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) child.pidfd.reset(pfd);
  child.startTicks = processStartTicks(pid);
  return child;
}

base::Result<int> waitProcess(ChildProcess& child) {
  int status = 0;
  // A signal handler can interrupt the wait with EINTR, which says nothing about the child, so the
  // wait is repeated.
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return base::sysError("wait", child.executable, errno);
  }
  // Reached only once the child is reaped; a failed wait leaves pidfd open.
  child.pidfd.reset();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

base::Result<Fd> processKillHandle(const ChildProcess& child) {
  if (!child.pidfd) return base::sysError("dup", child.executable, EBADF);
  // The copy names the same process but is closed independently of child.pidfd, and is not
  // inherited across exec.
  int fd = ::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return base::sysError("dup", child.executable, errno);
  return Fd(fd);
}

base::Error killProcess(const Fd& handle) {
  // An empty handle is no error: there is nothing to signal.
  if (!handle) return {};
  if (::syscall(SYS_pidfd_send_signal, handle.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH)
    return {};
  return base::sysError("pidfd_send_signal", "", errno);
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  // environ itself may be null, for instance after clearenv, so it is tested before its first
  // entry.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

uint64_t uptimeMilliseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  // Both parts round down to whole milliseconds: 12 s and 345678901 ns give 12345.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace platform
