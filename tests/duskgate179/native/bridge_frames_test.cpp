/*
 * Checks writeNativeFrame and readNativeFrame against each other and against frames built by hand.
 * A frame is a four-byte little-endian length, counted in bytes, and then a body of UTF-16
 * little-endian units in which a zero unit stands between two items. Small helpers build such
 * bytes without the writer, and special readers and writers split the stream, cut it short or fail
 * it at chosen points. The last test sends frames from a thread through a real pipe, where closing
 * the write end gives the reader its clean end.
 */
#include "duskgate179/native/bridge_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "platform/fd_stream.h"

namespace duskgate {
namespace {

using namespace std::string_literals;
using Items = std::vector<std::string>;

std::string lengthField(uint32_t n) {
  return {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)};
}

// A body from UTF-16 code units, little-endian.
std::string unitBytes(std::u16string_view units) {
  std::string out;
  for (char16_t u : units) {
    out.push_back(char(u & 0xFF));
    out.push_back(char(u >> 8));
  }
  return out;
}

// The length counts bytes, not units, so two units give a length of 4. Zero units between items
// must already be in units; nothing is checked, which lets a test frame invalid surrogates.
std::string frameOf(std::u16string_view units) {
  std::string body = unitBytes(units);
  return lengthField(uint32_t(body.size())) + body;
}

std::string written(const Items& items) {
  std::string out;
  base::StringWriter w(out);
  base::Error err = writeNativeFrame(w, items);
  EXPECT_FALSE(err) << err.message();
  return out;
}

base::Result<Items> readOne(std::string_view wire) {
  base::StringReader r(wire);
  return readNativeFrame(r);
}

// Hands out one byte per read, so every field arrives in pieces.
class DribbleReader : public base::Reader {
 public:
  explicit DribbleReader(std::string_view data) : data_(data) {}
  base::Result<size_t> read(std::span<char> buf) override {
    if (pos_ == data_.size() || buf.empty()) return size_t(0);
    buf[0] = data_[pos_++];
    return size_t(1);
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Serves its data, then fails with err.
class FailingReader : public base::Reader {
 public:
  FailingReader(std::string_view data, base::Error err) : inner_(data), err_(std::move(err)) {}
  base::Result<size_t> read(std::span<char> buf) override {
    auto n = inner_.read(buf);
    // The inner reader's zero-byte end is replaced by err_, so the failure comes after the last
    // byte of data.
    if (n && *n == 0) return err_;
    return n;
  }

 private:
  base::StringReader inner_;
  base::Error err_;
};

// Records every write; the call numbered failAt (from 0) fails.
class RecordingWriter : public base::Writer {
 public:
  explicit RecordingWriter(int failAt = -1) : failAt_(failAt) {}
  base::Error write(std::string_view bytes) override {
    // calls_ starts at 0, so the default of -1 matches no call. A failing call is not recorded:
    // with failAt 1 only the first write is kept.
    if (calls_++ == failAt_) return err;
    writes.emplace_back(bytes);
    return {};
  }
  std::vector<std::string> writes;
  base::Error err = base::newError("pipe closed by peer");

 private:
  int failAt_;
  int calls_ = 0;
};

TEST(BridgeFrames, ItemsRoundTripThroughTheWire) {
  // The empty strings check that separators alone keep the item count: two empty items are one
  // zero unit. The last two cases fill the body exactly, with kMaxNativeFrameBody / 2 one-unit
  // letters, or with one letter fewer plus a separator.
  const std::vector<Items> cases = {
      {"state"},
      {"", ""},
      {"", "", ""},
      {"launch", "", "zone-2", ""},
      {"進度", "下載中 42%", "測試區"},
      {"😀", "a𠀋b", "\U0010FFFF"},
      {std::string(kMaxNativeFrameBody / 2, 'x')},
      {std::string(kMaxNativeFrameBody / 2 - 1, 'x'), ""},
  };
  std::string stream;
  for (const Items& items : cases) {
    std::string wire = written(items);
    ASSERT_GE(wire.size(), 4u);
    EXPECT_EQ(wire.substr(0, 4), lengthField(uint32_t(wire.size() - 4)));
    auto back = readOne(wire);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, items);
    stream += wire;
  }

  // Back to back on one stream, arriving a byte at a time, then a clean end.
  DribbleReader r(stream);
  for (const Items& items : cases) {
    auto back = readNativeFrame(r);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, items);
  }
  auto end = readNativeFrame(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::is(end.error(), base::ErrEOF));
}

TEST(BridgeFrames, WritesUTF16LittleEndianWithSurrogatePairs) {
  // The letter is 41 00, the separator 00 00 and the emoji the pair D83D DE00, stored as 3D D8 00
  // DE: 8 bytes. The explicit size keeps the literal from ending at its first zero.
  EXPECT_EQ(written({"A", "😀"}),
            lengthField(8) + std::string("\x41\x00\x00\x00\x3D\xD8\x00\xDE", 8));
  EXPECT_EQ(written({"測"}), lengthField(2) + "\x2C\x6E");
}

TEST(BridgeFrames, WriteReplacesZerosAndInvalidBytesKeepingTheItemCount) {
  struct Case {
    Items items;
    std::u16string body;
  };
  // A zero inside an item would read back as a separator and make two items of one, so it is
  // written as U+FFFD. Invalid UTF-8 is replaced byte by byte: the cut-off sequence E6 B8 gives
  // two replacements.
  const Case cases[] = {
      {{"ok", std::string("a\0b", 3)}, u"ok\0a\uFFFDb"s},
      {{std::string("\0", 1)}, u"\uFFFD"s},
      {{"\xFF", "x\xE6\xB8"}, u"\uFFFD\0x\uFFFD\uFFFD"s},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.items), frameOf(c.body));
  auto back = readOne(written({"ok", std::string("a\0b", 3)}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Items{"ok", "a\uFFFDb"}));
}

TEST(BridgeFrames, WriteRefusesEmptyAndOversizedBodiesWritingNothing) {
  const size_t maxUnits = kMaxNativeFrameBody / 2;
  // A single empty item is refused like an empty list because its body would have no bytes. In the
  // two-item case the separator counts too: it brings the total to 2 * (maxUnits / 2) + 2, above
  // maxUnits whether that is even or odd.
  const std::vector<Items> cases = {
      {},
      {""},
      {std::string(maxUnits + 1, 'x')},
      {std::string(maxUnits / 2, 'x'), std::string(maxUnits / 2 + 1, 'y')},
      // Counted in code units: the pair at the end is two.
      {std::string(maxUnits - 1, 'x') + "😀"},
      // Each invalid byte becomes a unit of its own.
      {std::string(maxUnits + 1, '\xFF')},
  };
  for (const Items& items : cases) {
    RecordingWriter w;
    base::Error err = writeNativeFrame(w, items);
    EXPECT_TRUE(base::is(err, ErrInvalidResponseLength)) << items.size();
    EXPECT_EQ(err.message(), "invalid launcher response length");
    EXPECT_TRUE(w.writes.empty());
  }
}

TEST(BridgeFrames, WriteSendsLengthAndBodySeparatelyAndReturnsTheirErrors) {
  RecordingWriter ok;
  ASSERT_FALSE(writeNativeFrame(ok, Items{"go"}));
  EXPECT_EQ(ok.writes, (std::vector<std::string>{lengthField(4), unitBytes(u"go")}));

  // A failure at call 0 leaves nothing recorded; at call 1 the length is already out, and the
  // error still comes back as it was.
  for (int failAt : {0, 1}) {
    RecordingWriter w(failAt);
    base::Error err = writeNativeFrame(w, Items{"go"});
    EXPECT_EQ(err, w.err);
    EXPECT_EQ(int(w.writes.size()), failAt);
  }
}

TEST(BridgeFrames, ReadDecodesUnitsLeniently) {
  struct Case {
    std::u16string body;
    Items items;
  };
  // A zero unit separates even the two halves of a pair, so D800, 0, DC00 is two broken items and
  // not one character. A high surrogate without its partner costs only itself: the A after D83D
  // survives.
  const Case cases[] = {
      {std::u16string(1, u'\0'), {"", ""}},
      {std::u16string(1, char16_t(0xD800)), {"\uFFFD"}},
      {std::u16string(1, char16_t(0xDC00)), {"\uFFFD"}},
      {{char16_t(0xD83D), char16_t(0xDE00)}, {"😀"}},
      {{char16_t(0xDE00), char16_t(0xD83D)}, {"\uFFFD\uFFFD"}},
      {{char16_t(0xD83D), u'A'}, {"\uFFFDA"}},
      {{char16_t(0xD800), u'\0', char16_t(0xDC00)}, {"\uFFFD", "\uFFFD"}},
      {{u'\0', u'\0', u'z'}, {"", "", "z"}},
  };
  for (const Case& c : cases) {
    auto got = readOne(frameOf(c.body));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.items);
  }
}

TEST(BridgeFrames, ReadAcceptsLengthsOnlyWithinTheLimit) {
  std::string fullBody(kMaxNativeFrameBody, 'a');
  auto full = readOne(lengthField(uint32_t(kMaxNativeFrameBody)) + fullBody);
  ASSERT_TRUE(full) << full.error().message();
  std::string expected;
  for (size_t i = 0; i < kMaxNativeFrameBody / 2; ++i) expected += "\u6161";
  EXPECT_EQ(*full, Items{expected});

  // Refused from the length alone, whatever follows it.
  for (uint32_t n : {0u, 1u, 3u, 65533u, 65535u, 65536u, 0x00010002u, 0x01000002u, 0xFFFFFFFFu}) {
    // 0x00010002 and 0x01000002 would pass as 2 if the upper bytes were ignored. The 70000 bytes
    // that follow cover every length up to 65538, so those refusals cannot come from input that
    // ran out.
    std::string wire = lengthField(n) + std::string(70000, 'a');
    auto got = readOne(wire);
    ASSERT_FALSE(got) << n;
    EXPECT_TRUE(base::is(got.error(), ErrInvalidCommandLength)) << n;
    EXPECT_EQ(got.error().message(), "invalid launcher command length");
  }
}

TEST(BridgeFrames, ReadReportsWhereTheInputEnds) {
  const std::string wire = frameOf(u"ab\0c"s);
  // The frame is 12 bytes. Cut 0 is a clean end; cuts 1 to 3 fall in the length, 4 right after it
  // and 5 to 11 in the body.
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    auto got = readOne(std::string_view(wire).substr(0, cut));
    ASSERT_FALSE(got) << cut;
    const base::Error& want = cut == 0 ? base::ErrEOF : base::ErrUnexpectedEOF;
    EXPECT_EQ(got.error(), want) << cut << ": " << got.error().message();
  }
}

TEST(BridgeFrames, ReadReturnsOtherReadErrorsUnchanged) {
  const std::string wire = frameOf(u"ab");
  const base::Error broken = base::newError("input broken");
  for (size_t cut : {size_t(0), size_t(2), size_t(4), size_t(6)}) {
    FailingReader r(std::string_view(wire).substr(0, cut), broken);
    auto got = readNativeFrame(r);
    ASSERT_FALSE(got) << cut;
    EXPECT_EQ(got.error(), broken) << cut;
  }
}

TEST(BridgeFrames, FramesCrossARealPipe) {
  auto pipe = platform::makePipe();
  ASSERT_TRUE(pipe) << pipe.error().message();
  // The largest frame is bigger than a pipe's default buffer, so the writer
  // has to wait for the reader part-way through its body.
  const std::vector<Items> frames = {
      {"hello", "殼層", ""},
      {std::string(kMaxNativeFrameBody / 2, 'q')},
      {"bye"},
  };
  base::Error writeErr;
  // writeErr is written by this thread and read only after join(). Nothing in between may return
  // early, since destroying a joinable thread ends the program.
  std::thread writer([&] {
    platform::FdWriter w(pipe->writeEnd.get());
    for (const Items& items : frames) {
      if ((writeErr = writeNativeFrame(w, items))) break;
    }
    // Without this close the reader's loop would wait for ever after the last frame.
    pipe->writeEnd.reset();
  });

  platform::FdReader r(pipe->readEnd.get());
  std::vector<Items> got;
  base::Error readErr;
  for (;;) {
    auto items = readNativeFrame(r);
    if (!items) {
      readErr = items.error();
      break;
    }
    got.push_back(std::move(*items));
  }
  writer.join();
  EXPECT_FALSE(writeErr) << writeErr.message();
  EXPECT_EQ(got, frames);
  EXPECT_EQ(readErr, base::ErrEOF) << readErr.message();
}

}  // namespace
}  // namespace duskgate
