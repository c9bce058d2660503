/*
 * Runs a child over two pipes and uses that to call objcopy for building test shells. Output
 * passes from the pipe through fill() into one buffer, from which readLine and readRest take their
 * text, so the two can be mixed. The child is reaped once, by ended, wait or the destructor; the
 * first two keep its status for later calls. A child that reads to the end of its input needs
 * closeInput before readRest or wait.
 */
#include "support/fakeshell_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace testsupport {
namespace {

// Limits a single wait for output, not a whole read: each chunk that arrives starts the time anew.
constexpr int kSilenceMs = 20000;

// Resetting to -1 makes a second close do nothing, so closeInput, fill and the destructor can all
// call this.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A child killed by SIGKILL (9) gives 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

PipedProcess::PipedProcess(const std::string& path, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& errFile) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps these ends out of other children. An inherited write end would hold a pipe
  // open and its reader would never see the end; the parent closes its copies of the child's ends
  // after the spawn for the same reason.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  std::vector<std::string> argvText = {path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // argv and envp point into argvText and envText, which must neither change nor go before the
  // spawn returns.
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = env;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  // The actions run in the order added, so this has to follow the dup2 calls that read from
  // descriptors it may close.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = path.find('/') == std::string::npos
                     ? posix_spawnp(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data())
                     : posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (rc != 0) {
    ADD_FAILURE() << "spawn " << path << ": " << std::strerror(rc);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    return;
  }
  pid_ = pid;
  in_ = toChild[1];
  out_ = fromChild[0];
}

PipedProcess::~PipedProcess() {
  closeFd(in_);
  closeFd(out_);
  // Once status_ is set the child is reaped and its pid may belong to another process, so it must
  // not be signalled.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void PipedProcess::write(std::string_view bytes) {
  // The test ignores SIGPIPE only for this write.
  struct sigaction ignore {
  }, old{};
  // With the signal ignored, writing to a child that has ended gives EPIPE, a recorded failure,
  // instead of killing the test program.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // A pipe may take only part of the bytes, so the rest is tried again; after closeInput nothing
  // is written.
  while (!bytes.empty() && in_ >= 0) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ADD_FAILURE() << "write to child: " << std::strerror(errno);
      break;
    }
    bytes.remove_prefix(size_t(n));
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

void PipedProcess::closeInput() { closeFd(in_); }

// Adds one chunk to buffered_. At the end, on an error or after silence it closes out_, so later
// calls return false at once.
bool PipedProcess::fill() {
  if (out_ < 0) return false;
  pollfd p{out_, POLLIN, 0};
  int r;
  while ((r = ::poll(&p, 1, kSilenceMs)) < 0 && errno == EINTR) {
  }
  if (r == 0) {
    ADD_FAILURE() << "child " << pid_ << " silent for " << kSilenceMs << " ms";
    ::kill(pid_, SIGKILL);
    closeFd(out_);
    return false;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out_, buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) {
    closeFd(out_);
    return false;
  }
  buffered_.append(buf, size_t(n));
  return true;
}

std::optional<std::string> PipedProcess::readLine() {
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // An unfinished last line stays buffered: for "a\nbc" this gives "a", then none, and readRest
    // gives "bc".
    if (!fill()) return std::nullopt;
  }
}

std::string PipedProcess::readRest() {
  while (fill()) {
  }
  return std::exchange(buffered_, std::string());
}

bool PipedProcess::ended() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  // WNOHANG returns 0 while the child runs; a status collected here is kept because a child can be
  // waited for only once.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return status_.has_value();
}

int PipedProcess::wait() {
  if (pid_ <= 0) return -1;
  if (!status_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
  }
  return decode(*status_);
}

std::vector<std::string> environmentWith(const std::vector<std::string>& vars) {
  // A name may now appear twice; getenv finds the first entry, so vars win over the inherited
  // values.
  std::vector<std::string> env = vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void makeFakeShell(const std::string& shellBinary, const std::string& path,
                   const std::optional<std::string>& engineFile,
                   const std::optional<std::string>& marker) {
  std::vector<std::string> args;
  if (engineFile) args.insert(args.end(), {"--add-section", ".rsrc.rcdata.300=" + *engineFile});
  if (marker) {
    const std::string markerFile = path + ".marker";
    // The temporary stream is closed at the end of this statement, so the marker is on disk before
    // objcopy reads it.
    std::ofstream(markerFile, std::ios::binary) << *marker;
    args.insert(args.end(), {"--add-section", ".rsrc.rcdata.304=" + markerFile});
  }
  args.insert(args.end(), {shellBinary, path});
  const std::string errFile = path + ".objcopy-errors";
  PipedProcess objcopy("objcopy", args, environmentWith({}), errFile);
  objcopy.closeInput();
  objcopy.readRest();
  // ASSERT returns from this function only; the caller goes on and has to check for the failure
  // itself.
  ASSERT_EQ(objcopy.wait(), 0) << "objcopy failed; see " << errFile;
  ASSERT_EQ(::chmod(path.c_str(), 0700), 0) << path;
}

}  // namespace testsupport
