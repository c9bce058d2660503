/*
 * Checks the hex and base64 codecs with known pairs, random round trips and malformed texts.
 * Decoding is held to the canonical form, and a refusal must carry an exact message, for base64
 * with the offset of the offending byte. The random inputs come from generators with fixed seeds,
 * so a failing case comes back on the next run. The long-text tests damage valid encodings at
 * chosen places, to hold block-wise decoding to the same answers as short texts.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace base {
namespace {

// Draws from the caller's generator by reference, so successive calls continue one sequence. The
// distribution is over int because the standard does not allow character types there.
std::string randomBytes(std::mt19937& rng, size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(byte(rng));
  return s;
}

TEST(EncodingHexTest, EncodeAndDecode) {
  EXPECT_EQ(hexEncode(""), "");
  // The explicit length is needed because the literal starts with a NUL, at which the plain
  // constructor would stop.
  EXPECT_EQ(hexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hexDecode("0001abff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hexDecode("0001ABFF").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hexDecode("").value(), "");
}

TEST(EncodingHexTest, RejectsMalformed) {
  // Besides odd lengths and letters past f, these are forms that number parsers of the strtol kind
  // accept: leading blanks, a sign and a 0x prefix.
  for (const char* in : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00", "+1"}) {
    const auto r = hexDecode(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), "invalid hex") << in;
  }
}

TEST(EncodingBase64Test, KnownVectors) {
  struct Case {
    std::string bytes, text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  // both non-alphanumeric symbols
      {"A", "QQ=="},
      {"AB", "QUI="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    const auto r = base64Decode(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.bytes);
  }
}

TEST(EncodingRoundTripTest, RandomBytes) {
  std::mt19937 rng(179);
  for (size_t n = 0; n <= 70; ++n) {
    const std::string bytes = randomBytes(rng, n);
    const std::string hex = hexEncode(bytes);
    EXPECT_EQ(hexDecode(hex).value(), bytes) << hex;
    const std::string b64 = base64Encode(bytes);
    // Each started group of three bytes takes four symbols: 70 bytes give 72 / 3 * 4 = 96.
    EXPECT_EQ(b64.size(), (n + 2) / 3 * 4);
    const auto r = base64Decode(b64);
    ASSERT_TRUE(r) << b64 << ": " << r.error().message();
    EXPECT_EQ(*r, bytes) << b64;
  }
}

TEST(EncodingBase64Test, RefusalsNameTheOffendingOffset) {
  struct Case {
    std::string name, text;
    size_t offset;
  };
  // An incomplete last group is reported at its start, even with a bad symbol in it: "Zm9vQ!"
  // gives 4, not 5. A bad symbol in an earlier whole group comes first. Unused bits are reported
  // at the last symbol before the padding: in "QR==", R is 17, or 010001, and its low four bits
  // belong to no byte, so they must be zero.
  const std::vector<Case> cases = {
      {"no padding", "QQ", 0},
      {"short padding", "QQ=", 0},
      {"incomplete group after whole ones", "Zm9vQQ", 4},
      {"single symbol", "Zm9vQ", 4},
      {"bad symbol beats bad length", "Z!9vQ", 1},
      {"bad symbol inside incomplete group", "Zm9vQ!", 4},
      {"three pads", "Q===", 1},
      {"only padding", "====", 0},
      {"padding in the middle", "QQ==QUI=", 2},
      {"data after padding", "QQ=A", 2},
      {"pad in first position", "=QQQ", 0},
      {"space", "Zm9v Zm9v", 4},
      {"space in last group", "Zm9 ", 3},
      {"trailing newline", "Zm9v\n", 4},
      {"CRLF between groups", "Zm9v\r\nZm9v", 4},
      {"CR inside whole groups", "Zm9\rZm9v", 3},
      {"URL-safe minus", "-_-_", 0},
      {"URL-safe underscore", "Zm9_", 3},
      {"non-ASCII byte", "Zm9v\xc3\xa9Zm", 4},
      {"NUL byte", std::string("Zm\0v", 4), 2},
      {"unused bits, two pads", "QR==", 1},
      {"unused bits, one pad", "QUJ=", 2},
      {"unused bits after whole groups", "Zm9vZh==", 5},
      {"unused bits, lowest bit", "QUN=", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = base64Decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

// Long texts are decoded 32 symbols at a time where the machine allows it;
// every byte value at block edges and elsewhere must be taken or refused as
// one symbol at a time would: a symbol keeps a canonical text valid, any
// other byte before the last group is the offending offset.
TEST(EncodingBase64Test, LongTextsTakeAndRefuseEachByteAsShortOnes) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The first three lengths give texts with no pad, two pads and one pad, of 32, 36 and 36
  // symbols.
  for (size_t n : {24, 25, 26, 48, 72, 96, 97, 98, 200, 999}) {
    const std::string bytes = randomBytes(rng, n);
    const std::string text = base64Encode(bytes);
    ASSERT_EQ(base64Decode(text).value(), bytes);
    std::vector<size_t> positions = {0, 1, 31, 32, 33, 63, 64, 95, text.size() / 2};
    // The last symbol before the final group, 27 in a text of 32.
    positions.push_back(text.size() - 5);
    for (size_t at : positions) {
      // Leaves out the final group, where padding and unused bits make other rules apply, and
      // places beyond a short text.
      if (at + 4 >= text.size()) continue;
      for (int b = 0; b < 256; b++) {
        std::string changed = text;
        changed[at] = char(b);
        const auto r = base64Decode(changed);
        SCOPED_TRACE(testing::Message()
                     << "length " << text.size() << " byte " << b << " at " << at);
        if (alphabet.find(char(b)) != std::string::npos) {
          ASSERT_TRUE(r) << r.error().message();
          // Encoding again shows that the changed symbol reached the right bits and disturbed no
          // others.
          EXPECT_EQ(base64Encode(*r), changed);
        } else {
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(at));
        }
      }
    }
  }
}

TEST(EncodingBase64Test, FirstOfSeveralBadBytesInLongText) {
  std::mt19937 rng(7);
  std::string text = base64Encode(randomBytes(rng, 300));
  text[150] = '!';
  text[40] = '\n';
  // 300 bytes give 400 symbols. Offset 39 ends one group of four and 40 starts the next, so the
  // earlier group must win, although the bytes were planted in reverse order.
  text[39] = '=';
  EXPECT_EQ(base64Decode(text).error().message(), "illegal base64 data at input byte 39");
}

}  // namespace
}  // namespace base
