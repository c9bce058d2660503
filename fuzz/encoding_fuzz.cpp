// Text encodings: hex, strict base64, RFC 3339 times, UTF-8 and UTF-16,
// case mapping. The first byte picks the codec. Where an encoding has one
// spelling, what decodes must encode back to the same text, and every
// encoding must decode back to what was encoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "fuzz_input.h"
#include "fuzz_key.h"

namespace {

using fuzzing::fault;

// Each checker runs an encoder and its decoder against each other and aborts through fault on a
// disagreement. Input that a decoder refuses is an ordinary outcome, so a checker either returns
// or goes on to encode the same bytes as plain data. The UTF-8 checker also holds separate
// counters and validators to one answer. No state passes between checkers or inputs, so a failing
// input reproduces alone.
std::string asciiUpper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

void hex(std::string_view text) {
  auto decoded = base::hexDecode(text);
  // The comparison is with lower-cased text because the decoder takes both cases while the encoder
  // writes lower case: "4A" decodes to one byte, which encodes to "4a".
  if (decoded && base::hexEncode(*decoded) != base::asciiLower(text))
    fault("hex that decodes does not encode back to its lower-case text");
  std::string encoded = base::hexEncode(text);
  for (const std::string& spelling : {encoded, asciiUpper(encoded)}) {
    auto back = base::hexDecode(spelling);
    if (!back || *back != text) fault("encoded hex does not decode back");
  }
}

void base64(std::string_view text) {
  auto decoded = base::base64Decode(text);
  // The text is compared as it stands, so leftover bits count. "QQ==" and "QR==" both carry the
  // byte 'A', but only the first is what the encoder writes, so the second must be refused.
  if (decoded && base::base64Encode(*decoded) != text)
    fault("strict base64 that decodes has another spelling");
  auto back = base::base64Decode(base::base64Encode(text));
  if (!back || *back != text) fault("encoded base64 does not decode back");
}

void rfc3339(std::string_view text) {
  auto t = base::parseRFC3339(text);
  if (!t) return;
  std::string nano = base::formatRFC3339Nano(*t);
  auto again = base::parseRFC3339(nano);
  // The nanosecond form is used here because it must lose nothing; the whole-second form below
  // could not pass this test.
  if (!again || !(*again == *t)) fault("formatted time does not read back to the same time");
  if (base::formatRFC3339Nano(*again) != nano) fault("formatted time is not stable");
  // Seconds only: the same offset, the fraction cut off.
  std::string whole = base::formatRFC3339(*t);
  auto cut = base::parseRFC3339(whole);
  // A time ending in 00.5Z is cut to 00Z. With no fraction left, the nanosecond formatter must
  // print none, so both formatters have to give the same text.
  if (!cut || base::formatRFC3339(*cut) != whole || base::formatRFC3339Nano(*cut) != whole)
    fault("time without fraction does not read back");
}

// Code points in UTF-16 text, a surrogate pair counting once.
size_t codePointsOf(std::u16string_view u) {
  size_t n = 0;
  for (size_t i = 0; i < u.size(); i++, n++) {
    bool high = u[i] >= 0xD800 && u[i] <= 0xDBFF;
    // The bound keeps a high surrogate at the end from reading past it; such a unit counts as one.
    // D83D DE00 0041 gives 2.
    if (high && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) i++;
  }
  return n;
}

void utf8(std::string_view text) {
  const bool valid = base::validUTF8(text);
  std::u16string units = base::toUTF16(text);
  std::string back = base::fromUTF16(units);
  if (!base::validUTF8(back)) fault("UTF-16 to UTF-8 gave invalid UTF-8");
  // Invalid bytes come back as replacement characters, so the round trip equals the text exactly
  // when the text was valid. A U+FFFD properly encoded in the input survives and stays valid.
  if (valid != (back == text)) fault("UTF-8 round trip disagrees with validUTF8");
  if (base::toUTF16(back) != units) fault("replaced text does not convert to the same units");
  const size_t count = base::codePointCount(text);
  if (codePointsOf(units) != count) fault("code point count disagrees with the UTF-16 conversion");

  // Walking with nextCodePoint, an invalid byte counting one.
  size_t walked = 0, i = 0;
  bool allWellFormed = true;
  while (i < text.size()) {
    size_t before = i;
    uint32_t cp = 0;
    // A successful call advances i itself. A failed one leaves i alone, so the loop must step over
    // the byte or it would never end. 'A', 0xFF, 'B' takes three steps and clears allWellFormed.
    if (base::nextCodePoint(text, i, cp)) {
      if (i <= before || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        fault("nextCodePoint returned an invalid code point");
    } else {
      if (i != before) fault("a failed nextCodePoint moved");
      allWellFormed = false;
      i++;
    }
    walked++;
  }
  if (walked != count || allWellFormed != valid) fault("nextCodePoint disagrees with the counters");

  std::string q = base::quote(text);
  // The size test comes first: front and back need a non-empty string, and a lone quote would
  // otherwise pass as both ends.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') fault("quoted text is not quoted");
}

void utf16(std::string_view bytes) {
  // An odd last byte is dropped: 5 bytes make 2 units.
  std::u16string units(bytes.size() / 2, u'\0');
  // Units are little-endian, so 3D D8 becomes 0xD83D. Without the uint8_t casts a negative char
  // would sign-extend and fill the upper bits.
  for (size_t i = 0; i < units.size(); i++)
    units[i] = char16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
  std::string text = base::fromUTF16(units);
  if (!base::validUTF8(text)) fault("UTF-16 to UTF-8 gave invalid UTF-8");
  // Back to UTF-16: the same units, each unpaired surrogate now U+FFFD.
  std::u16string expected = units;
  for (size_t i = 0; i < expected.size(); i++) {
    char16_t u = expected[i];
    // Pairs are tested first and skipped whole, or the low half would be replaced by the next
    // branch. D800 0041 becomes FFFD 0041.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < expected.size() && expected[i + 1] >= 0xDC00 &&
        expected[i + 1] <= 0xDFFF) {
      i++;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      expected[i] = u'\uFFFD';
    }
  }
  if (base::toUTF16(text) != expected) fault("UTF-16 round trip lost units");
}

void caseMapping(std::string_view input) {
  auto [a, b] = fuzzing::splitAtNul(input);
  std::string foldA = base::simpleFold(a), foldB = base::simpleFold(b);
  // Without a NUL in the input, b is empty, so equal pairs depend on the input holding one.
  if (base::equalFold(a, b) != (foldA == foldB)) fault("equalFold disagrees with simpleFold");
  if (!base::equalFold(a, a)) fault("text is not equal to itself under folding");
  if (base::simpleFold(foldA) != foldA) fault("simple folding is not idempotent");
  std::string upper = base::simpleUpper(a);
  // Code points are compared, not bytes, because a simple mapping replaces one code point by one
  // other whose UTF-8 length may differ.
  if (base::codePointCount(upper) != base::codePointCount(a) ||
      base::validUTF8(upper) != base::validUTF8(a))
    fault("simple upper-casing changed the number of code points or validity");
  if (base::equalFoldASCII(a, b) != (base::asciiLower(a) == base::asciiLower(b)))
    fault("equalFoldASCII disagrees with asciiLower");
  std::string_view trimmed = base::trimSpace(a);
  if (trimmed.size() > a.size()) fault("trimSpace grew its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  auto [which, rest] = fuzzing::pick(bytes, size, 6);
  switch (which) {
    case 0:
      hex(rest);
      break;
    case 1:
      base64(rest);
      break;
    case 2:
      rfc3339(rest);
      break;
    case 3:
      utf8(rest);
      break;
    case 4:
      utf16(rest);
      break;
    // The pick is taken modulo 6, so only 5 arrives here. Empty input goes to hex with empty text.
    default:
      caseMapping(rest);
      break;
  }
  return 0;
}
