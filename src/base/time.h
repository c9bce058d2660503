// Wall-clock instants with nanosecond precision and RFC 3339 text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// An instant: whole seconds since the Unix epoch and the nanoseconds within
// that second, plus the UTC offset it was written with (kept so that a
// formatted instant reproduces its source text). Every instant of years
// 0000..9999 is held exactly, in any offset.
//
// The default value is the zero time 0001-01-01T00:00:00Z, which stands for
// "not set" wherever a record holds a time; the Unix epoch is an ordinary
// instant.
struct Time {
  // 0001-01-01T00:00:00Z in seconds since the Unix epoch.
  static constexpr int64_t kZeroUnixSeconds = -62'135'596'800;

  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;          // 0..999'999'999, whatever the sign of unixSeconds
  int32_t offsetSeconds = 0;  // east of UTC

  static constexpr Time zero() { return {}; }
  // seconds + nanos after the epoch, nanos of any size or sign folded into
  // the seconds (saturating at the ends of int64 seconds); offset 0.
  static Time fromUnix(int64_t seconds, int64_t nanos = 0);
  // Offset 0; exact.
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  // Exact for every instant the system clock holds (with nanosecond ticks,
  // 1677-09-21..2262-04-11); earlier instants give the clock's min(), later
  // ones its max(). Finer parts than a tick are truncated towards the past.
  std::chrono::system_clock::time_point toSystem() const;

  // The zero time, at whatever offset it was written.
  bool isZero() const { return sameInstant(zero()); }

  // Instants compared, whatever the offsets.
  std::strong_ordering compare(const Time& o) const {
    if (auto c = unixSeconds <=> o.unixSeconds; c != 0) return c;
    return nanos <=> o.nanos;
  }
  bool sameInstant(const Time& o) const { return compare(o) == 0; }
  bool before(const Time& o) const { return compare(o) < 0; }
  bool after(const Time& o) const { return compare(o) > 0; }

  // The instant moved by seconds, saturating at the ends of int64 seconds;
  // the offset is kept.
  Time addSeconds(int64_t seconds) const;
  // This instant minus earlier, in seconds with fraction.
  double secondsSince(const Time& earlier) const;

  // Same instant written with the same offset; sameInstant ignores offsets.
  bool operator==(const Time& o) const = default;
};

// Parses any valid RFC 3339 date-time: "T" or "t" separator, "Z", "z" or
// +hh:mm / -hh:mm offset (hh 00-23, mm 00-59), 1 to 9 fraction digits (more
// fail), dates checked against the month length and leap years (proleptic
// Gregorian), hour 00-23, minute 00-59, second 00-59 (60 refused), years
// 0000-9999 in the text's own offset. Exact digit counts, nothing before or
// after. Failure text: "invalid RFC 3339 time " followed by the %q-quoted
// text. Pure arithmetic: neither TZ nor the locale plays a part.
Result<Time> parseRFC3339(std::string_view text);

// RFC 3339 with the shortest fraction that keeps every non-zero digit (none
// when the fraction is zero), in the Time's own offset ("Z" for offset 0;
// seconds of an offset are dropped, as the text form has none). A local year
// outside 0000..9999 has no RFC 3339 form: it is written with a sign or more
// digits, a text parseRFC3339 refuses.
std::string formatRFC3339Nano(const Time& t);
// RFC 3339 without a fraction (truncated, not rounded), in the Time's own
// offset.
std::string formatRFC3339(const Time& t);

}  // namespace base
