/*
 * Checks that bridgeInput puts a buffer in front of a raw input, so that several small frames cost
 * one read, and returns an input that is already buffered enough as it is. A buffer it adds lives
 * in the caller's holder, which therefore has to outlast the returned reference. Reads go from
 * readNativeFrame through the buffer to the input, and input errors come back the same way.
 */
#include "duskgate179/native/bridge_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "duskgate179/native/bridge_frames.h"

namespace duskgate {
namespace {

using Items = std::vector<std::string>;

// Counts the reads that reach the input.
class CountingReader : public base::Reader {
 public:
  explicit CountingReader(std::string_view data) : inner_(data) {}
  base::Result<size_t> read(std::span<char> buf) override {
    ++reads;
    return inner_.read(buf);
  }
  int reads = 0;

 private:
  base::StringReader inner_;
};

std::string frames(const std::vector<Items>& list) {
  std::string out;
  base::StringWriter w(out);
  for (const Items& items : list) EXPECT_FALSE(writeNativeFrame(w, items));
  return out;
}

TEST(BridgeInput, SmallFramesComeOutOfOneInputRead) {
  const std::vector<Items> list = {{"a", "b"}, {"進度", "7"}, {"done"}};
  const std::string wire = frames(list);
  CountingReader in(wire);
  std::optional<BufferedReader> holder;
  base::Reader& r = bridgeInput(in, holder);
  for (const Items& items : list) {
    auto got = readNativeFrame(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, items);
  }
  // The three frames are 10, 12 and 12 bytes and arrive together. The count is checked before the
  // end is read, since finding the end may take another read.
  EXPECT_EQ(in.reads, 1);
  auto end = readNativeFrame(r);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), base::ErrEOF);
}

TEST(BridgeInput, FramesLargerThanTheBufferStillReadWhole) {
  const std::vector<Items> list = {{std::string(10000, 'x'), "y"}, {"z"}};
  const std::string wire = frames(list);
  CountingReader in(wire);
  // The first body is 20004 bytes, far more than the 7-byte buffer; the second frame shows that no
  // byte was lost or taken twice.
  BufferedReader r(in, 7);
  for (const Items& items : list) {
    auto got = readNativeFrame(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, items);
  }
}

TEST(BridgeInput, KeepsAnInputThatIsAlreadyBufferedEnough) {
  base::StringReader plain("");
  BufferedReader large(plain, 8192);
  BufferedReader small(plain, 512);
  std::optional<BufferedReader> holder;

  EXPECT_EQ(&bridgeInput(large, holder), &large);
  EXPECT_FALSE(holder);
  for (base::Reader* in :
       {static_cast<base::Reader*>(&small), static_cast<base::Reader*>(&plain)}) {
    // Emptied each time, so the check below cannot pass on the buffer left by the turn before.
    holder.reset();
    base::Reader& got = bridgeInput(*in, holder);
    ASSERT_TRUE(holder);
    EXPECT_EQ(&got, &*holder);
    EXPECT_EQ(holder->size(), BufferedReader::kDefaultSize);
  }
}

TEST(BridgeInput, PassesInputErrorsOn) {
  struct Broken : base::Reader {
    base::Error err = base::newError("stdin gone");
    base::Result<size_t> read(std::span<char>) override { return err; }
  } broken;
  BufferedReader r(broken);
  auto got = readNativeFrame(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), broken.err);
}

}  // namespace
}  // namespace duskgate
