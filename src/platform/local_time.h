// The wall clock broken down in the local time zone, for log lines a person
// reads next to other programs' logs.
#pragma once

#include <chrono>

namespace platform {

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
