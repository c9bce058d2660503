// Why an install failed, in one sentence for the player, and the two small
// records the launcher leaves in the user data folder: the latest install
// failure and the result of the latest readiness check. The diagnostic
// summary reads both back. Writing a record never fails the caller.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace duskgate {

inline constexpr std::string_view kInstallFailureFileName = "launcher-install-failure.json";
inline constexpr std::string_view kInstallCheckFileName = "launcher-install-check214.json";

// The causes, in the order they are tried.
inline constexpr std::string_view kFailureDownload = "download";
inline constexpr std::string_view kFailureDiskSpace = "disk-space";
inline constexpr std::string_view kFailureUnexpectedContent = "unexpected-content";
inline constexpr std::string_view kFailureFileInUse = "file-in-use";
inline constexpr std::string_view kFailurePermission = "permission";
inline constexpr std::string_view kFailureOther = "other";

// The phase recorded when the run reported no progress at all.
inline constexpr std::string_view kNoProgressPhase = "prepare";

struct InstallFailureDescription {
  std::string cause;   // one of the kFailure* names
  std::string detail;  // the full text, internal details included
};

// Classifies err by its whole cause tree; the first cause that matches wins:
// a clientdist::ChunkDownloadError, a clientdist::InsufficientSpaceError,
// clientdist::ErrUnlistedContent, a file in use (platform::isFileInUse: a
// busy file or a refused byte-range lock), a permission error
// (platform::isPermissionDenied), else "other".
InstallFailureDescription describeInstallFailure(const base::Error& err);

// The sentence shown to the player: the detail text, or in the partner
// edition a shorter one without internal details.
std::string installFailureMessage(const base::Error& err);

// Supplies the time written into a record; empty means the system clock.
using RecordClock = std::function<std::chrono::system_clock::time_point()>;

// Replaces launcher-install-failure.json in userDir atomically. Does nothing
// when userDir is empty or err is none; an empty lastPhase is written as
// "prepare". Failures are dropped. Blocks on the file system.
void recordInstallFailure(std::string_view userDir, std::string_view installRoot,
                          std::string_view release, std::string_view lastPhase,
                          const base::Error& err, const RecordClock& now = {});

// Replaces launcher-install-check214.json in userDir atomically (0600;
// userDir made 0700 when missing; one writer at a time in the process): Ready and "ready" when
// err is none, else its text cut to 2,048 bytes. Does nothing when userDir
// is empty. Failures are dropped. Blocks on the file system.
void recordInstallCheck214(std::string_view userDir, std::string_view installRoot,
                           std::string_view release, const base::Error& err,
                           const RecordClock& now = {});

}  // namespace duskgate
