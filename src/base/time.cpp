/*
 * Turns RFC 3339 text and system-clock readings into instants held as whole seconds plus
 * nanoseconds, and back again. Parsing reads fixed columns into Fields, checks their ranges, then
 * converts the date to a day count and subtracts the offset; formatting adds the offset first and
 * splits the sum into a date and a second of day. Seconds are rounded towards the past, so the
 * nanoseconds stay non-negative before 1970 too. Sums that could leave 64 bits saturate or run in
 * __int128.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <limits>

#include "base/text.h"

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm:
// years counted from March so the leap day falls at the end).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // January and February become months 10 and 11 of the year before, so 2000-02-29 is day 365 of
  // the year starting 1999-03-01.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 to round down: -1 gives
  // era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days separate 0000-03-01 from the epoch. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// Inverse of daysFromCivil, with the same March-based years and 400-year eras.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On an era's last day, doe 146096, the final
  // term keeps the result at 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1..12, as it indexes the table unchecked.
int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Rounds down where plain division truncates: -1 over 1'000'000'000 gives -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool at(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// The defaults of nanos and offset matter: parsing leaves them untouched when there is no fraction
// or the zone is Z.
struct Fields {
  int year, month, day, hour, minute, second;
  int64_t nanos = 0;
  int32_t offset = 0;
};

// The fraction after the seconds, if any; advances pos past it.
bool parseFraction(std::string_view s, size_t& pos, int64_t* nanos) {
  if (!at(s, pos, '.')) return true;
  ++pos;
  size_t n = 0;
  int64_t v = 0;
  for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++n) {
    if (n == 9) return false;
    v = v * 10 + (s[pos] - '0');
  }
  if (n == 0) return false;
  // Scales to nine digits, so ".5" becomes 500'000'000.
  for (; n < 9; ++n) v *= 10;
  *nanos = v;
  return true;
}

bool parseOffset(std::string_view s, size_t pos, int32_t* offset) {
  if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) return true;
  int h, m;
  // The length test comes first, so s[pos] is in range, and it also refuses trailing text.
  if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(s, pos + 1, 2, &h) ||
      !at(s, pos + 3, ':') || !digits(s, pos + 4, 2, &m) || h > 23 || m > 59)
    return false;
  *offset = (s[pos] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  return true;
}

bool parseFields(std::string_view s, Fields* f) {
  if (!digits(s, 0, 4, &f->year) || !at(s, 4, '-') || !digits(s, 5, 2, &f->month) ||
      !at(s, 7, '-') || !digits(s, 8, 2, &f->day) || !(at(s, 10, 'T') || at(s, 10, 't')) ||
      !digits(s, 11, 2, &f->hour) || !at(s, 13, ':') || !digits(s, 14, 2, &f->minute) ||
      !at(s, 16, ':') || !digits(s, 17, 2, &f->second))
    return false;
  // The month is checked before daysInMonth uses it as an index.
  if (f->month < 1 || f->month > 12 || f->day < 1 || f->day > daysInMonth(f->year, f->month) ||
      f->hour > 23 || f->minute > 59 || f->second > 59)
    return false;
  size_t pos = 19;
  return parseFraction(s, pos, &f->nanos) && parseOffset(s, pos, &f->offset);
}

constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinSeconds = std::numeric_limits<int64_t>::min();

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow needs both operands to have the same sign, so b alone tells which end was passed.
  return b > 0 ? kMaxSeconds : kMinSeconds;
}

std::string format(const Time& t, bool withFraction) {
  // Wide, so that an offset on either end of int64 seconds cannot overflow.
  const __int128 local = __int128(t.unixSeconds) + t.offsetSeconds;
  __int128 days = local / kSecondsPerDay, sod = local % kSecondsPerDay;
  // One second before the epoch gives days 0 and sod -1, corrected here to day -1 and 86399, or
  // 23:59:59.
  if (sod < 0) days -= 1, sod += kSecondsPerDay;
  const Civil c = civilFromDays(int64_t(days));
  const int64_t s = int64_t(sod);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                s / 3600, s / 60 % 60, s % 60);
  if (withFraction && t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    // Trims trailing zeros: 120'000'000 prints as ".12". The non-zero test above guarantees a
    // digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.' + frac;
  }
  if (t.offsetSeconds == 0) return out + 'Z';
  // Whole minutes only, as the text form has no seconds.
  int32_t zone = t.offsetSeconds / 60;
  const char sign = zone < 0 ? '-' : '+';
  if (zone < 0) zone = -zone;
  return out + fmt::format("{}{:02d}:{:02d}", sign, zone / 60, zone % 60);
}

}  // namespace

Time Time::fromUnix(int64_t seconds, int64_t nanos) {
  Time t;
  // The remainder first: the quotient times 1e9 can leave int64.
  int64_t rest = nanos % kNanosPerSecond;
  // For nanos -1 the remainder becomes 999'999'999, while floorDiv takes one second off.
  if (rest < 0) rest += kNanosPerSecond;
  t.unixSeconds = saturatingAdd(seconds, floorDiv(nanos, kNanosPerSecond));
  t.nanos = int32_t(rest);
  return t;
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  using Period = std::chrono::system_clock::duration::period;
  // In 128 bits: whole seconds times 1e9 leave int64 at the clock's ends.
  const __int128 ns =
      __int128(tp.time_since_epoch().count()) * kNanosPerSecond * Period::num / Period::den;
  __int128 secs = ns / kNanosPerSecond, rest = ns % kNanosPerSecond;
  if (rest < 0) secs -= 1, rest += kNanosPerSecond;
  Time t;
  t.unixSeconds = int64_t(secs);
  t.nanos = int32_t(rest);
  return t;
}

std::chrono::system_clock::time_point Time::toSystem() const {
  using Clock = std::chrono::system_clock;
  using Period = Clock::duration::period;
  // Ticks in 128 bits, floored, then held to what the clock's rep can count.
  const __int128 perSecond = __int128(Period::den) / Period::num;
  __int128 ticks = __int128(unixSeconds) * perSecond;
  // nanos is never negative, so truncating this part rounds down even before the epoch.
  ticks += __int128(nanos) * perSecond / kNanosPerSecond;
  const __int128 lo = Clock::duration::min().count(), hi = Clock::duration::max().count();
  // The limits are tested before the cast, which would otherwise lose high bits.
  if (ticks < lo) return Clock::time_point::min();
  if (ticks > hi) return Clock::time_point::max();
  return Clock::time_point(Clock::duration(Clock::rep(ticks)));
}

Time Time::addSeconds(int64_t seconds) const {
  Time t = *this;
  t.unixSeconds = saturatingAdd(unixSeconds, seconds);
  return t;
}

double Time::secondsSince(const Time& earlier) const {
  const __int128 whole = __int128(unixSeconds) - earlier.unixSeconds;
  // The nanosecond difference may be negative: 10.2 minus 9.9 is 1 - 0.7 = 0.3.
  return double(whole) + double(nanos - earlier.nanos) / double(kNanosPerSecond);
}

Result<Time> parseRFC3339(std::string_view text) {
  Fields f;
  if (!parseFields(text, &f)) return newError("invalid RFC 3339 time " + quote(text));
  // Years 0000..9999 with any offset lie far inside int64 seconds.
  Time t;
  // The offset is subtracted to reach UTC: 01:00:00+01:00 on 1970-01-01 gives 0.
  t.unixSeconds = daysFromCivil(f.year, f.month, f.day) * kSecondsPerDay + f.hour * 3600 +
                  f.minute * 60 + f.second - f.offset;
  t.nanos = int32_t(f.nanos);
  t.offsetSeconds = f.offset;
  return t;
}

std::string formatRFC3339Nano(const Time& t) { return format(t, true); }

std::string formatRFC3339(const Time& t) { return format(t, false); }

}  // namespace base
