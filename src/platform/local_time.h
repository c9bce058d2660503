// The local time zone, for log lines people read beside other programs'.
#pragma once
#include <cstdint>

namespace platform {

// Seconds east of UTC of the local time zone at the given instant (TZ, else
// /etc/localtime); 0 when the zone cannot be read.
int32_t localOffsetSeconds(int64_t unixSeconds);

}  // namespace platform
