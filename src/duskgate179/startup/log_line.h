// Log lines on standard error, for a person reading them beside other
// programs' logs.
#pragma once

#include <string>
#include <string_view>

namespace duskgate {

// "YYYY/MM/DD HH:MM:SS " in local time, then text and a line feed.
std::string datedLogLine(std::string_view text);

// datedLogLine(text) written to standard error; a failed write is ignored.
void logLine(std::string_view text);

}  // namespace duskgate
