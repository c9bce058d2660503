// Settings files: one JSON string (the canonical encoder's escaping) and a
// line feed, in the per-user data folder. Neither function takes a lock;
// callers decide.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace duskgate {

inline constexpr size_t kLauncherSettingMaxBytes = 8192;

// The stored string; empty when the file is missing or unreadable, is larger
// than kLauncherSettingMaxBytes, is not exactly one JSON string followed by
// white space, or holds null.
std::string readLauncherSetting(std::string_view path);

// Writes value atomically: missing folders created (0700), a
// `.launcher-setting-<n>.tmp` file (0600) written, synced and renamed over
// path. The temporary file never stays behind.
base::Error saveLauncherSetting(std::string_view path, std::string_view value);

}  // namespace duskgate
