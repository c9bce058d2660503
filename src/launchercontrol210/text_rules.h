// Code-point level checks shared by the signed-document rules.
#pragma once

#include <cstdint>
#include <string_view>

namespace launchercontrol210::text {

// Decodes the well-formed UTF-8 sequence at s[i], advancing i; false (and i
// unchanged) when there is none.
bool nextCodePoint(std::string_view s, size_t& i, uint32_t& cp);

// The Unicode White_Space property.
bool isUnicodeSpace(uint32_t cp);

// s without Unicode white space at either end; s must be valid UTF-8.
std::string_view trimUnicodeSpace(std::string_view s);

// Whether s (valid UTF-8) starts or ends with Unicode white space.
bool hasSpaceAtEnds(std::string_view s);

}  // namespace launchercontrol210::text
