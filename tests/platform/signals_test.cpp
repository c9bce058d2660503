// The interrupt watch with real signals sent to this very process.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/context.h"
#include "platform/errors.h"
#include "platform/fd_stream.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

std::atomic<int> caughtByOld{0};
void oldHandler(int) { caughtByOld.fetch_add(1); }

// Installs oldHandler for signo for the fixture's lifetime, so a signal that
// escapes the watch shows instead of ending the test program.
class OldHandler {
 public:
  explicit OldHandler(int signo) : signo_(signo) {
    struct sigaction sa {};
    sa.sa_handler = oldHandler;
    sigemptyset(&sa.sa_mask);
    ::sigaction(signo_, &sa, &saved_);
    caughtByOld = 0;
  }
  ~OldHandler() { ::sigaction(signo_, &saved_, nullptr); }

 private:
  int signo_;
  struct sigaction saved_ {};
};

class InterruptWatchTest : public ::testing::TestWithParam<int> {};

TEST_P(InterruptWatchTest, SignalCancelsTheContextAndTheProcessLives) {
  OldHandler old(GetParam());
  base::Context parent = base::Context::background().withCancel();
  {
    auto watch = InterruptWatch::start(parent);
    ASSERT_TRUE(watch) << watch.error().message();
    const base::Context ctx = (*watch)->context();
    EXPECT_FALSE(ctx.done());
    ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
    ASSERT_TRUE(ctx.waitFor(30s));
    EXPECT_EQ(ctx.err(), base::ErrCanceled);
    // A second one is swallowed too, not passed on. raise() delivers before
    // it returns, so nothing arrives late below.
    ASSERT_EQ(::raise(GetParam()), 0);
    EXPECT_FALSE(parent.done());
  }
  EXPECT_EQ(caughtByOld.load(), 0);
  // The old handler is back once the watch is gone.
  ASSERT_EQ(::raise(GetParam()), 0);
  EXPECT_EQ(caughtByOld.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptWatchTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST(InterruptWatch, EndingTheWatchOrTheParentCancelsTheContext) {
  base::Context kept = base::Context::background();
  {
    auto watch = InterruptWatch::start(base::Context::background());
    ASSERT_TRUE(watch);
    kept = (*watch)->context();
    EXPECT_FALSE(kept.done());
  }
  EXPECT_EQ(kept.err(), base::ErrCanceled);

  base::Context parent = base::Context::background().withCancel();
  auto watch = InterruptWatch::start(parent);
  ASSERT_TRUE(watch);
  parent.cancel();
  EXPECT_TRUE((*watch)->context().done());
}

TEST(InterruptWatch, OnlyOneAtATime) {
  auto first = InterruptWatch::start(base::Context::background());
  ASSERT_TRUE(first);
  auto second = InterruptWatch::start(base::Context::background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::is(second.error(), ErrInterruptWatchActive));
  first->reset();
  auto third = InterruptWatch::start(base::Context::background());
  EXPECT_TRUE(third);
}

TEST(BrokenPipe, WriteToAClosedPipeFailsInsteadOfKilling) {
  ignoreBrokenPipe();
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  pipe->readEnd.reset();
  FdWriter w(pipe->writeEnd.get());
  base::Error err = w.write("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(base::errnoOf(err), EPIPE);
}

}  // namespace
}  // namespace platform
