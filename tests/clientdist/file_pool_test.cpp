#include "clientdist/file_pool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;

// A one-way signal between workers. The wait's limit only turns a broken
// pool into a failure instead of a hang.
class signal {
 public:
  void raise() {
    std::lock_guard lock(mu_);
    up_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return up_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

// What the work calls saw, for checks after the pool returned.
struct record {
  std::mutex mu;
  std::set<size_t> started;
  std::atomic<int> inWork{0};

  void enter(size_t i) {
    ++inWork;
    std::lock_guard lock(mu);
    started.insert(i);
  }
};

// Index 2 fails first in time; index 3 is cancelled because of it; index 1
// still runs to its end uncancelled, and index 0 fails last, yet wins.
TEST(FilePoolTest, FirstFailureInIndexOrderWinsWhateverFailedFirst) {
  record rec;
  signal thirdStarted, laterCancelled, secondChecked;
  std::atomic<bool> earlierCancelled{false};
  auto work = [&](size_t i, const base::Context& ctx, std::span<char> buf) -> base::Error {
    rec.enter(i);
    base::Error out;
    EXPECT_EQ(buf.size(), 128u * 1024);
    switch (i) {
      case 0:
        // Once this fails, index 1 is a later one and gets cancelled too.
        EXPECT_TRUE(secondChecked.wait());
        out = base::newError("file 0 damaged");
        break;
      case 1:
        EXPECT_TRUE(laterCancelled.wait());
        earlierCancelled = ctx.done();
        secondChecked.raise();
        break;
      case 2:
        EXPECT_TRUE(thirdStarted.wait());
        out = base::newError("file 2 damaged");
        break;
      case 3:
        thirdStarted.raise();
        EXPECT_TRUE(ctx.waitFor(30s));
        out = base::wrap(ctx.err(), "file 3");
        laterCancelled.raise();
        break;
    }
    --rec.inWork;
    return out;
  };
  FileFailure got = runFilePool(base::Context::background(), 8, 4, work);
  EXPECT_EQ(got.index, 0u);
  EXPECT_EQ(got.err.message(), "file 0 damaged");
  EXPECT_FALSE(earlierCancelled);
  EXPECT_EQ(rec.started, (std::set<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(rec.inWork, 0);
}

// The same failures one after another, and with more workers than files.
TEST(FilePoolTest, AnyPoolSizeGivesTheSameOutcome) {
  struct Case {
    const char* name;
    std::set<size_t> failing;
    size_t index;
  } cases[] = {
      {"nothing fails", {}, 6},
      {"one fails", {4}, 4},
      {"several fail", {5, 2, 3}, 2},
      {"the last fails", {5}, 5},
  };
  for (const Case& c : cases) {
    for (size_t workers : {0u, 1u, 2u, 4u, 16u}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      record rec;
      auto work = [&](size_t i, const base::Context&, std::span<char>) -> base::Error {
        rec.enter(i);
        --rec.inWork;
        if (c.failing.contains(i)) return base::errorf("file {} damaged", i);
        return {};
      };
      FileFailure got = runFilePool(base::Context::background(), 6, workers, work);
      EXPECT_EQ(got.index, c.index);
      if (c.index < 6) {
        EXPECT_EQ(got.err.message(), fmt::format("file {} damaged", c.index));
      } else {
        EXPECT_FALSE(got.err);
      }
      for (size_t i = 0; i <= std::min<size_t>(c.index, 5); ++i) {
        EXPECT_TRUE(rec.started.contains(i)) << i;
      }
      if (workers <= 1) {
        EXPECT_EQ(rec.started.size(), std::min<size_t>(c.index + 1, 6));
      }
    }
  }
  EXPECT_FALSE(runFilePool(base::Context::background(), 0, 4, [](size_t, auto&, auto) {
                 ADD_FAILURE() << "no work expected";
                 return base::Error();
               }).err);
}

TEST(FilePoolTest, CancellationEndsEveryWorkerBeforeItReturns) {
  // Ended before the start: the first index fails with the context's error
  // and nothing runs.
  base::Context ended = base::Context::background().withCancel();
  ended.cancel();
  std::atomic<int> calls{0};
  FileFailure got = runFilePool(ended, 5, 4, [&](size_t, auto&, auto) {
    ++calls;
    return base::Error();
  });
  EXPECT_EQ(got.index, 0u);
  EXPECT_EQ(got.err, ended.err());
  EXPECT_EQ(calls, 0);

  // Ended while four files are in progress: each stops on its context, the
  // first one's error wins and no later index starts.
  for (size_t workers : {1u, 4u}) {
    SCOPED_TRACE(workers);
    base::Context ctx = base::Context::background().withCancel();
    record rec;
    std::atomic<int> waiting{0};
    auto work = [&](size_t i, const base::Context& wctx, std::span<char>) -> base::Error {
      rec.enter(i);
      if (++waiting == static_cast<int>(workers)) ctx.cancel();
      EXPECT_TRUE(wctx.waitFor(30s));
      --rec.inWork;
      return base::wrap(wctx.err(), fmt::format("file {}", i));
    };
    got = runFilePool(ctx, 9, workers, work);
    EXPECT_EQ(got.index, 0u);
    EXPECT_EQ(got.err.message(), "file 0: context canceled");
    EXPECT_TRUE(base::is(got.err, base::ErrCanceled));
    EXPECT_EQ(rec.inWork, 0);
    EXPECT_EQ(rec.started.size(), workers);
  }
}

// Files announced as their chunks arrive: one that comes after a later file
// failed still runs, and its failure wins, as in index order.
TEST(ReadyFilePoolTest, AnEarlierFileAnnouncedAfterALaterFailureStillRunsAndWins) {
  for (size_t workers : {1u, 3u}) {
    SCOPED_TRACE(workers);
    record rec;
    signal fourDone;
    auto work = [&](size_t i, const base::Context&, std::span<char>) -> base::Error {
      rec.enter(i);
      --rec.inWork;
      if (i == 4) {
        fourDone.raise();
        return base::newError("file 4 damaged");
      }
      if (i == 1) return base::newError("file 1 damaged");
      return {};
    };
    ReadyFilePool pool(base::Context::background(), 6, workers, work);
    pool.ready(4);
    ASSERT_TRUE(fourDone.wait());
    for (size_t i : {2u, 0u, 1u, 3u}) pool.ready(i);
    FileFailure got = pool.finish();
    EXPECT_EQ(got.index, 1u);
    EXPECT_EQ(got.err.message(), "file 1 damaged");
    for (size_t i : {0u, 1u, 4u}) EXPECT_TRUE(rec.started.contains(i)) << i;
    EXPECT_EQ(rec.inWork, 0);
  }
}

// A file whose chunks never came is a failure at its place in index order,
// never a success.
TEST(ReadyFilePoolTest, AFileNeverAnnouncedFailsInItsPlace) {
  struct Case {
    const char* name;
    bool cancel;
    std::set<size_t> failing;
    size_t index;
    std::string message;
  } cases[] = {
      {"live run", false, {}, 1, "file never became ready"},
      {"a later failure too", false, {2}, 1, "file never became ready"},
      {"an earlier failure", false, {0}, 0, "file 0 damaged"},
      {"cancelled run", true, {}, 1, "context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context ctx = base::Context::background().withCancel();
    std::atomic<int> ran{0};
    signal bothRan;
    auto work = [&](size_t i, const base::Context&, std::span<char>) -> base::Error {
      if (++ran == 2) bothRan.raise();
      if (c.failing.contains(i)) return base::errorf("file {} damaged", i);
      return {};
    };
    ReadyFilePool pool(ctx, 3, 2, work);
    pool.ready(0);
    pool.ready(2);
    if (c.cancel) {
      // Once both have run, the cancel can only meet the file never announced.
      ASSERT_TRUE(bothRan.wait());
      ctx.cancel();
    }
    FileFailure got = pool.finish();
    EXPECT_EQ(got.index, c.index);
    EXPECT_EQ(got.err.message(), c.message);
  }
}

// Dropped unfinished (the download failed): what runs is cancelled and every
// worker has returned before the pool is gone; nothing more is taken.
TEST(ReadyFilePoolTest, DroppingThePoolCancelsAndWaitsForItsWorkers) {
  record rec;
  signal started;
  std::atomic<bool> sawCancel{false};
  {
    auto work = [&](size_t i, const base::Context& wctx, std::span<char>) -> base::Error {
      rec.enter(i);
      started.raise();
      sawCancel = wctx.waitFor(30s);
      --rec.inWork;
      return wctx.err();
    };
    ReadyFilePool pool(base::Context::background(), 4, 1, work);
    pool.ready(0);
    ASSERT_TRUE(started.wait());
    pool.ready(1);
  }
  EXPECT_TRUE(sawCancel);
  EXPECT_EQ(rec.inWork, 0);
  EXPECT_EQ(rec.started, (std::set<size_t>{0}));
}

// While one worker is in a slow callback the others go on adding; the
// callback never runs twice at once, the count it sees never goes back, the
// rate limit holds, and the last event carries the whole sum.
TEST(SharedProgressTest, SumsEveryWorkerWithoutOverlappingCallbacks) {
  constexpr int kOthers = 3, kAdds = 2000;
  constexpr int64_t kTotal = 1 + int64_t{kOthers} * kAdds * 3;
  base::FakeClock clock;
  signal firstInCallback, othersAdded;
  std::atomic<int> inCallback{0};
  std::vector<int64_t> seen;  // written by one callback at a time
  fileProgress pub = newFileProgress(
      [&](const Progress& p) {
        EXPECT_EQ(++inCallback, 1);
        seen.push_back(p.ProcessedBytes);
        if (seen.size() == 2) {
          firstInCallback.raise();
          // A lock held around the callback would keep the others from adding.
          EXPECT_TRUE(othersAdded.wait());
        }
        --inCallback;
      },
      phaseVerify, 0, kTotal, clock);
  SharedProgress counted(&pub);
  ASSERT_TRUE(counted.active());
  {
    std::jthread first([&] { counted.add(1); });
    ASSERT_TRUE(firstInCallback.wait());
    std::vector<std::jthread> others;
    for (int w = 0; w < kOthers; ++w)
      others.emplace_back([&] {
        for (int i = 0; i < kAdds; ++i) counted.add(3);
      });
    for (std::jthread& t : others) t.join();
    othersAdded.raise();
  }
  // The creation event, the first advance, and the final value: the clock
  // never moved, so nothing else was due.
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, kTotal}));
  EXPECT_EQ(pub.processedBytes(), kTotal);

  SharedProgress idle(nullptr);
  EXPECT_FALSE(idle.active());
  idle.add(5);
}

}  // namespace
}  // namespace clientdist
