/*
 * Converts instants to local time through localtime_r, giving either the offset from UTC or the
 * calendar fields.
 */
#include <time.h>

#include "platform/local_time.h"

namespace platform {

int32_t localOffsetSeconds(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  if (::localtime_r(&t, &local) == nullptr) return 0;
  // Daylight saving is included: one hour ahead of UTC gives 3600, and zones to the west are
  // negative.
  return static_cast<int32_t>(local.tm_gmtoff);
}

LocalDateTime localDateTime(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  // localtime_r, unlike localtime, shares no buffer with other threads.
  if (::localtime_r(&secs, &tm) == nullptr) return {};
  // tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3.
  return LocalDateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour,        tm.tm_min,     tm.tm_sec};
}

}  // namespace platform
