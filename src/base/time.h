// Wall-clock instants with nanosecond precision and RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// An instant: nanoseconds since the Unix epoch, plus the UTC offset it was
// written with (kept so that a formatted instant reproduces its source text).
struct Time {
  int64_t unixNanos = 0;
  int32_t offsetSeconds = 0;  // east of UTC

  // Offset 0; exact, as the system clock counts nanoseconds.
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point toSystem() const;
  // Same instant, whatever the offsets.
  bool sameInstant(const Time& o) const { return unixNanos == o.unixNanos; }
  bool operator==(const Time& o) const = default;
};

// Parses any valid RFC 3339 date-time: "T" or "t" separator, "Z", "z" or
// +hh:mm / -hh:mm offset (hh 00-23, mm 00-59), 1 to 9 fraction digits (more
// fail), dates checked against the month length and leap years, hour 00-23,
// minute 00-59, second 00-59 (60 refused), years 0000-9999. Exact digit
// counts, nothing before or after. The instant must also fit unixNanos, i.e.
// lie within 1677-09-21T00:12:43.145224192Z .. 2262-04-11T23:47:16.854775807Z.
// Failure text: "invalid RFC 3339 time " followed by the %q-quoted text.
// Pure arithmetic: neither TZ nor the locale plays a part.
Result<Time> parseRFC3339(std::string_view text);

// RFC 3339 with the shortest fraction that keeps every non-zero digit (none
// when the fraction is zero), in the Time's own offset ("Z" for offset 0;
// seconds of an offset are dropped, as the text form has none).
std::string formatRFC3339Nano(const Time& t);
// RFC 3339 without a fraction (truncated, not rounded), in the Time's own
// offset.
std::string formatRFC3339(const Time& t);

}  // namespace base
