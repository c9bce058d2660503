/*
 * Trims Unicode white space from both ends of UTF-8 text, one code point at a time, returning a
 * view into the caller's bytes.
 */
#include "launchercontrol210/text_rules.h"

#include "base/text.h"

namespace launchercontrol210::text {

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
    // Steps back over continuation bytes (10xxxxxx): for U+3000, E3 80 80, it stops at E3.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  return i;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  for (;;) {
    size_t i = 0;
    uint32_t cp;
    if (!base::nextCodePoint(s, i, cp) || !isUnicodeSpace(cp)) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    size_t start = lastCodePointStart(s);
    size_t i = start;
    uint32_t cp;
    // Decoding must end exactly at the end of s; otherwise the last bytes are not one whole code
    // point and nothing is cut.
    if (!base::nextCodePoint(s, i, cp) || i != s.size() || !isUnicodeSpace(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool hasSpaceAtEnds(std::string_view s) { return trimUnicodeSpace(s).size() != s.size(); }

}  // namespace launchercontrol210::text
