// Telling a JSON document cut off in transit from one that is malformed.
#pragma once

#include <string_view>

namespace duskgate {

// True when text holds no complete JSON value but is the beginning of one
// (empty text and white space only included). False for a valid document
// and for text that goes wrong before it ends.
bool jsonEndsEarly(std::string_view text);

}  // namespace duskgate
