/*
 * Drives BoundedQueue from one thread and from competing ones, to pin down when a call waits, when
 * it fails and with which error. The non-blocking tryPush and tryPop set up a full or empty queue,
 * and push and pop then wait on it under a Context until the other side acts, the context ends or
 * the queue closes. The threads hold references to locals, so those locals must be declared before
 * the threads and read only once the writer has been joined or through an atomic.
 */
#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Long enough that a wrongly finished wait shows, short enough not to matter.
constexpr auto kSettle = 20ms;

TEST(BoundedQueueTest, CapacityIsRespected) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.tryPop(), 1);
  EXPECT_TRUE(q.tryPush(3));
  EXPECT_EQ(q.tryPop(), 2);
  EXPECT_EQ(q.tryPop(), 3);
  EXPECT_EQ(q.tryPop(), std::nullopt);

  BoundedQueue<int> zero(0);  // holds one, rather than deadlocking every push
  EXPECT_TRUE(zero.tryPush(1));
  EXPECT_FALSE(zero.tryPush(2));
}

TEST(BoundedQueueTest, PushBlocksUntilPop) {
  BoundedQueue<int> q(1);
  Context ctx = Context::background();
  // push returns an Error that tests false on success, the opposite sense of the bool from
  // tryPush, hence ASSERT_FALSE here.
  ASSERT_FALSE(q.push(ctx, 1));
  std::atomic<bool> pushed = false;
  std::jthread producer([&] {
    EXPECT_FALSE(q.push(ctx, 2));
    pushed = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.pop(ctx).value(), 1);
  // The pop can return before the producer has stored its flag, so the join must come before the
  // flag is checked.
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.pop(ctx).value(), 2);
}

TEST(BoundedQueueTest, PopBlocksUntilPush) {
  BoundedQueue<std::string> q(1);
  Context ctx = Context::background();
  std::atomic<bool> popped = false;
  std::jthread consumer([&] {
    Result<std::string> r = q.pop(ctx);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "x");
    popped = true;
  });
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(popped);
  EXPECT_TRUE(q.tryPush("x"));
  consumer.join();
  EXPECT_TRUE(popped);
}

// What keeps a feeder from deadlocking once every consumer has stopped: the
// blocked call ends with the cause when its context is cancelled elsewhere.
TEST(BoundedQueueTest, BlockedCallsEndWithTheCause) {
  struct Case {
    std::string name;
    size_t prefill;  // 1 fills the queue, so push blocks; 0 leaves pop blocked
  };
  for (const Case& c : {Case{"push on full", 1}, Case{"pop on empty", 0}}) {
    SCOPED_TRACE(c.name);
    BoundedQueue<int> q(1);
    if (c.prefill) {
      ASSERT_TRUE(q.tryPush(0));
    }
    Context ctx = Context::background().withCancel();
    Error cause = newError("consumers gone");
    std::jthread canceller([&] {
      std::this_thread::sleep_for(kSettle);
      ctx.cancel(cause);
    });
    Error got = c.prefill ? q.push(ctx, 1) : q.pop(ctx).error();
    EXPECT_EQ(got, cause);
    // A call that gave up leaves no trace: the full queue still holds its one item, the empty one
    // none.
    EXPECT_EQ(q.size(), c.prefill);
  }
}

TEST(BoundedQueueTest, EndedContextFailsAtOnceAndDeadlinesCount) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.tryPush(0));
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  EXPECT_EQ(q.push(cancelled, 1), ErrCanceled);
  EXPECT_EQ(q.push(Context::background().withTimeout(10ms), 1), ErrDeadlineExceeded);
  // An item at hand is still handed out under an ended context.
  EXPECT_EQ(q.pop(cancelled).value(), 0);
  EXPECT_EQ(q.pop(cancelled).error(), ErrCanceled);
}

TEST(BoundedQueueTest, CloseDrainsThenFails) {
  BoundedQueue<int> q(3);
  Context ctx = Context::background();
  ASSERT_FALSE(q.push(ctx, 1));
  ASSERT_FALSE(q.push(ctx, 2));
  // Two of three slots are in use, so the refusals below come from the closing and not from a lack
  // of room.
  q.close();
  EXPECT_EQ(q.push(ctx, 3), ErrQueueClosed);
  EXPECT_FALSE(q.tryPush(3));
  EXPECT_EQ(q.pop(ctx).value(), 1);
  EXPECT_EQ(q.pop(ctx).value(), 2);
  EXPECT_EQ(q.pop(ctx).error(), ErrQueueClosed);
  EXPECT_EQ(q.pop(ctx).error().message(), "queue closed");
}

TEST(BoundedQueueTest, CloseWakesBlockedCalls) {
  BoundedQueue<int> empty(1), full(1);
  ASSERT_TRUE(full.tryPush(0));
  Context ctx = Context::background();
  // Plain variables, written by the two threads. Leaving the block below joins both, which makes
  // the reads after it free of a race.
  Error popped, pushed;
  {
    std::jthread consumer([&] { popped = empty.pop(ctx).error(); });
    std::jthread producer([&] { pushed = full.push(ctx, 1); });
    std::this_thread::sleep_for(kSettle);
    empty.close();
    full.close();
  }
  EXPECT_EQ(popped, ErrQueueClosed);
  EXPECT_EQ(pushed, ErrQueueClosed);
}

TEST(BoundedQueueTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 5000;
  BoundedQueue<int> q(8);
  Context ctx = Context::background().withCancel();
  std::atomic<long> sum = 0;
  std::atomic<int> count = 0;
  {
    // The nesting sets the order of shutdown: the inner block joins the producers, then the queue
    // is closed, then the outer block joins the consumers, which drain what is left. Closing
    // earlier would make a push fail; never closing would leave the consumers waiting.
    std::vector<std::jthread> consumers;
    for (int i = 0; i < kConsumers; ++i) {
      consumers.emplace_back([&] {
        for (Result<int> r = q.pop(ctx); r; r = q.pop(ctx)) {
          sum += *r;
          ++count;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          // The values are 1 to 20000, once apiece: producer 0 sends 1 to 5000, producer 3 sends
          // 15001 to 20000. A lost or doubled item therefore shows in the count, and a swapped one
          // in the sum.
          for (int i = 1; i <= kEach; ++i) EXPECT_FALSE(q.push(ctx, p * kEach + i));
        });
      }
    }
    q.close();
  }
  constexpr long n = kProducers * kEach;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

// The wake-up callback captures the queue; a cancel racing with the end of a
// pop must be over before the popper may destroy the queue (ASan sees it).
TEST(BoundedQueueTest, CancelRacingWithQueueDestruction) {
  for (int round = 0; round < 200; ++round) {
    Context ctx = Context::background().withCancel();
    // Set just before pop, so over the rounds the cancel may land before the wait begins or during
    // it. Both must give ErrCanceled.
    std::atomic<bool> waiting = false;
    std::jthread popper([&] {
      auto q = std::make_unique<BoundedQueue<int>>(1);
      waiting = true;
      EXPECT_EQ(q->pop(ctx).error(), ErrCanceled);
    });
    while (!waiting) std::this_thread::yield();
    ctx.cancel();
  }
}

}  // namespace
}  // namespace base
