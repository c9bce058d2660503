#include "base/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Marks a byte outside the alphabet; has the 0x80 bit no symbol value has,
// so one OR over a whole run tells whether any byte was bad.
constexpr uint8_t kBad = 0xFF;

constexpr std::array<uint8_t, 256> makeHexTable() {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<uint8_t>(10 + i);
    t['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> makeBase64Table() {
  std::array<uint8_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 64; ++i)
    t[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr auto kHexTable = makeHexTable();
constexpr auto kBase64Table = makeBase64Table();

const uint8_t* bytesOf(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

Error base64Error(size_t offset) { return errorf("illegal base64 data at input byte {}", offset); }

// Slow path once decoding saw a problem: the earliest of the first byte
// outside the alphabet before the padding and the structural fault at
// `structural` (npos when the shape is fine).
Error locateBase64Error(std::string_view text, size_t dataEnd, size_t structural) {
  const uint8_t* p = bytesOf(text);
  const size_t end = std::min(dataEnd, structural);
  for (size_t i = 0; i < end; ++i) {
    if (kBase64Table[p[i]] == kBad) return base64Error(i);
  }
  return base64Error(structural);
}

}  // namespace

std::string hexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  const uint8_t* p = bytesOf(bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 0xF];
  }
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return newError("invalid hex");
  std::string out(text.size() / 2, '\0');
  const uint8_t* p = bytesOf(text);
  uint8_t bad = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = kHexTable[p[2 * i]], lo = kHexTable[p[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<char>((hi << 4) | (lo & 0xF));
  }
  if (bad & 0x80) return newError("invalid hex");
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const uint8_t* p = bytesOf(bytes);
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 0x3F];
    *o++ = kBase64Alphabet[(v >> 6) & 0x3F];
    *o++ = kBase64Alphabet[v & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (rest == 2 ? uint32_t{p[i + 1]} << 8 : 0);
    *o++ = kBase64Alphabet[v >> 18];
    *o++ = kBase64Alphabet[(v >> 12) & 0x3F];
    if (rest == 2) *o = kBase64Alphabet[(v >> 6) & 0x3F];
  }
  return out;
}

// One pass in the common case: decode while OR-ing the table values, and only
// look for the exact offending offset once something turned out wrong.
Result<std::string> base64Decode(std::string_view text) {
  const size_t n = text.size();
  size_t pad = 0;
  while (pad < std::min<size_t>(n, 3) && text[n - 1 - pad] == '=') ++pad;
  const size_t dataEnd = n - pad;
  size_t structural = std::string_view::npos;
  if (n % 4 != 0) {
    structural = n - n % 4;  // start of the incomplete final group
  } else if (pad > 2) {
    structural = dataEnd;  // the first '=' cannot be padding
  }
  if (structural != std::string_view::npos) return locateBase64Error(text, dataEnd, structural);

  const size_t tail = dataEnd % 4;  // 0, 2 or 3 symbols before the padding
  std::string out(dataEnd / 4 * 3 + (tail ? tail - 1 : 0), '\0');
  const uint8_t* p = bytesOf(text);
  char* o = out.data();
  uint32_t bad = 0;
  size_t i = 0;
  for (; i + 4 <= dataEnd; i += 4) {
    const uint32_t a = kBase64Table[p[i]], b = kBase64Table[p[i + 1]], c = kBase64Table[p[i + 2]],
                   d = kBase64Table[p[i + 3]];
    bad |= a | b | c | d;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  if (tail) {
    const uint32_t a = kBase64Table[p[i]], b = kBase64Table[p[i + 1]];
    const uint32_t c = tail == 3 ? kBase64Table[p[i + 2]] : 0;
    bad |= a | b | c;
    // Bits below the last whole byte must be zero, or two encodings would
    // decode to the same bytes.
    const uint32_t unused = tail == 3 ? (c & 0x3) : (b & 0xF);
    if (!(bad & 0x80) && unused != 0) return base64Error(dataEnd - 1);
    const uint32_t v = (a << 18) | (b << 12) | (c << 6);
    *o++ = static_cast<char>(v >> 16);
    if (tail == 3) *o = static_cast<char>(v >> 8);
  }
  if (bad & 0x80) return locateBase64Error(text, dataEnd, std::string_view::npos);
  return out;
}

}  // namespace base
