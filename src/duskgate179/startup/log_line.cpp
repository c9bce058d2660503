/*
 * Builds one line from the local date and time plus the text, and hands it to standard error in a
 * single fwrite call, so stamp, text and line feed leave together.
 */
#include "duskgate179/startup/log_line.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "platform/local_time.h"

namespace duskgate {

std::string datedLogLine(std::string_view text) {
  const platform::LocalDateTime t = platform::localDateTime(std::chrono::system_clock::now());
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, text);
}

void logLine(std::string_view text) {
  const std::string line = datedLogLine(text);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace duskgate
