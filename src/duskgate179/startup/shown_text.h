// Character classes refused in texts that come from outside and are shown
// to the player: they could hide or reorder what the player reads.
#pragma once

#include <cstdint>

namespace duskgate {

// U+0000..U+001F and U+007F..U+009F.
constexpr bool controlCharacter(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The bidirectional formatting characters: marks, embeddings, overrides and
// isolates.
constexpr bool bidiFormattingCharacter(uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The Unicode White_Space property.
constexpr bool unicodeWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace duskgate
