#include "launchercontrol210/text_rules.h"

namespace launchercontrol210::text {

bool nextCodePoint(std::string_view s, size_t& i, uint32_t& cp) {
  if (i >= s.size()) return false;
  unsigned char c = s[i];
  if (c < 0x80) {
    cp = c;
    i++;
    return true;
  }
  size_t n;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  uint32_t v = cp;
  for (size_t k = 1; k < n; k++) {
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return false;
    v = (v << 6) | (d & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  cp = v;
  i += n;
  return true;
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
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) break;
  }
  return i;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  for (;;) {
    size_t i = 0;
    uint32_t cp;
    if (!nextCodePoint(s, i, cp) || !isUnicodeSpace(cp)) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    size_t start = lastCodePointStart(s);
    size_t i = start;
    uint32_t cp;
    if (!nextCodePoint(s, i, cp) || i != s.size() || !isUnicodeSpace(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool hasSpaceAtEnds(std::string_view s) { return trimUnicodeSpace(s).size() != s.size(); }

}  // namespace launchercontrol210::text
