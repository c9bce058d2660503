/*
 * Tracks the pausable download of the current install root in nativeDownload and mirrors an
 * unfinished update or repair in a marker file. Starting such work writes the marker, and a later
 * check of the same root reads it back as "paused" after a restart. Pausing only cancels the run;
 * the end step then settles the stage as "paused" or "failed", or clears stage and marker once the
 * release is ready. Methods ending in Locked expect mu to be held.
 */
#include "duskgate179/release/native_download.h"

#include "base/crypto.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/settings.h"
#include "platform/folder_open.h"
#include "platform/path.h"

namespace duskgate {
namespace {

std::string_view stageWord(releaseWorkMode mode) {
  return mode == releaseWorkMode::repair ? "repairing" : "updating";
}

bool usableUserDir(const std::string& dir) {
  return platform::isAbsolutePath(dir) && !platform::hasNul(dir);
}

}  // namespace

std::string launcher::nativeDownloadMarker() const {
  // Hashing the root gives each root its own marker and a file name free of path separators.
  return platform::joinPath(
      cfg.UserDir, std::string(kResumeMarkerPrefix) + base::sha256Hex(installRoot) + ".json");
}

void launcher::beginNativeDownloadLocked(releaseWorkMode mode) {
  if (!nativeMode) return;
  const bool marked = usableUserDir(cfg.UserDir);
  if (mode != releaseWorkMode::check) {
    nativeDownload = {installRoot, mode, std::string(stageWord(mode))};
    // Best-effort: without it a restart only loses the offer to resume.
    if (marked) (void)saveLauncherSetting(nativeDownloadMarker(), stageWord(mode));
    return;
  }
  // A check of the same root keeps the stage in memory, such as "failed"; the marker is read only
  // when the root differs from the one recorded.
  if (nativeDownload.root == installRoot) return;
  nativeDownload = {installRoot, releaseWorkMode::check, ""};
  if (!marked) return;
  std::string word = readLauncherSetting(nativeDownloadMarker());
  // These words must match stageWord, which wrote them. Other text, or none, leaves the stage
  // empty, so there is nothing to resume.
  if (word == "updating") nativeDownload = {installRoot, releaseWorkMode::update, "paused"};
  if (word == "repairing") nativeDownload = {installRoot, releaseWorkMode::repair, "paused"};
}

void launcher::finishNativeDownloadLocked(const base::Context& runCtx, releaseWorkMode mode,
                                          ::duskgate::releaseView& view) {
  if (!nativeMode || nativeDownload.root != installRoot || nativeDownload.stage.empty()) return;
  if (mode != releaseWorkMode::check) {
    if (view.Ready) {
      clearNativeDownloadLocked();
      return;
    }
    const bool wasPausing = nativeDownload.stage == "pausing";
    // Must run before the caller replaces releaseView, whose version and progress are still needed
    // below. The marker stays, so the work can be resumed after a restart.
    nativeDownload.stage = runCtx.done() ? "paused" : "failed";
    if (wasPausing) view.Message = std::string(kPausedMessage);
    // Keep what the shell showed during the run.
    if (view.Version.empty()) view.Version = releaseView.Version;
    // Progress carries over only within one release: 40 percent of one version means nothing for
    // another.
    if (!view.ProgressKnown && view.Version == releaseView.Version) {
      view.Progress = releaseView.Progress;
      view.ProgressKnown = releaseView.ProgressKnown;
      view.ProgressPercent = releaseView.ProgressPercent;
    }
    return;
  }
  // A check that finds the release ready completes a paused or failed update. An interrupted
  // repair is not cleared this way.
  if (nativeDownload.mode == releaseWorkMode::update && view.Ready &&
      nativeDownloadCanResumeLocked()) {
    clearNativeDownloadLocked();
  } else if (nativeDownload.stage == "paused") {
    view.Message = std::string(kPausedMessage);
  }
}

void launcher::clearNativeDownloadLocked() {
  if (!nativeMode) return;
  nativeDownload = {installRoot, releaseWorkMode::check, ""};
  if (!usableUserDir(cfg.UserDir)) return;
  auto dir = platform::openFolderFollowing(platform::cleanPath(cfg.UserDir));
  if (!dir) return;
  std::string marker = nativeDownloadMarker();
  (void)platform::unlinkAt(*dir, marker.substr(marker.rfind('/') + 1));
}

std::string launcher::nativeDownloadStage() const {
  std::lock_guard lock(mu);
  const std::string& s = nativeDownload.stage;
  // A plain check, or a stage left from earlier work, shows as "checking" while the launcher is
  // busy.
  if (releaseView.Busy)
    return s == "pausing" || s == "updating" || s == "repairing" ? s : "checking";
  if (nativeDownload.root == installRoot && (s == "paused" || s == "failed")) return s;
  return "idle";
}

std::string launcher::pauseNativeDownload() {
  std::lock_guard lock(mu);
  if (releaseView.Busy && nativeDownload.root == installRoot) {
    const std::string& s = nativeDownload.stage;
    // A repeated request counts as success and does not cancel again.
    if (s == "pausing") return {};
    if ((s == "updating" || s == "repairing") && stopDownload) {
      // Not "paused" yet: finishNativeDownloadLocked sets that once the run has ended, and reads
      // this word to choose the pause message.
      nativeDownload.stage = "pausing";
      stopDownload();
      return {};
    }
  }
  return std::string(kNothingToPauseMessage);
}

}  // namespace duskgate
