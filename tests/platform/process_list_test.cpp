/*
 * Starts a real child and checks that the listing and openProcess agree about it, and that it can
 * no longer be opened once reaped. A second case opens the test process itself.
 */
#include "platform/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "platform/process.h"
#include "platform/process_paths.h"

namespace platform {
namespace {

TEST(ProcessList, AStartedChildIsListedAndOpensUntilItIsReaped) {
  auto child = startProcess("/bin/sleep", "sleep 60", "/", {});
  ASSERT_TRUE(child) << child.error().message();
  auto all = userProcesses();
  ASSERT_TRUE(all) << all.error().message();
  auto it = std::find_if(all->begin(), all->end(),
                         [&](const ProcessEntry& e) { return e.pid == child->pid; });
  ASSERT_NE(it, all->end());
  EXPECT_FALSE(it->executable.empty());

  auto h = openProcess(child->pid);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->executable, it->executable);
  // Pids are reused; the start ticks tell this child from a later process with its pid.
  EXPECT_EQ(h->startTicks, child->startTicks);
  EXPECT_NE(h->startTicks, 0u);

  ::kill(child->pid, SIGKILL);
  // A killed child keeps its pid as a zombie until waited for, so the reap must come before the
  // next open.
  ASSERT_TRUE(waitProcess(*child));
  auto gone = openProcess(h->pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::is(gone.error(), ErrProcessGone));
}

TEST(ProcessList, ThisProcessOpensAsItself) {
  auto self = openProcess(currentProcessId());
  ASSERT_TRUE(self) << self.error().message();
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(self->executable, *exe);
  EXPECT_TRUE(base::is(openProcess(0).error(), ErrProcessGone));
}

}  // namespace
}  // namespace platform
