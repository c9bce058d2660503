// Hex and strict standard base64.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// 0-9, a-f or A-F.
constexpr bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Lower-case hex of the bytes.
std::string hexEncode(std::string_view bytes);
// Decodes hex of either letter case and even length; anything else fails
// with "invalid hex".
Result<std::string> hexDecode(std::string_view text);

// Standard base64 (RFC 4648 alphabet "+/") with "=" padding.
std::string base64Encode(std::string_view bytes);
// Strict standard base64: length a multiple of 4, padding required, no white
// space or other characters, and the unused bits of the last symbol zero.
// Anything else fails with "illegal base64 data at input byte N", N being
// the earliest of: a byte outside the alphabet (a misplaced "=" included),
// the start of an incomplete final group, the first "=" of more than two,
// or the last symbol before the padding when its unused bits are set.
Result<std::string> base64Decode(std::string_view text);

}  // namespace base
