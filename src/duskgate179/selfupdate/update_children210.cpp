/*
 * Starts child processes from an argument list and brings each exit result back to the owner. A
 * thread per child waits for the end, reaps the child and pushes one report into done_; exited and
 * waitExit move that report into seen_ and answer from there afterwards. seen_ has no lock, so
 * both belong to one thread. Destruction cancels stop_ first, which releases the thread's wait on
 * the pidfd.
 */
#include "duskgate179/selfupdate/update_children210.h"

#include <fmt/format.h>

#include "platform/process_wait.h"

namespace duskgate {
namespace {

std::string quoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      // Doubling keeps the backslashes literal and the extra one escapes the quote: one backslash
      // before a quote becomes three.
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  // The closing quote comes next, so trailing backslashes are doubled or they would escape it.
  out.append(slashes * 2, '\\');
  return out + "\"";
}

}  // namespace

std::string updateCommandLine210(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      // The program name knows no escapes; a quote in it cannot be carried
      // and only argv[0]'s text would suffer, never which file runs.
      std::string name;
      for (char c : argv[0])
        if (c != '"') name += c;
      line = "\"" + name + "\"";
      continue;
    }
    line += " " + quoteArgument(argv[i]);
  }
  return line;
}

std::string updateExitText210(const base::Result<int>& exit) {
  if (!exit) return exit.error().message();
  if (*exit == 0) return "<nil>";
  return fmt::format("exit status {}", *exit);
}

base::Result<std::unique_ptr<UpdateChild>> UpdateChild::start(const std::string& executable,
                                                              const std::vector<std::string>& args,
                                                              const std::string& workingDir) {
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::startProcess(executable, updateCommandLine210(argv), workingDir,
                                      platform::processEnvironment());
  if (!child) return child.error();
  std::unique_ptr<UpdateChild> c(new UpdateChild());
  c->pid_ = child->pid;
  // Taken out before the rest of the struct moves, so kill never touches child_, which the waiting
  // thread uses.
  c->pidfd_ = std::move(child->pidfd);
  c->child_ = std::move(*child);
  UpdateChild* self = c.get();
  // Started last, when the fields it reads are set. The plain pointer stays valid because the
  // destructor joins the thread before the members go.
  c->watch_ = std::jthread([self] {
    // Without a pidfd the reap below is the only wait there is.
    if (self->pidfd_) {
      auto ended = platform::waitProcessEnd(self->stop_, self->pidfd_, std::nullopt);
      if (!ended) return;  // stopped: the child outlives this object
    }
    (void)self->done_.tryPush(Report{platform::waitProcess(self->child_)});
  });
  return c;
}

UpdateChild::~UpdateChild() {
  stop_.cancel();
  if (watch_.joinable()) watch_.join();
}

std::optional<base::Result<int>> UpdateChild::exited() {
  if (!seen_) {
    // The channel yields the report only once; seen_ keeps it for later calls.
    if (auto r = done_.tryPop()) seen_ = std::move(r->exit);
  }
  return seen_;
}

base::Result<int> UpdateChild::waitExit(const base::Context& ctx) {
  if (!seen_) {
    auto r = done_.pop(ctx);
    // seen_ stays empty here, so a later call can still collect the exit.
    if (!r) return r.error();
    seen_ = std::move(r->exit);
  }
  return *seen_;
}

base::Error UpdateChild::kill() {
  if (!pidfd_) return base::newError("no process handle to end the child with");
  return platform::killProcess(pidfd_);
}

}  // namespace duskgate
