#include "base/encoding.h"

#include <algorithm>
#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)

// Decodes whole 32-symbol blocks with AVX2 (the published nibble-lookup
// method) while 32 bytes of output stay writable, stopping before a block
// with anything outside the alphabet, "=" included; returns the symbols
// decoded. The caller decodes the rest, errors included, as if none had
// been. A release envelope is up to 16 MiB of base64, which the table loop
// reads at about a byte a cycle.
__attribute__((target("avx2"))) size_t base64DecodeBlocks(const uint8_t* in, size_t n, char* out,
                                                          size_t room) {
  const __m256i lutLo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  size_t done = 0, written = 0;
  while (done + 32 <= n && written + 32 <= room) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask2F);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, _mm256_and_si256(str, mask2F));
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i roll =
        _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(str, mask2F), hiNibbles));
    str = _mm256_add_epi8(str, roll);  // each symbol's 6-bit value
    const __m256i pairs = _mm256_maddubs_epi16(str, _mm256_set1_epi32(0x01400140));
    const __m256i quads = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quads, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + written), bytes);
    done += 32;
    written += 24;
  }
  return done;
}

size_t decodeBlocks(const uint8_t* in, size_t n, char* out, size_t room) {
  // Initialised explicitly: the first call may come from a static constructor.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
  }();
  return avx2 ? base64DecodeBlocks(in, n, out, room) : 0;
}

#else

size_t decodeBlocks(const uint8_t*, size_t, char*, size_t) { return 0; }

#endif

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
  // Blocks hold only symbols, so what they decode is what the loop below
  // would have, and the loop starts at a group boundary.
  size_t i = decodeBlocks(p, dataEnd, o, out.size());
  o += i / 4 * 3;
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
