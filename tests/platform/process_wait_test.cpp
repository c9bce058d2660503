/*
 * Checks both ways waitProcessUntil can end: with the child's exit code, or with a cancellation
 * error that leaves the child for waitProcess to collect.
 */
#include "platform/process_wait.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "platform/process.h"

namespace platform {
namespace {

TEST(ProcessWaitUntil, GivesTheExitCodeOfAChildThatEnds) {
  auto child = startProcess("/bin/sh", "sh -c \"exit 3\"", "/", {});
  ASSERT_TRUE(child) << child.error().message();
  base::Context ctx = base::Context::background().withCancel();
  auto code = waitProcessUntil(*child, ctx);
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 3);
}

TEST(ProcessWaitUntil, ReturnsWhenTheContextEndsAndLeavesTheChildToWaitFor) {
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "cancelled before" : "cancelled while waiting");
    auto child = startProcess("/bin/sleep", "sleep 600", "/", {});
    ASSERT_TRUE(child) << child.error().message();
    base::Context ctx = base::Context::background().withCancel();
    if (before) ctx.cancel();
    // Joined at the end of each pass, before the ctx it refers to is destroyed. In the first pass
    // this is a second cancel.
    std::jthread canceller([&] { ctx.cancel(); });
    auto code = waitProcessUntil(*child, ctx);
    ASSERT_FALSE(code);
    EXPECT_TRUE(base::is(code.error(), base::ErrCanceled)) << code.error().message();
    // Signal 0 delivers nothing and just tests that the pid exists.
    EXPECT_EQ(::kill(child->pid, 0), 0) << "the child was reaped";
    ::kill(child->pid, SIGKILL);
    auto killed = waitProcess(*child);
    ASSERT_TRUE(killed) << killed.error().message();
    // Death by signal is reported as 128 plus its number: 128 + 9 = 137.
    EXPECT_EQ(*killed, 128 + SIGKILL);
  }
}

}  // namespace
}  // namespace platform
