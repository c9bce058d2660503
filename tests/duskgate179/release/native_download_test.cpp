/*
 * Follows a download through starting, pausing, failing and resuming, and checks the marker file
 * that carries it over a restart. beginNativeDownloadLocked sets the stage from the kind of work
 * or from a marker left behind, pauseNativeDownload asks a running one to stop, and
 * finishNativeDownloadLocked settles the stage and adjusts the view to show. The marker is named
 * after the install root, so each root keeps its own state. The Locked methods need mu held, which
 * the fixture's helpers see to.
 */
#include "duskgate179/release/native_download.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/settings.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

class NativeDownload : public ::testing::Test {
 protected:
  NativeDownload() {
    l_.nativeMode = true;
    l_.cfg.UserDir = tmp_.join("user");
    l_.installRoot = tmp_.join("game");
    l_.installConfirmed = true;
  }

  // This helper and the ones below take mu themselves, so a test must not call them while it holds
  // the lock.
  std::string marker() {
    std::lock_guard lock(l_.mu);
    return l_.nativeDownloadMarker();
  }
  void begin(releaseWorkMode mode) {
    std::lock_guard lock(l_.mu);
    l_.beginNativeDownloadLocked(mode);
  }
  // A run that started with `mode` and ends with view; cancelled: paused.
  releaseView finish(releaseWorkMode mode, releaseView view, bool cancelled) {
    base::Context run = base::Context::background().withCancel();
    // The ended context is what tells a pause from a failure: with it the stage becomes "paused",
    // without it an update that is not ready becomes "failed".
    if (cancelled) run.cancel();
    std::lock_guard lock(l_.mu);
    l_.finishNativeDownloadLocked(run, mode, view);
    return view;
  }
  std::string stage() {
    std::lock_guard lock(l_.mu);
    return l_.nativeDownload.stage;
  }

  testsupport::TempDir tmp_{"dg-native"};
  launcher l_;
};

TEST_F(NativeDownload, TheMarkerIsNamedByTheRootsDigest) {
  EXPECT_EQ(marker(), tmp_.join("user/launcher-download-resume-") +
                          base::sha256Hex(tmp_.join("game")) + ".json");
}

TEST_F(NativeDownload, APausedRepairSurvivesARestartAndResumesAsARepair) {
  begin(releaseWorkMode::repair);
  EXPECT_EQ(readLauncherSetting(marker()), "repairing");
  // The run was cancelled without pauseNativeDownload, so the stage is paused while the message
  // stays empty.
  EXPECT_EQ(finish(releaseWorkMode::repair, {}, true).Message, "");
  EXPECT_EQ(stage(), "paused");

  // A new process: its first check of the root finds the marker.
  launcher again;
  again.nativeMode = true;
  // The second launcher shares nothing with the first but the two folders, so what it knows of the
  // repair can come only from the marker.
  again.cfg.UserDir = l_.cfg.UserDir;
  again.installRoot = l_.installRoot;
  std::lock_guard lock(again.mu);
  // A check does not replace the marker. It reads "repairing" and turns that into a paused stage
  // with repair as the mode to resume.
  again.beginNativeDownloadLocked(releaseWorkMode::check);
  EXPECT_EQ(again.nativeDownload.stage, "paused");
  EXPECT_EQ(again.nativeDownload.mode, releaseWorkMode::repair);
  EXPECT_TRUE(again.nativeDownloadCanResumeLocked());
  releaseView ready;
  ready.Ready = true;
  // A ready check leaves a pending repair resumable.
  again.finishNativeDownloadLocked(base::Context::background(), releaseWorkMode::check, ready);
  EXPECT_EQ(again.nativeDownload.stage, "paused");
  EXPECT_EQ(ready.Message, kPausedMessage);
}

// A ready client leaves an update nothing to do, so both the stage and the marker go. A pending
// repair, in contrast, outlives a ready check.
TEST_F(NativeDownload, AReadyCheckClearsAPendingUpdate) {
  begin(releaseWorkMode::update);
  finish(releaseWorkMode::update, {}, true);
  releaseView ready;
  ready.Ready = true;
  finish(releaseWorkMode::check, ready, false);
  EXPECT_EQ(stage(), "");
  EXPECT_FALSE(tmp_.exists("user/" + marker().substr(marker().rfind('/') + 1)));
}

TEST_F(NativeDownload, AFailedUpdateKeepsTheLastProgressShown) {
  begin(releaseWorkMode::update);
  {
    std::lock_guard lock(l_.mu);
    l_.releaseView.Version = "2.0";
    l_.releaseView.Progress = "處理更新分塊 · 1.0 / 2.0 MiB";
    l_.releaseView.ProgressKnown = true;
    l_.releaseView.ProgressPercent = 50;
  }
  // The ended run brings a message and no progress. Version and progress have to come from the
  // launcher's current view, or the page would fall back to nothing on a failure.
  releaseView failed;
  failed.Message = "download failed";
  releaseView out = finish(releaseWorkMode::update, failed, false);
  EXPECT_EQ(stage(), "failed");
  EXPECT_EQ(out.Version, "2.0");
  EXPECT_EQ(out.Progress, "處理更新分塊 · 1.0 / 2.0 MiB");
  EXPECT_TRUE(out.ProgressKnown);
  EXPECT_EQ(out.ProgressPercent, 50);
  EXPECT_EQ(out.Message, "download failed");
}

TEST_F(NativeDownload, PauseAndStageWords) {
  int stops = 0;
  // Busy with an empty stage stands for a check, which cannot be paused. The word shown differs
  // from the stage only when the stage is empty: it is then "checking" while busy and "idle"
  // otherwise.
  struct Case {
    const char* name;
    bool busy;
    std::string stageBefore;
    bool withStop;
    std::string wantMessage, wantStage, wantWord;
    int wantStops;
  } cases[] = {
      {"a check run", true, "", true, std::string(kNothingToPauseMessage), "", "checking", 0},
      {"an update run", true, "updating", true, "", "pausing", "pausing", 1},
      {"already pausing", true, "pausing", true, "", "pausing", "pausing", 0},
      {"a repair without a stop function", true, "repairing", false,
       std::string(kNothingToPauseMessage), "repairing", "repairing", 0},
      {"idle and paused", false, "paused", true, std::string(kNothingToPauseMessage), "paused",
       "paused", 0},
      {"idle and failed", false, "failed", true, std::string(kNothingToPauseMessage), "failed",
       "failed", 0},
      {"idle with nothing", false, "", true, std::string(kNothingToPauseMessage), "", "idle", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stops = 0;
    {
      std::lock_guard lock(l_.mu);
      l_.releaseView.Busy = c.busy;
      l_.nativeDownload = {l_.installRoot, releaseWorkMode::update, c.stageBefore};
      l_.stopDownload = c.withStop ? std::function<void()>([&] { stops++; }) : nullptr;
    }
    EXPECT_EQ(l_.pauseNativeDownload(), c.wantMessage);
    EXPECT_EQ(stage(), c.wantStage);
    EXPECT_EQ(l_.nativeDownloadStage(), c.wantWord);
    // A second pause while already pausing is accepted without a message but must not call the
    // stop function again.
    EXPECT_EQ(stops, c.wantStops);
  }
}

TEST_F(NativeDownload, APausedRunEndsWithThePausedMessage) {
  begin(releaseWorkMode::update);
  {
    std::lock_guard lock(l_.mu);
    l_.releaseView.Busy = true;
    // Does nothing, because finish below plays the end of the cancelled run.
    l_.stopDownload = [] {};
  }
  EXPECT_EQ(l_.pauseNativeDownload(), "");
  releaseView out = finish(releaseWorkMode::update, {}, true);
  EXPECT_EQ(out.Message, kPausedMessage);
  EXPECT_EQ(stage(), "paused");
  // The marker keeps the kind of work, not the word "paused", so a later start knows what to
  // resume.
  EXPECT_EQ(readLauncherSetting(marker()), "updating");
}

TEST_F(NativeDownload, ARootChangeConsultsTheNewRootsOwnMarker) {
  begin(releaseWorkMode::update);
  finish(releaseWorkMode::update, {}, true);
  {
    std::lock_guard lock(l_.mu);
    l_.installRoot = tmp_.join("other");
  }
  // The paused stage belongs to the root it was made for and does not show under another.
  EXPECT_EQ(l_.nativeDownloadStage(), "idle");
  begin(releaseWorkMode::check);
  EXPECT_EQ(stage(), "");
  {
    std::lock_guard lock(l_.mu);
    l_.installRoot = tmp_.join("game");
  }
  // Back on the first root, whose marker is still there, a check finds the paused update again.
  begin(releaseWorkMode::check);
  EXPECT_EQ(stage(), "paused");
}

TEST_F(NativeDownload, OutsideNativeModeNothingChanges) {
  l_.nativeMode = false;
  begin(releaseWorkMode::repair);
  EXPECT_EQ(stage(), "");
  // Not even the user folder is created, so no marker was attempted.
  EXPECT_FALSE(tmp_.exists("user"));
}

}  // namespace
}  // namespace duskgate
