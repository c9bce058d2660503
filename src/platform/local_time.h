// The local time zone, for log lines people read beside other programs'.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Seconds east of UTC of the local time zone at the given instant (TZ, else
// /etc/localtime); 0 when the zone cannot be read.
int32_t localOffsetSeconds(int64_t unixSeconds);

struct LocalDateTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// t in the process's local time zone (TZ, else the system's). Thread-safe.
LocalDateTime localDateTime(std::chrono::system_clock::time_point t);

}  // namespace platform
