/*
 * Drives launcher::selectInstallRoot with folders a player might pick and checks the launcher's
 * state afterwards. The fixture starts with a confirmed root and a download under way. An accepted
 * new root returns an empty string, drops what was known of the release and stops the download; a
 * refusal returns a message and must leave everything as it was. Picking the root already in use
 * also returns an empty string but changes nothing.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "duskgate179/launcher.h"
#include "duskgate179/release/install_location.h"

namespace duskgate {
namespace {

const std::string kOldRoot = "/old/Veyrholm-QJ版";
// Contains the game folder's name on purpose: picking /srv gives /srv/Veyrholm-QJ版, which would be
// the parent of this folder.
const std::string kUserDir = "/srv/Veyrholm-QJ版/data";

// A launcher with a confirmed root, a manifest, a filled release view and a
// running download whose cancel records whether mu was free.
class SelectInstallRoot : public ::testing::Test {
 protected:
  SelectInstallRoot() { reset(); }

  // Fills the state with non-empty values, so that an accepted root has something to clear and a
  // refusal has something to lose.
  void reset() {
    stops_ = 0;
    stoppedOutsideMu_ = false;
    l_.cfg.UserDir = kUserDir;
    l_.installRoot = kOldRoot;
    l_.installConfirmed = true;
    l_.restartInstall = true;
    l_.manifest = std::make_shared<clientdist::Manifest>();
    l_.releaseView.Busy = true;
    l_.releaseView.Ready = true;
    l_.releaseView.Version = "1.2.3";
    l_.releaseView.Progress = "50%";
    l_.releaseView.ProgressKnown = true;
    l_.releaseView.ProgressPercent = 50;
    l_.releaseView.Message = "下載中";
    l_.stopDownload = [this] {
      stops_++;
      // Asked from another thread: this one may not try a mutex it holds.
      std::thread([this] {
        std::unique_lock lock(l_.mu, std::try_to_lock);
        // The lock is owned only if mu was free during the call. The join makes the answer
        // available before the callback returns.
        stoppedOutsideMu_ = lock.owns_lock();
      }).join();
    };
  }

  // A zero stop count matters as much as the fields: a refused or repeated choice must not
  // interrupt the running download.
  void expectUntouched(const std::string& label) {
    EXPECT_EQ(l_.installRoot, kOldRoot) << label;
    EXPECT_TRUE(l_.installConfirmed) << label;
    EXPECT_TRUE(l_.restartInstall) << label;
    EXPECT_NE(l_.manifest, nullptr) << label;
    EXPECT_EQ(l_.releaseView.Version, "1.2.3") << label;
    EXPECT_EQ(l_.releaseView.Message, "下載中") << label;
    EXPECT_EQ(stops_, 0) << label;
  }

  launcher l_;
  int stops_ = 0;
  bool stoppedOutsideMu_ = false;
};

TEST_F(SelectInstallRoot, NewRootIsUnconfirmedAndCancelsWork) {
  // The path is normalised first, and the game folder's name is added unless the last part already
  // is that name in any letter case. So "/games/./x/..//" becomes "/games" and then
  // "/games/Veyrholm-QJ版", while the name higher up in the last row does not count.
  struct Case {
    std::string folder, root;
  } cases[] = {
      {"/", "/Veyrholm-QJ版"},  // the volume root gets the game folder
      {"/games", "/games/Veyrholm-QJ版"},
      {"/games/./x/..//", "/games/Veyrholm-QJ版"},
      {"/games/veyrholm-qj版/", "/games/veyrholm-qj版"},  // already named, other case
      {"/games/Veyrholm-QJ版/sub", "/games/Veyrholm-QJ版/sub/Veyrholm-QJ版"},
  };
  for (const auto& c : cases) {
    // The previous case changed the root and dropped the manifest, so each one needs a fresh
    // start.
    reset();
    launcher& l = l_;
    EXPECT_EQ(l.selectInstallRoot(c.folder), "") << c.folder;
    EXPECT_EQ(l.installRoot, c.root) << c.folder;
    EXPECT_FALSE(l.installConfirmed) << c.folder;
    EXPECT_FALSE(l.restartInstall) << c.folder;
    EXPECT_EQ(l.manifest, nullptr) << c.folder;
    EXPECT_TRUE(l.releaseView.Busy) << c.folder;  // the cancelled run owns it until it ends
    EXPECT_EQ(l.releaseView.Message, kInstallRootConfirmMessage) << c.folder;
    EXPECT_FALSE(l.releaseView.Ready) << c.folder;
    EXPECT_EQ(l.releaseView.Version, "") << c.folder;
    EXPECT_EQ(l.releaseView.Progress, "") << c.folder;
    EXPECT_FALSE(l.releaseView.ProgressKnown) << c.folder;
    EXPECT_EQ(l.releaseView.ProgressPercent, 0) << c.folder;
    EXPECT_EQ(stops_, 1) << c.folder;
    // A stop function that takes mu itself would block for good if it were called with mu held.
    EXPECT_TRUE(stoppedOutsideMu_) << c.folder;
  }
}

// An empty stop function has to be skipped, and the new root alone must not mark the view as busy.
TEST_F(SelectInstallRoot, WithoutRunningWorkNothingIsCancelled) {
  l_.stopDownload = nullptr;
  l_.releaseView.Busy = false;
  EXPECT_EQ(l_.selectInstallRoot("/games"), "");
  EXPECT_EQ(l_.installRoot, "/games/Veyrholm-QJ版");
  EXPECT_FALSE(l_.releaseView.Busy);
  EXPECT_EQ(l_.releaseView.Message, kInstallRootConfirmMessage);
}

TEST_F(SelectInstallRoot, RefusalsLeaveTheStateAlone) {
  const std::string kInvalid(kInstallRootInvalidMessage);
  // The explicit length 9 keeps the NUL and the "/x" behind it; a plain literal would end at
  // "/games", which is a valid choice. The last rows show that the overlap with the data folder is
  // tested after normalising and without regard to letter case.
  struct Case {
    std::string folder, want;
  } cases[] = {
      {"", kInvalid},
      {"games", kInvalid},
      {"./games", kInvalid},
      {std::string("/games\0/x", 9), kInvalid},
      {"/games/\"q\"", "請選擇有效的絕對路徑。"},
      {"/games/a\nb", "請選擇有效的絕對路徑。"},
      {"/srv", "遊戲安裝目錄必須與遊戲資料目錄分開。"},  // would hold the user data
      {"/SRV/veyrholm-qj版/data/x", "遊戲安裝目錄必須與遊戲資料目錄分開。"},
      {"/srv/Veyrholm-QJ版/data/..", "遊戲安裝目錄必須與遊戲資料目錄分開。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(l_.selectInstallRoot(c.folder), c.want) << c.folder;
    expectUntouched(c.folder);
  }
}

TEST_F(SelectInstallRoot, RefusedWhileTheGameStartsOrRuns) {
  // Sets one flag at a time, so each must be enough for a refusal by itself.
  for (bool starting : {true, false}) {
    l_.starting = starting;
    l_.running = !starting;
    EXPECT_EQ(l_.selectInstallRoot("/games"), kInstallRootBusyMessage) << starting;
    expectUntouched(starting ? "starting" : "running");
  }
}

TEST_F(SelectInstallRoot, RefusedInPortableConfiguration) {
  l_.cfg.Portable = true;
  EXPECT_EQ(l_.selectInstallRoot("/games"), kInstallRootPortableMessage);
  expectUntouched("portable");
}

TEST_F(SelectInstallRoot, OnlyTheVerySameRootChangesNothing) {
  // "/old" gains the game folder's name and so arrives at the current root; picking the parent
  // again keeps the confirmation.
  for (std::string folder : {"/old", "/old/", "/old/Veyrholm-QJ版/"}) {
    EXPECT_EQ(l_.selectInstallRoot(folder), "") << folder;
    expectUntouched(folder);
  }
}

// Linux folders that differ in letter case are different folders: the other
// one is a new root to confirm, not the root already confirmed.
TEST_F(SelectInstallRoot, RootInOtherLetterCaseIsAnotherRoot) {
  struct Case {
    const char* folder;
    const char* root;
  } cases[] = {{"/OLD", "/OLD/Veyrholm-QJ版"}, {"/Old/VEYRHOLM-qj版", "/Old/VEYRHOLM-qj版"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // Just the root and its confirmation are put back, as the checks below look at nothing else.
    l_.installRoot = kOldRoot;
    l_.installConfirmed = true;
    EXPECT_EQ(l_.selectInstallRoot(c.folder), "");
    EXPECT_EQ(l_.installRoot, c.root);
    EXPECT_FALSE(l_.installConfirmed);
  }
}

}  // namespace
}  // namespace duskgate
