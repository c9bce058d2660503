/*
 * Prepares what an update test runs against: altered copies of built programs, signed policies
 * that offer an update, and child processes with a known identity. The program writers return the
 * bytes of the file they made, from which a test can derive a size or digest for the update it
 * offers. A started child is held by pid, pidfd and start time until it is reaped, by wait or by
 * the destructor. The polling helpers cover changes that another process makes in its own time.
 */
#include "support/update_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "platform/process_list.h"
#include "support/fakeshell_process.h"
#include "support/korrin_policies.h"

extern char** environ;

namespace testsupport {

std::string updateStubBinary() { return DG_UPDATE_STUB_BINARY; }
std::string updateTestLauncherBinary() { return DG_UPDATE_TEST_LAUNCHER; }
std::string updateFakeshellBinary() { return DG_UPDATE_FAKESHELL; }

namespace {

// One read of the whole file: these programs run to tens of megabytes.
std::string wholeFile(const std::string& path) {
  // Opening at the end makes tellg the file's size. A file that cannot be opened gives -1, which
  // becomes 0 and so an empty result.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), std::streamsize(bytes.size()));
  return bytes;
}

}  // namespace

std::string writeProgramVersion(const std::string& binary, const std::string& path,
                                std::string_view trailer) {
  std::string bytes = wholeFile(binary) + std::string(trailer);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  EXPECT_EQ(::chmod(path.c_str(), 0700), 0) << path;
  return bytes;
}

std::string writeProgramWithSections(const std::string& binary, const std::string& path,
                                     const std::map<std::string, std::string>& sections) {
  std::vector<std::string> args{"--strip-debug"};
  int n = 0;
  for (const auto& [name, bytes] : sections) {
    // objcopy takes a section's content from a file, so each one gets a numbered file beside path,
    // removed again after the run.
    const std::string file = path + ".section" + std::to_string(n++);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    args.insert(args.end(), {"--add-section", name + "=" + file});
  }
  args.insert(args.end(), {binary, path});
  const std::string errFile = path + ".objcopy-errors";
  PipedProcess objcopy("objcopy", args, environmentWith({}), errFile);
  objcopy.closeInput();
  objcopy.readRest();
  EXPECT_EQ(objcopy.wait(), 0) << "objcopy failed; see " << errFile;
  for (int i = 0; i < n; ++i) ::unlink((path + ".section" + std::to_string(i)).c_str());
  ::unlink(errFile.c_str());
  EXPECT_EQ(::chmod(path.c_str(), 0700), 0) << path;
  // objcopy decides the layout of the result, so the bytes are read back instead of being put
  // together here as in writeProgramVersion.
  return wholeFile(path);
}

launchercontrol210::Document updatePolicyDocument(const launchercontrol210::Update& update) {
  launchercontrol210::Document d;
  d.Schema = 1;
  d.Revision = 7;
  d.IssuedAt = secondsFromNow(-3600);
  d.ExpiresAt = secondsFromNow(30 * 86400);
  d.Mirrors = std::vector<std::string>{"https://a.example/webroot"};
  // The document holds its own copy, so the caller's update need not outlive it.
  d.Launcher = std::make_shared<const launchercontrol210::Update>(update);
  return d;
}

std::string signedUpdatePolicy(const TestSigner& signer, const launchercontrol210::Update& update) {
  return signedPolicy(signer, updatePolicyDocument(update));
}

StandInProcess::StandInProcess(const std::string& path, const std::vector<std::string>& args,
                               const std::vector<std::string>& vars) {
  // The caller's variables go before the inherited ones, so a lookup that stops at the first match
  // finds them.
  std::vector<std::string> env(vars);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  // Pointers are taken only once env is complete; growing the vector would move the strings and
  // leave them dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << path;
    return;
  }
  pid_ = pid;
  pidfd_.reset(int(::syscall(SYS_pidfd_open, pid, 0)));
  // The child has not been reaped yet, so its pid cannot have passed to another process.
  ticks_ = platform::processStartTicks(pid);
}

int StandInProcess::wait() {
  if (pid_ < 0) return -1;
  if (!reaped_) {
    int status = 0;
    // A signal handler can interrupt the wait; only that error is retried.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // An exit with 3 gives 3; death by signal 9 gives 137.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return code_;
}

StandInProcess::~StandInProcess() {
  if (pid_ < 0 || reaped_) return;
  if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  // Reaps the killed child so that it does not stay behind as a zombie.
  wait();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    // Asks once more at the deadline, since the condition may have come true after the last check.
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool runningFrom(const std::string& path) {
  auto processes = platform::userProcesses();
  // With no process list the answer is "running", so a caller waiting for the program to be gone
  // does not go on too early.
  if (!processes) return true;
  for (const platform::ProcessEntry& p : *processes)
    if (p.executable == path) return true;
  return false;
}

}  // namespace testsupport
