// The processes an update starts: the helper, the new launcher or shell,
// and the restored one. Each started child gets one task that waits for its
// end and reports it once through a one-slot channel, which the update's
// polling loop reads without blocking.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "platform/files.h"
#include "platform/process.h"

namespace duskgate {

// One command line from arguments, quoted so that the Windows rules
// (platform::splitWindowsCommandLine) give them back: the program name in
// quotes, an argument with space, tab or quote (or an empty one) in quotes
// with backslashes before a quote doubled.
std::string updateCommandLine210(const std::vector<std::string>& argv);

// The text of an exit result: "<nil>" for exit code 0, "exit status <n>"
// otherwise, the wait's own error when there is no code.
std::string updateExitText210(const base::Result<int>& exit);

class UpdateChild {
 public:
  // Starts executable with args after it, in workingDir, with this
  // process's environment (see platform::startProcess). The spawn error.
  static base::Result<std::unique_ptr<UpdateChild>> start(const std::string& executable,
                                                          const std::vector<std::string>& args,
                                                          const std::string& workingDir);
  // Stops the waiting task; the child itself keeps running.
  ~UpdateChild();
  UpdateChild(const UpdateChild&) = delete;
  UpdateChild& operator=(const UpdateChild&) = delete;

  int pid() const { return pid_; }
  // The exit once it has been reported; none while the child runs. Never
  // blocks.
  std::optional<base::Result<int>> exited();
  // Waits for the report; ctx.cause() when ctx ends first. Blocks.
  base::Result<int> waitExit(const base::Context& ctx);
  // SIGKILL through the child's pidfd; no error once it has ended.
  base::Error kill();

 private:
  UpdateChild() = default;
  int pid_ = -1;
  platform::ChildProcess child_;  // the waiting task's alone once it runs
  platform::Fd pidfd_;
  struct Report {
    base::Result<int> exit;
  };
  base::BoundedQueue<Report> done_{1};
  std::optional<base::Result<int>> seen_;
  base::Context stop_ = base::Context::background().withCancel();
  std::jthread watch_;
};

}  // namespace duskgate
