/*
 * Validates, case-maps, compares, transcodes, quotes and trims UTF-8 text, keeping no state
 * between calls. Decoding goes through one strict decoder that steps over a malformed byte one at
 * a time; each caller then decides what such a byte means: copied, replaced by U+FFFD, written as
 * hex, counted as one, or a reason to stop. Case mapping and comparison handle ASCII directly and
 * ask ICU only about other code points, one code point in and one out. The trimming functions
 * return views into the caller's bytes, so the result lives no longer than the input.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace base {

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

namespace {

// A decoded code point, or cp < 0 with width 1 for a byte that does not
// start a well-formed sequence.
struct Rune {
  int32_t cp;
  int width;
};

constexpr int32_t kInvalid = -1;
constexpr char32_t kReplacement = 0xFFFD;

bool isCont(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// Well-formed sequences as listed in the Unicode standard (table 3-7); the
// narrowed second-byte ranges are what rule out overlongs, surrogates and
// values past U+10FFFF.
Rune decodeAt(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t left = s.size() - i;
  // Read without a bounds check, so callers must pass i < s.size(); the later bytes are read only
  // after left has been checked.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // Lead bytes C0 and C1 could only start overlong forms, so they fall through to the invalid
  // return at the end, as do stray continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && isCont(p[1])) return {((b0 & 0x1F) << 6) | (p[1] & 0x3F), 2};
    // Width stays 1 even when a lead byte was seen, so the next byte gets its own chance: C3 41
    // gives one invalid byte and then 'A'.
    return {kInvalid, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 9F BF would be U+07FF, which fits in two bytes, and ED A0 80 would be the surrogate
    // U+D800.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left >= 3 && isCont(p[1], lo, hi) && isCont(p[2])) {
      // For E2 82 AC this is 0x2000 | 0x80 | 0x2C = U+20AC.
      return {((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F), 3};
    }
    return {kInvalid, 1};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // F0 8F BF BF would be U+FFFF, which fits in three bytes, and F4 90 80 80 would be U+110000.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left >= 4 && isCont(p[1], lo, hi) && isCont(p[2]) && isCont(p[3])) {
      return {((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F),
              4};
    }
    return {kInvalid, 1};
  }
  return {kInvalid, 1};
}

// Expects a code point that is not a surrogate and is at most U+10FFFF; nothing here checks it.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t asciiPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

int32_t foldCP(int32_t c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); }
int32_t upperCP(int32_t c) { return u_toupper(c); }

// Maps every code point of s; ASCII bytes never reach ICU and invalid bytes
// are copied unchanged.
std::string mapCodePoints(std::string_view s, char (*ascii)(char), int32_t (*map)(int32_t)) {
  std::string out(s);
  const size_t prefix = asciiPrefix(s);
  for (size_t i = 0; i < prefix; ++i) out[i] = ascii(out[i]);
  if (prefix == s.size()) return out;
  // Drops the copied tail but keeps its capacity; the tail is rebuilt by appending because a
  // mapped code point may take a different number of bytes.
  out.resize(prefix);
  for (size_t i = prefix; i < s.size();) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out += ascii(s[i]);
      ++i;
      continue;
    }
    const Rune r = decodeAt(s, i);
    if (r.cp < 0) {
      out += s[i];
    } else {
      appendUTF8(out, static_cast<char32_t>(map(r.cp)));
    }
    i += r.width;
  }
  return out;
}

bool isPrintable(int32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  // Separators are left out of the mask, so a no-break space is escaped by quote; the plain ASCII
  // space was accepted above.
  constexpr uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(c) & kPrintable) != 0;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Highest digit first with leading zeros kept: v = 0x1B with 4 digits uses shifts 12, 8, 4, 0
  // and gives 001b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

void appendEscaped(std::string& out, int32_t c) {
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (c < ' ' || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

}  // namespace

// Returns false both at the end and on a malformed byte, leaving i and cp unchanged; a caller
// tells the two apart by comparing i with s.size().
bool nextCodePoint(std::string_view s, size_t& i, uint32_t& cp) {
  if (i >= s.size()) return false;
  const Rune r = decodeAt(s, i);
  if (r.cp < 0) return false;
  cp = static_cast<uint32_t>(r.cp);
  i += r.width;
  return true;
}

bool validUTF8(std::string_view s) {
  for (size_t i = asciiPrefix(s); i < s.size();) {
    const Rune r = decodeAt(s, i);
    if (r.cp < 0) return false;
    i += r.width;
  }
  return true;
}

size_t codePointCount(std::string_view s) {
  // In the ASCII prefix one byte is one code point, so its length is both the starting count and
  // the starting offset.
  size_t n = asciiPrefix(s);
  for (size_t i = n; i < s.size(); ++n) i += decodeAt(s, i).width;
  return n;
}

std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  // Enough for any input: sequences of one to three bytes become one unit, and four bytes become
  // two.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeAt(s, i);
    i += r.width;
    if (r.cp < 0) {
      out += static_cast<char16_t>(kReplacement);
    } else if (r.cp < 0x10000) {
      out += static_cast<char16_t>(r.cp);
    } else {
      // U+1F600 leaves v = 0xF600, whose top ten bits 0x3D and low ten bits 0x200 give the pair
      // D83D DE00.
      const int32_t v = r.cp - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

std::string fromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c < 0xD800 || c > 0xDFFF) {
      appendUTF8(out, c);
    } else if (c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      appendUTF8(out, 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      ++i;
    } else {
      appendUTF8(out, kReplacement);
    }
  }
  return out;
}

std::string simpleUpper(std::string_view s) { return mapCodePoints(s, asciiUpper, upperCP); }

std::string simpleFold(std::string_view s) { return mapCodePoints(s, asciiLower, foldCP); }

// Compares code point by code point, invalid bytes by value: this agrees with
// simpleFold(a) == simpleFold(b) because folding never turns an invalid byte
// into part of a valid sequence.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const unsigned char ca = a[i], cb = b[j];
    // Both bytes must be ASCII for the shortcut, since a non-ASCII code point can fold to an ASCII
    // one: the Kelvin sign U+212A folds to 'k'.
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(ca) != asciiLower(cb)) return false;
      ++i, ++j;
      continue;
    }
    const Rune ra = decodeAt(a, i), rb = decodeAt(b, j);
    if (ra.cp < 0 || rb.cp < 0) {
      // An invalid byte equals only the same invalid byte, never a valid code point.
      if (ra.cp >= 0 || rb.cp >= 0 || ca != cb) return false;
    } else if (ra.cp != rb.cp && foldCP(ra.cp) != foldCP(rb.cp)) {
      return false;
    }
    // The two sides advance separately because equal code points may differ in length: 'k' is one
    // byte and U+212A is three.
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeAt(s, i);
    if (r.cp < 0) {
      // The hex form shows the raw byte, so a malformed FF appears as \xff while a real U+FFFD in
      // the input is copied as it is.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (isPrintable(r.cp)) {
      out.append(s.substr(i, r.width));
    } else {
      appendEscaped(out, r.cp);
    }
    i += r.width;
  }
  out += '"';
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  // Working bytewise keeps UTF-8 intact, because every byte of a multibyte sequence lies outside
  // 'A' to 'Z'.
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // ASCII case changes never alter the length, so unequal sizes settle it; bytes from 0x80 up must
  // match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool isUnicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// Start of the code point that ends at s.size(), or s.size() when s is empty.
size_t lastCodePointStart(std::string_view s) {
  size_t i = s.size();
  while (i > 0) {
    i--;
    // Continuation bytes have the form 10xxxxxx, so the walk stops at the first byte that is not
    // one, or at 0 if there is none; the caller must still check that the sequence is well formed.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  return i;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  for (;;) {
    size_t i = 0;
    uint32_t cp;
    // An empty view or a malformed byte also ends the trimming here.
    if (!nextCodePoint(s, i, cp) || !isUnicodeSpace(cp)) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    size_t start = lastCodePointStart(s);
    size_t i = start;
    uint32_t cp;
    // The decoded code point must reach the very end: for 20 80 the walk back finds the space, but
    // it decodes to one byte, so the stray 80 is kept instead of being cut off with it.
    if (!nextCodePoint(s, i, cp) || i != s.size() || !isUnicodeSpace(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool hasSpaceAtEnds(std::string_view s) { return trimUnicodeSpace(s).size() != s.size(); }

}  // namespace base
