/*
 * Tests how byte positions become throttled progress events, first by calling reach directly and
 * then through progressFileReader, which reports the bytes it passes along. A FakeClock supplies
 * the time, so the 100 ms interval is exact and no test sleeps. Creating a publisher already emits
 * one event at zero, which is why the expected lists begin with 0. The last test leaves out the
 * callback and shows that reads still work while nothing is counted.
 */
#include "clientdist/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace clientdist {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Collects the events of one publisher and drives its clock.
class ProgressTest : public ::testing::Test {
 protected:
  // The publisher's callback holds this fixture and its clock is the fixture's, so the result must
  // not outlive the test. processTotal is the byte goal that drives the throttle; total is merely
  // carried along in the events.
  fileProgress start(int64_t processTotal, int64_t total = 7) {
    return newFileProgress([this](const Progress& p) { events.push_back(p); }, phaseVerify, total,
                           processTotal, clock);
  }
  std::vector<int64_t> published() const {
    std::vector<int64_t> out;
    for (const auto& e : events) out.push_back(e.ProcessedBytes);
    return out;
  }

  base::FakeClock clock;
  std::vector<Progress> events;
};

struct Step {
  // Time that passes before this position is reported, counted from the previous step and not from
  // the start.
  nanoseconds wait;
  int64_t position;
};

struct ReachCase {
  const char* name;
  int64_t processTotal;
  std::vector<Step> steps;
  std::vector<int64_t> published;  // ProcessedBytes of every event, creation included
};

void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

class ReachTest : public ProgressTest, public ::testing::WithParamInterface<ReachCase> {};

// The clock moves before each reach call, so a step's wait belongs to the gap in front of its own
// position.
TEST_P(ReachTest, PublishesThrottledAdvances) {
  const auto& c = GetParam();
  auto fp = start(c.processTotal);
  for (const auto& s : c.steps) {
    clock.advance(s.wait);
    fp.reach(s.position);
  }
  EXPECT_THAT(published(), ElementsAreArray(c.published));
}

// The interval runs from the last published advance, and the event at creation does not start it,
// so a first advance goes out with no wait. In the exact case, 99,999,999 ns holds back 20 and one
// more nanosecond lets 30 through. When clamping, 500 becomes 100 and is published; 600 also
// becomes 100, which is no advance.
const ReachCase reachCases[] = {
    {"EmptyPhaseOnlyStarts", 0, {{milliseconds(0), 0}, {milliseconds(500), 10}}, {0}},
    {"FirstAdvancePublishesAtOnce", 100, {{milliseconds(0), 10}}, {0, 10}},
    {"SecondAdvanceWithin100msIsHeld",
     100,
     {{milliseconds(0), 10}, {milliseconds(50), 20}},
     {0, 10}},
    {"ReachingTotalIsNeverHeld",
     100,
     {{milliseconds(0), 10}, {milliseconds(1), 100}},
     {0, 10, 100}},
    {"ExactlyAt100msPublishes",
     100,
     {{milliseconds(0), 10}, {nanoseconds(99'999'999), 20}, {nanoseconds(1), 30}},
     {0, 10, 30}},
    {"BeyondTotalClampsAndPublishesOnce",
     100,
     {{milliseconds(0), 10}, {milliseconds(1), 500}, {milliseconds(200), 600}},
     {0, 10, 100}},
    {"StandingStillOrBackwardsIsIgnored",
     100,
     {{milliseconds(0), 50},
      {milliseconds(200), 50},
      {milliseconds(200), 30},
      {milliseconds(200), 60}},
     {0, 50, 60}},
};

INSTANTIATE_TEST_SUITE_P(Progress, ReachTest, ::testing::ValuesIn(reachCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgressTest, EventsCarryThePhaseAndTotalsOnly) {
  // A total that differs from the byte total shows that the two fields are not mixed up.
  auto fp = start(100, 4096);
  fp.reach(40);
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.Phase, "verify");
    EXPECT_EQ(e.Total, 4096);
    EXPECT_EQ(e.ProcessTotal, 100);
    EXPECT_EQ(e.Completed, 0);
    EXPECT_EQ(e.File, "");
    EXPECT_EQ(e.Source, "");
  }
  EXPECT_EQ(events[0].ProcessedBytes, 0);
  EXPECT_EQ(events[1].ProcessedBytes, 40);
}

// Hands out fixed-size pieces, letting time pass before each, like a disk
// read that takes a while.
class SlowReader : public base::Reader {
 public:
  // Keeps a reference to the clock, which must outlive the reader and be the one the publisher
  // uses, or the waits would not affect the throttle.
  SlowReader(std::string_view data, size_t piece, base::FakeClock& clock, nanoseconds wait)
      : inner_(data), piece_(piece), clock_(clock), wait_(wait) {}
  base::Result<size_t> read(std::span<char> buf) override {
    // Time passes before the bytes are handed over, so the publisher sees each position at the end
    // of its read.
    clock_.advance(wait_);
    return inner_.read(buf.first(std::min(buf.size(), piece_)));
  }

 private:
  base::StringReader inner_;
  size_t piece_;
  base::FakeClock& clock_;
  nanoseconds wait_;
};

// Stops at a failed read as well as at the end, so a broken reader fails the test and does not
// loop forever.
std::string drain(base::Reader& r) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = r.read(buf);
    EXPECT_TRUE(n) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(ProgressTest, SteadyReadsPublishEverySecondRead) {
  // Reads 60 ms apart: only an actual publication restarts the interval, so
  // every second read is due; the last read reaches the total.
  std::string data(100, 'x');
  // Ten reads of 10 bytes. At 60 ms the position 10 goes out; at 120 ms only 60 ms have passed, so
  // 20 is held; at 180 ms it is 120 ms, so 30 goes out. The final 100 comes 60 ms after 90 and is
  // published because it is the total.
  SlowReader slow(data, 10, clock, milliseconds(60));
  auto fp = start(100);
  progressFileReader r(slow, fp);
  EXPECT_EQ(drain(r), data);
  EXPECT_THAT(published(), ElementsAre(0, 10, 30, 50, 70, 90, 100));
}

TEST_F(ProgressTest, FastReadsPublishTheFinalValueOnce) {
  std::string data(1000, 'x');
  // 1000 bytes in pieces of 7 take 143 reads, the last one of 6 bytes. At 3 ms each, about 34
  // reads fit into one interval, so most positions are held back.
  SlowReader slow(data, 7, clock, milliseconds(3));
  auto fp = start(1000);
  progressFileReader r(slow, fp);
  EXPECT_EQ(drain(r), data);
  auto seen = published();
  // Strictly increasing: no repeats, nothing backwards.
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<>()), seen.end())
      << ::testing::PrintToString(seen);
  // The read that finds the end of the data leaves the position at 1000 and must not publish it a
  // second time.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1000), 1);
  EXPECT_EQ(seen.back(), 1000);
}

TEST_F(ProgressTest, ZeroByteReadsPublishNothing) {
  base::StringReader empty("");
  auto fp = start(100);
  progressFileReader r(empty, fp);
  char buf[8];
  // An empty buffer and the end of the data both give a count of zero, and neither may produce an
  // event.
  EXPECT_EQ(*r.read(std::span<char>(buf, 0)), 0u);
  EXPECT_EQ(*r.read(buf), 0u);
  EXPECT_THAT(published(), ElementsAre(0));
}

TEST_F(ProgressTest, InnerErrorsPassThroughUncounted) {
  // Static because a member function of a local class cannot use the automatic variables around
  // it.
  static const base::Error broken = base::newError("disk on fire");
  struct Failing : base::Reader {
    base::Result<size_t> read(std::span<char>) override { return broken; }
  } failing;
  auto fp = start(100);
  progressFileReader r(failing, fp);
  char buf[8];
  auto n = r.read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), broken);
  // Just the event from creation is there: a failed read moves no position.
  EXPECT_THAT(published(), ElementsAre(0));
}

TEST(ProgressWithoutCallback, ReadsEverythingAndCountsNothing) {
  base::FakeClock clock;
  auto fp = newFileProgress({}, phaseVerify, 7, 100, clock);
  EXPECT_FALSE(fp.active());
  std::string data(100, 'y');
  base::StringReader inner(data);
  progressFileReader r(inner, fp);
  EXPECT_EQ(drain(r), data);
  // Without a callback the reader passes the data on and leaves the position at zero, so
  // processedBytes cannot be used to measure such a read.
  EXPECT_EQ(fp.processedBytes(), 0);
}

}  // namespace
}  // namespace clientdist
