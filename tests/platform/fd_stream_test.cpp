/*
 * Exercises a pipe reader that another thread can stop while it waits for input. A plain end of
 * input reads as zero bytes, whereas a stop makes the read fail with ErrReadStopped, and the
 * reader stays stopped from then on.
 */
#include "platform/fd_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(StoppableFdReader, ReadsLikeAPlainReaderUntilTheEnd) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  auto reader = StoppableFdReader::make(pipe->readEnd.get());
  ASSERT_TRUE(reader);
  FdWriter writer(pipe->writeEnd.get());
  ASSERT_FALSE(writer.write("abc"));
  // Closing the write end is what lets the second read return 0; with it open, an empty pipe would
  // make that read wait.
  pipe->writeEnd.reset();
  char buf[8];
  auto n = (*reader)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  n = (*reader)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u) << "the end of the input";
}

// The case it exists for: the other end stays open and sends nothing.
TEST(StoppableFdReader, StopEndsABlockedReadAndEveryLaterOne) {
  auto pipe = makePipe();
  ASSERT_TRUE(pipe);
  auto made = StoppableFdReader::make(pipe->readEnd.get());
  ASSERT_TRUE(made);
  StoppableFdReader& reader = **made;
  auto blocked = std::async(std::launch::async, [&reader] {
    char buf[8];
    return reader.read(buf);
  });
  // A timeout is the wanted result here: the read has not returned, as nothing was sent.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  reader.stop();
  // The 20 seconds are only an upper limit, since the wait ends as soon as the read returns.
  ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
  auto n = blocked.get();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::is(n.error(), ErrReadStopped));

  FdWriter writer(pipe->writeEnd.get());
  ASSERT_FALSE(writer.write("late"));
  // Stopping a second time must change nothing.
  reader.stop();
  char buf[8];
  n = reader.read(buf);
  ASSERT_FALSE(n) << "bytes that arrive after the stop are left unread";
  EXPECT_TRUE(base::is(n.error(), ErrReadStopped));
}

}  // namespace
}  // namespace platform
