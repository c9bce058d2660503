/*
 * Exercises cancellation contexts through trees of parents and children: which cause sticks, how
 * deadlines pass down, when callbacks run and how sleeps end. Tests derive contexts from
 * Context::background() and compare err() with the general reason and cause() with the specific
 * one. Threads are lined up by atomics, promises and joins rather than by luck where an exact
 * overlap matters. The last test measures heap use around many short-lived children.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace base {
namespace {

using namespace std::chrono_literals;

// Only a safety net against a hang: nothing here should come close.
constexpr auto kSafety = 10s;

// Heap bytes in use now. AddressSanitizer replaces malloc, so its own counter is read in that
// build; otherwise glibc's mallinfo2 supplies the figure.
size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(ContextCancelTest, FirstCauseWins) {
  Context ctx = Context::background().withCancel();
  EXPECT_FALSE(ctx.done());
  // A null Error tests false, so these two lines say that a live context has neither a reason nor
  // a cause.
  EXPECT_FALSE(ctx.err());
  EXPECT_FALSE(ctx.cause());
  Error first = newError("first"), second = newError("second");
  ctx.cancel(first);
  ctx.cancel(second);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.cause(), first);
  // The caller's own error shows up only in cause(); err() reduces it to the general ErrCanceled.
  EXPECT_EQ(ctx.err(), ErrCanceled);
}

TEST(ContextCancelTest, NullCauseMeansCanceled) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  EXPECT_EQ(ctx.cause(), ErrCanceled);
  EXPECT_EQ(ctx.err(), ErrCanceled);
  EXPECT_EQ(ctx.err().message(), "context canceled");
}

TEST(ContextCancelTest, ConcurrentCancelsAgreeOnOneCause) {
  for (int round = 0; round < 50; ++round) {
    Context ctx = Context::background().withCancel();
    std::vector<Error> causes, seen(8);
    for (int i = 0; i < 8; ++i) causes.push_back(errorf("cause {}", i));
    std::atomic<bool> go = false;
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // Every thread spins on go so that the eight cancels overlap; otherwise the early ones could
      // finish before the later ones exist.
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        ctx.cancel(causes[i]);
        // Each thread writes its own slot of a vector sized beforehand, so no lock is needed.
        seen[i] = ctx.cause();
      });
    }
    go = true;
    // Destroying the jthreads joins them, so seen is complete before it is read.
    threads.clear();
    for (const Error& e : seen) EXPECT_EQ(e, seen[0]);
    // Agreement alone is not enough, since eight null errors would also be equal; the winner must
    // be one of the causes passed in.
    EXPECT_NE(std::find(causes.begin(), causes.end(), seen[0]), causes.end());
  }
}

TEST(ContextCancelTest, BackgroundIsNeverDone) {
  Context bg = Context::background();
  bg.cancel(newError("ignored"));
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.cause());
  EXPECT_FALSE(bg.deadline());
  // False means the wait ran out of time with the context still live.
  EXPECT_FALSE(bg.waitFor(1ms));
  bool ran = false;
  CancelRegistration reg = bg.onCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextTreeTest, ParentCancelReachesGrandchildren) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  // An hour is far beyond the test's run, so this context can only end through its ancestors.
  Context grandchild = child.withTimeout(1h);
  Error cause = newError("shutting down");
  parent.cancel(cause);
  for (const Context& c : {child, grandchild}) {
    EXPECT_TRUE(c.done());
    EXPECT_EQ(c.cause(), cause);
    EXPECT_EQ(c.err(), ErrCanceled);
  }
}

TEST(ContextTreeTest, ChildCancelLeavesParentAndSiblings) {
  Context parent = Context::background().withCancel();
  Context child = parent.withCancel();
  Context sibling = parent.withCancel();
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  // The cancelled child no longer stands between parent and sibling.
  parent.cancel();
  EXPECT_TRUE(sibling.done());
}

TEST(ContextTreeTest, ChildOfDoneParentIsBornDone) {
  // A deadline one second in the past makes the parent done from the start, without any waiting.
  Context expired = Context::background().withDeadline(std::chrono::steady_clock::now() - 1s);
  Context cancelled = Context::background().withCancel();
  Error cause = newError("user quit");
  cancelled.cancel(cause);
  struct Case {
    std::string name;
    Context parent;
    Error cause;
    Error err;
  };
  std::vector<Case> cases = {
      {"cancelled", cancelled, cause, ErrCanceled},
      {"deadline passed", expired, ErrDeadlineExceeded, ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The one-hour child shows that a parent's finished state wins over a deadline of the child's
    // own that is still ahead.
    for (const Context& child : {c.parent.withCancel(), c.parent.withTimeout(1h)}) {
      EXPECT_TRUE(child.done());
      EXPECT_EQ(child.cause(), c.cause);
      EXPECT_EQ(child.err(), c.err);
    }
  }
}

TEST(ContextDeadlineTest, DeadlineFires) {
  Context ctx = Context::background().withTimeout(20ms);
  ASSERT_TRUE(ctx.deadline());
  // ASSERT stops the test here on a timeout, as the reason and cause mean nothing while the
  // context is live.
  ASSERT_TRUE(ctx.waitFor(kSafety));
  EXPECT_EQ(ctx.err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.cause(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.err().message(), "context deadline exceeded");
}

TEST(ContextDeadlineTest, PastDeadlineIsDoneAtOnce) {
  Context ctx = Context::background().withTimeout(-1s);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err(), ErrDeadlineExceeded);
}

// UBSan reports the overflow these would cause in naive now() + d.
TEST(ContextDeadlineTest, ExtremeTimeoutsSaturate) {
  // The longest nanosecond count is about 292 years, which overflows when added to the current
  // time; it has to act as a deadline that does not arrive.
  Context forever = Context::background().withTimeout(std::chrono::nanoseconds::max());
  EXPECT_FALSE(forever.done());
  EXPECT_FALSE(forever.waitFor(1ms));
  EXPECT_TRUE(Context::background().withTimeout(std::chrono::nanoseconds::min()).done());
  EXPECT_FALSE(sleepFor(Context::background(), std::chrono::nanoseconds::min()));
}

TEST(ContextDeadlineTest, ChildInheritsEarlierParentDeadline) {
  Context parent = Context::background().withTimeout(20ms);
  Context child = parent.withTimeout(1h);
  // The child asked for an hour but reports the parent's 20 ms deadline, because the earlier one
  // applies.
  EXPECT_EQ(child.deadline(), parent.deadline());
  ASSERT_TRUE(child.waitFor(kSafety));
  EXPECT_EQ(child.err(), ErrDeadlineExceeded);
  EXPECT_EQ(child.cause(), ErrDeadlineExceeded);
  // A deadline is inherited through plain cancel children too.
  EXPECT_EQ(parent.withCancel().deadline(), parent.deadline());
}

TEST(ContextDeadlineTest, EarlierChildDeadlineLeavesParent) {
  Context parent = Context::background().withTimeout(1h);
  Context child = parent.withTimeout(20ms);
  // Both deadlines are known to be set, so they can be dereferenced; the child's own 20 ms is kept
  // because it comes first.
  EXPECT_LT(*child.deadline(), *parent.deadline());
  ASSERT_TRUE(child.waitFor(kSafety));
  EXPECT_EQ(child.err(), ErrDeadlineExceeded);
  EXPECT_FALSE(parent.done());
}

TEST(ContextDeadlineTest, CancelBeforeDeadlineKeepsItsCause) {
  Context ctx = Context::background().withTimeout(50ms);
  Error cause = newError("stopped");
  ctx.cancel(cause);
  // Sleeping 100 ms passes the 50 ms deadline, giving it the chance to overwrite the cause before
  // the checks.
  EXPECT_FALSE(sleepFor(Context::background(), 100ms));
  EXPECT_EQ(ctx.cause(), cause);
  EXPECT_EQ(ctx.err(), ErrCanceled);
}

TEST(ContextDeadlineTest, ManyDeadlinesFireInAnyCreationOrder) {
  std::vector<Context> ctxs;
  // The timeouts shrink from 40 ms for i = 0 to 2 ms for i = 19, so newer deadlines have to
  // overtake those already waiting.
  for (int i = 0; i < 20; ++i) ctxs.push_back(Context::background().withTimeout((20 - i) * 2ms));
  for (const Context& c : ctxs) {
    ASSERT_TRUE(c.waitFor(kSafety));
    EXPECT_EQ(c.err(), ErrDeadlineExceeded);
  }
}

TEST(ContextOnCancelTest, RunsAtOnceWhenAlreadyDone) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  std::thread::id ranOn;
  CancelRegistration reg = ctx.onCancel([&] { ranOn = std::this_thread::get_id(); });
  // A default thread id matches no running thread, so equality proves both that the callback ran
  // inside onCancel and on which thread.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ContextOnCancelTest, RunsOnceOnTheCancellingThread) {
  Context parent = Context::background().withCancel();
  Context ctx = parent.withCancel();
  int runs = 0;
  std::thread::id ranOn;
  CancelRegistration reg = ctx.onCancel([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
    EXPECT_TRUE(ctx.done());  // done is visible before callbacks run
  });
  // The join ends the cancelling thread first, so the plain runs and ranOn can be read without a
  // race. The two cancels after it must not run the callback again.
  std::jthread([&] { parent.cancel(); }).join();
  ctx.cancel();
  parent.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(ContextOnCancelTest, NotAfterReset) {
  Context ctx = Context::background().withCancel();
  int runs = 0;
  // Adding 1 and 10 makes the total tell which callback ran if the test fails.
  CancelRegistration a = ctx.onCancel([&] { runs += 1; });
  CancelRegistration b = ctx.onCancel([&] { runs += 10; });
  a.reset();
  { CancelRegistration moved = std::move(b); }  // destroying the new owner detaches too
  ctx.cancel();
  EXPECT_EQ(runs, 0);
}

TEST(ContextOnCancelTest, ResetWaitsForRunningCallback) {
  Context ctx = Context::background().withCancel();
  std::promise<void> entered;
  std::atomic<bool> finished = false;
  CancelRegistration reg = ctx.onCancel([&] {
    entered.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::jthread canceller([&] { ctx.cancel(); });
  // Waits until the callback is under way, so that reset() meets it in the middle instead of
  // removing it beforehand.
  entered.get_future().wait();
  reg.reset();
  // The flag is set only after the callback's 50 ms sleep, so it is true here because reset()
  // blocked until the callback returned.
  EXPECT_TRUE(finished);
}

TEST(ContextOnCancelTest, ResetFromInsideCallbackDoesNotDeadlock) {
  Context ctx = Context::background().withCancel();
  CancelRegistration reg;
  bool ran = false;
  reg = ctx.onCancel([&] {
    // A reset that waited for the running callback would here wait for itself, so this call has to
    // return at once.
    reg.reset();
    ran = true;
  });
  std::jthread([&] { ctx.cancel(); }).join();
  EXPECT_TRUE(ran);
}

TEST(ContextOnCancelTest, CallbackMayResetALaterOne) {
  Context ctx = Context::background().withCancel();
  CancelRegistration second;
  bool secondRan = false;
  // The lambda holds second by reference while it is still empty; it is filled before the cancel.
  // The test relies on callbacks running in registration order.
  CancelRegistration first = ctx.onCancel([&] { second.reset(); });
  second = ctx.onCancel([&] { secondRan = true; });
  ctx.cancel();
  EXPECT_FALSE(secondRan);
}

TEST(ContextSleepTest, CompletesWithNull) {
  Context ctx = Context::background().withCancel();
  // A null result means the full time was slept.
  EXPECT_FALSE(sleepFor(ctx, 10ms));
  EXPECT_FALSE(sleepFor(Context::background(), 1ms));
  EXPECT_FALSE(ctx.done());
}

TEST(ContextSleepTest, WokenByCancelFromAnotherThread) {
  Context ctx = Context::background().withCancel();
  Error cause = newError("interrupted");
  std::jthread canceller([&] {
    // The delay lets the main thread enter its sleep first, so the cancel has to wake it.
    std::this_thread::sleep_for(20ms);
    ctx.cancel(cause);
  });
  // Were the sleeper not woken, it would sleep the whole hour and return null.
  EXPECT_EQ(sleepFor(ctx, 1h), cause);
}

TEST(ContextSleepTest, EndedContextReturnsItsCauseAtOnce) {
  Context ctx = Context::background().withTimeout(-1ms);
  // The context is already past its deadline, so its cause comes back instead of an hour's sleep.
  EXPECT_EQ(sleepFor(ctx, 1h), ErrDeadlineExceeded);
}

TEST(ContextSleepTest, WaitReturnsOnDeadline) {
  Context ctx = Context::background().withTimeout(10ms);
  // wait() takes no limit of its own, so only the 10 ms deadline ends it.
  ctx.wait();
  EXPECT_TRUE(ctx.done());
}

// Short-lived children must not pile up in a long-lived parent, nor in the
// deadline thread. 100k leaked children would hold tens of megabytes.
TEST(ContextLifetimeTest, ShortLivedChildrenAreFreed) {
  Context longLived = Context::background().withCancel();
  struct Case {
    std::string name;
    Context parent;
  };
  std::vector<Case> cases = {{"background", Context::background()}, {"cancel parent", longLived}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Warm up lazily created singletons before measuring.
    c.parent.withTimeout(1h).cancel();
    size_t before = allocatedBytes();
    for (int i = 0; i < 100'000; ++i) {
      // Each shape gets 25,000 rounds: dropped while live, dropped with its deadline pending,
      // cancelled and then dropped, and a child with both a callback and a cancelled child of its
      // own.
      switch (i % 4) {
        case 0:
          c.parent.withCancel();
          break;
        case 1:
          c.parent.withTimeout(1h);
          break;
        case 2:
          c.parent.withTimeout(1h).cancel();
          break;
        default: {
          Context child = c.parent.withCancel();
          CancelRegistration reg = child.onCancel([] {});
          child.withCancel().cancel();
        }
      }
    }
    size_t after = allocatedBytes();
    // The 1 MiB allowance is about 10 bytes a round, enough for allocator noise but too little for
    // one leaked context in each.
    EXPECT_LT(after, before + (1 << 20));
  }
  // The parent is still live after all those children and is cancelled once they are gone.
  longLived.cancel();
}

}  // namespace
}  // namespace base
