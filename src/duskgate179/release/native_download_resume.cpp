// Kept apart from native_download.cpp: it is the one piece that calls into
// the release run.
#include "duskgate179/launcher.h"
#include "duskgate179/release/native_download.h"

namespace duskgate {

std::string launcher::resumeNativeDownload() {
  std::lock_guard lock(mu);
  if (!nativeDownloadCanResumeLocked()) return std::string(kNothingToResumeMessage);
  const releaseWorkMode mode = nativeDownload.mode;
  return beginReleaseLockedWithMaintenance(mode, mode != releaseWorkMode::check, false);
}

}  // namespace duskgate
