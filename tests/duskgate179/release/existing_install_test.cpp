/*
 * Builds fake drives, registry values and saved settings in a temporary folder, then checks which
 * existing game install the launcher picks and which it passes over. The FakeDisk tests lay out
 * releases first and search afterwards, because the answer depends on what is on disk at the call.
 * They go either through the launcher's full search or through the candidate list alone. The
 * DriveScan tests leave the launcher out and measure the bounded folder walk and its skipped names
 * by themselves. A hit on the announced release has no previous manifest, while a hit on an older
 * release carries that release's manifest as the base.
 */
#include "duskgate179/release/existing_install.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "duskgate179/launcher.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/startup/settings.h"
#include "platform/registry.h"
#include "support/laid_out_release.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::layOutRelease;
using testsupport::smallRelease;

// A registry string: UTF-16LE with its terminating NUL (ASCII paths only).
std::string utf16z(const std::string& s) {
  std::string out;
  // An ASCII character is one UTF-16 unit with a zero high byte, so "/a" becomes 2F 00 61 00 and
  // the return adds 00 00 as the terminator.
  for (char ch : s) out += {ch, '\0'};
  return out + std::string(2, '\0');
}

// Two fake fixed drives inside a temporary folder, a user data folder, a
// cache folder and a registry store, and a launcher that reads them.
class FakeDisk : public ::testing::Test {
 protected:
  FakeDisk() {
    for (const char* d : {"driveA", "driveB", "appdata", "reg"}) tmp_.makeDir(d);
    // The user data folder must lie on a fixed drive for its saved location
    // to count.
    l_.cfg.UserDir = tmp_.join("driveA/launcher-data");
    // storeEnvelope signs with signer_, so the launcher needs the public half of that same key to
    // accept a stored manifest.
    l_.cfg.releaseKey = signer_.publicKey();
    l_.discoverySources.mounts = [this] {
      // The overlay mount at "/" also covers the temporary folder, yet only the two ext4 mounts
      // count as fixed drives. That is why a game in "elsewhere", which lies under "/" alone,
      // stays unfound.
      return std::vector<platform::MountPoint>{{"/", "overlay", "overlay"},
                                               {driveA(), "ext4", "/dev/sda1"},
                                               {driveB(), "ext4", "/dev/sdb1"}};
    };
    l_.discoverySources.localAppData = [this] { return tmp_.join("appdata"); };
    l_.discoverySources.registry = std::make_shared<platform::FileRegistryReader>(tmp_.join("reg"));
  }

  std::string driveA() const { return tmp_.join("driveA"); }
  std::string driveB() const { return tmp_.join("driveB"); }

  // The signed envelope of b, stored at rel below the temporary folder.
  void storeEnvelope(const std::string& rel, const testsupport::ManifestBuilder& b) {
    tmp_.writeFile(rel, b.envelope(signer_));
  }

  // Searches with "current" as the current install root, a folder the constructor does not create.
  // A null result means that nothing usable was found.
  std::shared_ptr<const discoveredVHMInstall> find(const testsupport::ManifestBuilder& announced,
                                                   bool preDownload = false) {
    return l_.findExistingVHMGame(base::Context::background(), tmp_.join("current"),
                                  announced.verifiedManifest(), nullptr, preDownload, {});
  }

  // Members are destroyed in reverse order, so the folder and the signer outlive the launcher,
  // whose sources build their paths from tmp_ on each call.
  testsupport::TempDir tmp_{"dg-discover"};
  testsupport::TestSigner signer_;
  launcher l_;
};

TEST_F(FakeDisk, TheCurrentInstallWinsOverAnOlderOneOfTheSameList) {
  auto older = smallRelease("1.0"), current = smallRelease("2.0");
  // Both at fixed places, the older one listed first.
  layOutRelease(tmp_.join("driveA/Veyrholm-QJ版"), older);
  // With its manifest stored beside it the older release could serve as a base, so the search has
  // to prefer the exact match over an earlier usable candidate.
  storeEnvelope("driveA/manifests/" + older.identity() + ".json", older);
  layOutRelease(tmp_.join("driveB/VHMGO/Game"), current);

  auto hit = find(current);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->root, tmp_.join("driveB/VHMGO/Game"));
  // No previous manifest is set, because the files found already are the announced release and
  // need no base to update from.
  EXPECT_FALSE(hit->previous);
}

TEST_F(FakeDisk, TheDriveScanFindsAnInstallNoFixedPlaceNames) {
  auto older = smallRelease("1.0"), current = smallRelease("2.0");
  // The older copy gets no stored manifest and sits on the first drive, so the scan has to go past
  // it to reach the match on the second.
  layOutRelease(tmp_.join("driveA/Games/old"), older);
  layOutRelease(tmp_.join("driveB/games/qj"), current);

  auto hit = find(current);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->root, tmp_.join("driveB/games/qj"));
  EXPECT_FALSE(hit->previous);
}

TEST_F(FakeDisk, AnOlderInstallWithItsLocalManifestIsTheBase) {
  auto older = smallRelease("1.0"), current = smallRelease("2.0");
  layOutRelease(tmp_.join("driveA/VHMGO/Game"), older);
  // The manifest lies in a "manifests" folder next to Game, not inside it, and is named after the
  // release identity.
  storeEnvelope("driveA/VHMGO/manifests/" + older.identity() + ".json", older);

  auto hit = find(current);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->root, tmp_.join("driveA/VHMGO/Game"));
  ASSERT_TRUE(hit->previous);
  EXPECT_EQ(hit->previous->manifest->Identity, older.identity());
  // The raw envelope must come back byte for byte, not just as a parsed manifest.
  EXPECT_EQ(hit->previous->raw, older.envelope(signer_));
}

// Each case arranges one reason for refusal on otherwise empty drives. The depth case counts
// folders below the drive: a, b, c and qj make 4, whereas games/qj at depth 2 is found in the scan
// test above.
TEST_F(FakeDisk, WhatIsNotDiscovered) {
  auto older = smallRelease("1.0"), current = smallRelease("2.0");
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"an older release without a local manifest while pre-download is closed",
       [&] { layOutRelease(tmp_.join("driveA/VHMGO/Game"), older); }},
      {"a damaged copy of the announced release",
       [&] {
         layOutRelease(tmp_.join("driveA/VHMGO/Game"), current);
         // The layout stays complete and only the content of base.pak differs, so a folder that
         // merely looks like the announced release is not enough.
         tmp_.writeFile("driveA/VHMGO/Game/versions/" + current.identity() + "/data/base.pak",
                        std::string(5000, 'x'));
       }},
      {"the announced release in the current root itself",
       [&] { layOutRelease(tmp_.join("current"), current); }},
      {"a game below a folder named Versions",
       [&] { layOutRelease(tmp_.join("driveA/Versions/qj"), current); }},
      {"a game below a folder whose name begins with $",
       [&] { layOutRelease(tmp_.join("driveA/$Recycle/qj"), current); }},
      {"a game at depth 4", [&] { layOutRelease(tmp_.join("driveA/a/b/c/qj"), current); }},
      {"a game at a drive root", [&] { layOutRelease(driveB(), current); }},
      {"a game outside the fixed drives",
       [&] {
         // This folder is not among those cleared before each case, which does no harm while the
         // case stays last.
         tmp_.makeDir("elsewhere");
         layOutRelease(tmp_.join("elsewhere/Veyrholm-QJ版"), current);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both drives and the current root are emptied so that a game from one case cannot be found by
    // the next. The drives are made again because the arrange steps expect them, while "current"
    // stays absent unless a case fills it.
    std::filesystem::remove_all(driveA());
    std::filesystem::remove_all(driveB());
    std::filesystem::remove_all(tmp_.join("current"));
    tmp_.makeDir("driveA");
    tmp_.makeDir("driveB");
    c.arrange();
    EXPECT_FALSE(find(current));
  }
}

// The current root is left out as a source for the announced release itself, but an older release
// in it still counts as a base. Here the root passed in and the root returned are the same folder.
TEST_F(FakeDisk, TheCurrentRootIsStillSearchedForAnOlderRelease) {
  auto older = smallRelease("1.0"), current = smallRelease("2.0");
  tmp_.makeDir("driveA/qj");
  layOutRelease(tmp_.join("driveA/qj/Game"), older);
  // The installed manifest is stored under UserData beside Game, a different place and file name
  // from the "manifests" folder used above.
  storeEnvelope("driveA/qj/UserData/launcher-installed-manifest229.json", older);
  auto hit = l_.findExistingVHMGame(base::Context::background(), tmp_.join("driveA/qj/Game"),
                                    current.verifiedManifest(), nullptr, false, {});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->root, tmp_.join("driveA/qj/Game"));
  ASSERT_TRUE(hit->previous);
  EXPECT_EQ(hit->previous->manifest->Identity, older.identity());
}

TEST_F(FakeDisk, ACancelledSearchFindsNothing) {
  auto current = smallRelease("2.0");
  // The game lies at a fixed place where it would match, so the cancelled context is what makes
  // the result null.
  layOutRelease(tmp_.join("driveA/Veyrholm-QJ版"), current);
  base::Context ctx = base::Context::background().withCancel();
  ctx.cancel();
  EXPECT_FALSE(l_.findExistingVHMGame(ctx, tmp_.join("current"), current.verifiedManifest(),
                                      nullptr, true, {}));
}

// The expected order is current root, saved location, registered folder, then fixed places. The
// comparison is exact, so an extra, missing or swapped entry fails.
TEST_F(FakeDisk, CandidateListOrderAndItsRefusals) {
  auto any = smallRelease("1.0");
  // Saved locations and registered folders, each pointing at a game.
  layOutRelease(tmp_.join("driveA/saved"), any);
  ASSERT_FALSE(saveLauncherSetting(tmp_.join("driveA/launcher-data/launcher-install-location.json"),
                                   tmp_.join("driveA/saved")));
  layOutRelease(tmp_.join("driveA/Korrin/Game"), any);
  // The registry names the launcher's folder, not the game's: the value driveA/Korrin yields the
  // candidate driveA/Korrin/Game.
  tmp_.writeFile(
      "reg/Software/VHM/KorrinLauncherInstaller/InstallPath",
      platform::registryValueFileBytes(platform::kRegSZ, utf16z(tmp_.join("driveA/Korrin"))));
  layOutRelease(tmp_.join("driveB/VHMGO/Game"), any);
  // Too large a saved location, one holding NUL, and a folder without the
  // game structure are all passed over.
  tmp_.makeDir("appdata/VHMNativeLauncher/Data/UserData");
  layOutRelease(tmp_.join("driveA/big"), any);
  std::string big = "\"" + tmp_.join("driveA/big") + "\"";
  // Trailing spaces keep the JSON valid and driveA/big is a real game, so the size of 8193 bytes
  // is the only ground for refusal. The folder is also absent from the result although it lies
  // directly on a drive, which shows that this list does not include the drive scan.
  big.resize(8193, ' ');
  tmp_.writeFile("appdata/VHMNativeLauncher/Data/UserData/launcher-install-location.json", big);
  tmp_.makeDir("appdata/QJ测试区/游戏资料");
  tmp_.writeFile("appdata/QJ测试区/游戏资料/launcher-install-location.json",
                 "\"" + tmp_.join("driveA/saved") + "\\u0000x\"\n");
  tmp_.makeDir("driveA/VHMKorrinGO/Game");

  auto roots = existingVHMGameRoots(base::Context::background(), tmp_.join("driveA/current"),
                                    l_.cfg, l_.discoverySources);
  // driveA/current was never created and still comes first, so the current root is listed without
  // needing the game structure.
  std::vector<std::string> want = {tmp_.join("driveA/current"), tmp_.join("driveA/saved"),
                                   tmp_.join("driveA/Korrin/Game"), tmp_.join("driveB/VHMGO/Game")};
  EXPECT_EQ(roots, want);
}

TEST_F(FakeDisk, CandidatesDifferingOnlyInLetterCaseAreListedOnce) {
  auto any = smallRelease("1.0");
  layOutRelease(tmp_.join("driveA/Game"), any);
  // On a case-sensitive file system these are two separate folders, but they count as one
  // candidate. The spelling met first is kept, here the current root's "Game" and not the saved
  // "GAME".
  layOutRelease(tmp_.join("driveA/GAME"), any);
  ASSERT_FALSE(saveLauncherSetting(tmp_.join("driveA/launcher-data/launcher-install-location.json"),
                                   tmp_.join("driveA/GAME")));
  auto roots = existingVHMGameRoots(base::Context::background(), tmp_.join("driveA/Game"), l_.cfg,
                                    l_.discoverySources);
  EXPECT_EQ(roots, std::vector<std::string>{tmp_.join("driveA/Game")});
}

// A clock that moves 1 ms each time it is read.
class SteppingClock : public base::Clock {
 public:
  Steady now() const override { return start_ + std::chrono::milliseconds(++reads_); }
  Wall wallNow() const override { return {}; }

 private:
  Steady start_ = std::chrono::steady_clock::now();
  // now() is const but has to advance the count, hence mutable. The atomic keeps the steps
  // distinct if several threads read the clock.
  mutable std::atomic<int64_t> reads_{0};
};

// Each case raises the limits that would stop the scan sooner, leaving one bound to decide the
// count. A drive root uses up one folder of the allowance: 64 per drive leaves 63 games, and 192
// over four drives leaves 192 - 4 = 188, which is 47 games on each drive if the turns are even.
TEST(DriveScan, EveryBoundHolds) {
  struct Case {
    const char* name;
    int drives;
    int rootsPerDrive;
    std::function<void(VhmScanLimits&)> limits;
    size_t atLeast, atMost;
  } cases[] = {
      {"16 roots found end the scan", 1, 100, [](VhmScanLimits&) {}, 16, 16},
      {"40 entries read per folder", 1, 100, [](VhmScanLimits& l) { l.roots = 1000; }, 40, 40},
      {"64 folders per drive, its root included", 1, 100,
       [](VhmScanLimits& l) { l.roots = l.entriesPerFolder = 1000; }, 63, 63},
      {"192 folders in all, over four drives in turns", 4, 100,
       [](VhmScanLimits& l) { l.roots = l.entriesPerFolder = 1000; }, 188, 188},
      {"the time budget", 1, 100,
       [](VhmScanLimits& l) {
         // The limits keep a pointer to the clock after this lambda has returned, so the clock
         // must be static. At 1 ms per reading, the 150 ms budget has to run out after at least
         // one game and before all 100.
         static SteppingClock clock;
         l.roots = l.entriesPerFolder = l.folderPerDrive = l.totalFolders = 1000;
         l.budget = std::chrono::milliseconds(150);
         l.clock = &clock;
       },
       1, 99},
  };
  testsupport::TempDir tmp("dg-scan");
  std::vector<std::string> allDrives;
  for (int d = 0; d < 4; d++) {
    std::string drive = "d" + std::to_string(d);
    allDrives.push_back(tmp.join(drive));
    for (int r = 0; r < 100; r++) {
      std::string root = drive + "/g" + std::to_string(r);
      // Empty .ready and versions folders are enough for the scan to report a root. With 100 roots
      // on each drive, there are more than the tested bounds let through.
      tmp.makeDir(root + "/.ready");
      tmp.makeDir(root + "/versions");
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VhmScanLimits limits;
    c.limits(limits);
    std::vector<std::string> drives(allDrives.begin(), allDrives.begin() + c.drives);
    auto found = scanExistingVHMGameRoots(base::Context::background(), drives, limits);
    EXPECT_GE(found.size(), c.atLeast);
    EXPECT_LE(found.size(), c.atMost);
  }
}

TEST(DriveScan, SkippedNames) {
  // Letter case is ignored, as "USERS" and "Versions" show. Whole names are compared, so "version"
  // and "Program Files x86" in the second list are still searched.
  for (const char* name : {".git", "$Recycle.Bin", "Versions", "USERS", "Program Files (x86)",
                           "System Volume Information", "vhmNativeLauncher"})
    EXPECT_TRUE(skipVHMSearchDirectory(name)) << name;
  for (const char* name : {"Games", "Veyrholm-QJ版", "version", "Program Files x86"})
    EXPECT_FALSE(skipVHMSearchDirectory(name)) << name;
}

}  // namespace
}  // namespace duskgate
