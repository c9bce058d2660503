/*
 * Runs a program as a child process and collects what it writes. Standard input and standard error
 * go through files in a temporary directory, while standard output comes through a pipe that a
 * reader thread drains into out_ under mu_. readLine waits on changed_ for that thread; wait reaps
 * the child and then joins the thread. A positive pid_ means a child not yet reaped, and signal,
 * wait and the destructor touch the process only then.
 */
#include "support/launcher_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/self_child.h"

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "LauncherProcess: %s\n", what.c_str());
  std::abort();
}

// Without a '=' find gives npos and substr keeps the whole entry, so a bare name works too.
std::string nameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> childEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) out.emplace_back(*e);
  auto drop = [&out](const std::string& name) {
    std::erase_if(out, [&](const std::string& e) { return nameOf(e) == name; });
  };
  drop("DISPLAY");
  drop("WAYLAND_DISPLAY");
  // The old entry is dropped before the new one is added, so "A=1" followed by "A=2" leaves only
  // "A=2". The display variables went earlier, so a test can still set them here.
  for (const std::string& c : changes) {
    drop(nameOf(c));
    if (c.find('=') != std::string::npos) out.push_back(c);
  }
  return out;
}

// A child killed by SIGKILL (9) gives 137.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string LauncherProcess::binary() {
  if (const char* env = std::getenv("DG_LAUNCHER_BINARY")) return env;
  return DG_LAUNCHER_BINARY;
}

LauncherProcess::LauncherProcess(std::vector<std::string> args, std::vector<std::string> env,
                                 std::string stdinBytes, std::string program) {
  if (program.empty()) program = binary();
  dir_.writeFile("stdin", stdinBytes);
  const std::string inPath = dir_.join("stdin"), errPath = dir_.join("stderr");
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  // argv and envp point into the strings of all and vars, which must stay unchanged until the
  // exec. They are built before the fork because allocating memory is not async-signal-safe.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars = childEnvironment(env);
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) die("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) die("fork failed");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(err, 2) < 0)
      ::_exit(127);
    // The test program may have blocked or ignored what the launcher catches.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Handlers are reset by exec anyway, but ignored signals and the blocked mask would carry over
    // into the new program.
    for (int s : {SIGINT, SIGTERM, SIGPIPE}) ::signal(s, SIG_DFL);
    ::close_range(3, ~0u, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  // The parent's write end is closed by now; while it stayed open, the reader would never see the
  // end of the output.
  reader_ = std::thread([this, fd = outPipe[0]] { pump(fd); });
}

void LauncherProcess::pump(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      outEnded_ = true;
      changed_.notify_all();
      break;
    }
    out_.append(buf, size_t(n));
    changed_.notify_all();
  }
  ::close(fd);
}

LauncherProcess::~LauncherProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

std::optional<std::string> LauncherProcess::readLine(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  size_t nl = std::string::npos;
  // The predicate sets nl on each check, starting at lineStart_. An unterminated last line is
  // never returned here, though out() still contains it.
  changed_.wait_for(lock, wait, [&] {
    nl = out_.find('\n', lineStart_);
    return nl != std::string::npos || outEnded_;
  });
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_.substr(lineStart_, nl - lineStart_);
  lineStart_ = nl + 1;
  return line;
}

void LauncherProcess::signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

int LauncherProcess::wait(std::chrono::milliseconds wait) {
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int status = 0;
    int got = 0;
    // waitpid runs before the clock is checked, so a child that has already exited is reaped with
    // its real status even when wait is zero.
    while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (got != pid_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    exitCode_ = exitCodeOf(status);
    // Once reaped, the pid may be reused by the system, so it is forgotten; later calls return the
    // stored exitCode_.
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  return exitCode_;
}

std::string LauncherProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string LauncherProcess::err() const { return readWholeFile(dir_.join("stderr")); }

LauncherExit runLauncher(std::vector<std::string> args, std::vector<std::string> env,
                         std::string stdinBytes, std::string program) {
  LauncherProcess p(std::move(args), std::move(env), std::move(stdinBytes), std::move(program));
  LauncherExit out;
  out.code = p.wait();
  out.out = p.out();
  out.err = p.err();
  return out;
}

}  // namespace testsupport
