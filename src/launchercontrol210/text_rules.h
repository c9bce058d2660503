// Code-point level checks shared by the signed-document rules.
#pragma once

#include <cstdint>
#include <string_view>

namespace launchercontrol210::text {

// The Unicode White_Space property.
bool isUnicodeSpace(uint32_t cp);

// s without Unicode white space at either end; s must be valid UTF-8.
std::string_view trimUnicodeSpace(std::string_view s);

// Whether s (valid UTF-8) starts or ends with Unicode white space.
bool hasSpaceAtEnds(std::string_view s);

}  // namespace launchercontrol210::text
