// The download stage the native shell shows per install root, and the
// marker that remembers an interrupted update or repair across restarts.
// The operations are launcher members (launcher.h); outside native mode
// they change nothing.
#pragma once

#include <string_view>

namespace duskgate {

inline constexpr std::string_view kResumeMarkerPrefix = "launcher-download-resume-";
inline constexpr std::string_view kPausedMessage = "已暫停。繼續時會沿用已校驗的分塊。";
inline constexpr std::string_view kNothingToPauseMessage = "目前沒有可暫停的下載或修復。";
inline constexpr std::string_view kNothingToResumeMessage = "目前沒有可繼續的下載或修復。";

}  // namespace duskgate
