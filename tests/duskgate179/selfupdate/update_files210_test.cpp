// The stage pieces both self-updates share: markers, digests, the swap
// through folder handles, and the command lines the helpers start.
#include "duskgate179/selfupdate/update_files210.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "duskgate179/selfupdate/native_update242.h"
#include "duskgate179/selfupdate/update_children210.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

const std::string kDigest = base::sha256Hex("launcher");

// Opens the temp folder itself when no name is given. The caller owns the handle, and value()
// makes a missing folder fail here instead of in the code under test.
platform::Fd folder(const testsupport::TempDir& tmp, const std::string& rel = "") {
  return platform::openPath(tmp.join(rel), platform::kReadOnly | platform::kDirectory).value();
}

// Markers are read through a folder handle by one function and through a path by the other. Each
// case asks both, since they must agree on what counts.
TEST(UpdateMarkerTest, AMarkerCountsOnlyAsTheExactDigest) {
  std::string upper = kDigest;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool holds;
  };
  const Case cases[] = {
      {"exact", kDigest, true},
      {"absent", std::nullopt, false},
      {"line end after it", kDigest + "\n", false},
      {"upper case", upper, false},
      {"one character short", kDigest.substr(1), false},
      {"one character more", kDigest + "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir tmp;
    if (c.content) tmp.writeFile("ready", *c.content);
    EXPECT_EQ(markerHoldsAt210(folder(tmp), "ready", kDigest), c.holds);
    EXPECT_EQ(hasNativeUpdateMarker242(tmp.path(), "ready", kDigest), c.holds);
  }
  testsupport::TempDir tmp;
  // The linked file holds the exact digest, so the link itself is the sole reason for the refusal.
  tmp.writeFile("real", kDigest);
  ASSERT_EQ(::symlink(tmp.join("real").c_str(), tmp.join("ready").c_str()), 0);
  EXPECT_FALSE(markerHoldsAt210(folder(tmp), "ready", kDigest)) << "a link is never followed";
  EXPECT_FALSE(hasNativeUpdateMarker242(tmp.path(), "ready", kDigest));
}

TEST(UpdateFileDigestTest, OnlyRegularFilesAreHashed) {
  testsupport::TempDir tmp;
  tmp.writeFile("empty", "");
  tmp.writeFile("real/file", "bytes");
  tmp.makeDir("folder");
  // Opening a fifo for reading normally blocks until a writer comes. Code that did so before
  // looking at the kind of file would hang this test.
  ASSERT_EQ(::mkfifo(tmp.join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(tmp.join("real").c_str(), tmp.join("link").c_str()), 0);
  EXPECT_EQ(hashUpdateFile210(tmp.join("empty")).value_or(""), base::sha256Hex(""));
  EXPECT_EQ(hashUpdateFile210(tmp.join("real/file")).value_or(""), base::sha256Hex("bytes"));
  for (const char* rel : {"folder", "fifo"}) {
    SCOPED_TRACE(rel);
    auto got = hashUpdateFile210(tmp.join(rel));
    EXPECT_TRUE(!got && base::is(got.error(), errUpdateFileKind));
  }
  // The last part is a regular file and the link is a folder on the way to it, so checking only
  // the final name would miss it.
  auto linked = hashUpdateFile210(tmp.join("link/file"));
  EXPECT_TRUE(!linked && base::is(linked.error(), ErrUpdatePathLink));
}

class UpdateSwapTest : public ::testing::Test {
 protected:
  UpdateSwapTest() {
    // The two modes differ on purpose of the check below: 0750 on the swapped file can only have
    // come from the old launcher, as the candidate has 0600.
    tmp_.writeFile("app/launcher.exe", "old", 0750);
    tmp_.writeFile("app/stage/candidate.exe", "new", 0600);
  }
  // Opens both folders anew for each call. The optional handles stand for files checked earlier; a
  // name that no longer leads to such a file must stop the swap.
  base::Error swap(const platform::Fd* replacedHeld = nullptr,
                   const platform::Fd* replacementHeld = nullptr) {
    platform::Fd app = folder(tmp_, "app"), stage = folder(tmp_, "app/stage");
    return swapUpdateFilesAt210({app, "launcher.exe", stage, "candidate.exe", stage, "previous.exe",
                                 replacedHeld, replacementHeld});
  }
  testsupport::TempDir tmp_;
};

TEST_F(UpdateSwapTest, TheReplacementTakesTheNameAndTheOldFileIsKept) {
  ASSERT_FALSE(swap());
  EXPECT_EQ(tmp_.readFile("app/launcher.exe"), "new");
  EXPECT_EQ(tmp_.readFile("app/stage/previous.exe"), "old");
  EXPECT_FALSE(tmp_.exists("app/stage/candidate.exe"));
  struct stat st {};
  ASSERT_EQ(::stat(tmp_.join("app/launcher.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(UpdateSwapTest, ASwapStoppedAfterTheBackupIsFinishedByTheNextOne) {
  // What a stop between the two moves leaves: the backup linked, nothing
  // replaced.
  ASSERT_EQ(
      ::link(tmp_.join("app/launcher.exe").c_str(), tmp_.join("app/stage/previous.exe").c_str()),
      0);
  // The backup name already exists and is a second link to the launcher itself. The swap must
  // accept it as its own unfinished work, and the old bytes must survive.
  ASSERT_FALSE(swap());
  EXPECT_EQ(tmp_.readFile("app/launcher.exe"), "new");
  EXPECT_EQ(tmp_.readFile("app/stage/previous.exe"), "old");
}

TEST_F(UpdateSwapTest, AStaleBackupOfAnotherFileGivesWay) {
  // Unlike the case above, this is a different file. Keeping it would lose the real old launcher,
  // because the new one takes over its only name.
  tmp_.writeFile("app/stage/previous.exe", "older");
  ASSERT_FALSE(swap());
  EXPECT_EQ(tmp_.readFile("app/stage/previous.exe"), "old");
}

TEST_F(UpdateSwapTest, FilesNoLongerTheHeldOnesAreNotSwapped) {
  platform::Fd stage = folder(tmp_, "app/stage");
  auto held = platform::openBeneath(stage, "candidate.exe", platform::kReadOnly);
  ASSERT_TRUE(held);
  // Same bytes and same mode as the held candidate, so only the identity of the file can tell them
  // apart.
  tmp_.writeFile("app/stage/other", "new", 0600);
  ASSERT_EQ(std::rename(tmp_.join("app/stage/other").c_str(),
                        tmp_.join("app/stage/candidate.exe").c_str()),
            0);
  base::Error err = swap(nullptr, &*held);
  EXPECT_TRUE(base::is(err, errUpdateFileSwapped)) << err.message();
  EXPECT_EQ(tmp_.readFile("app/launcher.exe"), "old");
  // The comparison comes before the first change, so not even the backup has been made.
  EXPECT_FALSE(tmp_.exists("app/stage/previous.exe"));
}

TEST_F(UpdateSwapTest, OnlyRegularFilesAreSwapped) {
  ASSERT_EQ(::unlink(tmp_.join("app/stage/candidate.exe").c_str()), 0);
  tmp_.makeDir("app/stage/candidate.exe");
  EXPECT_TRUE(base::is(swap(), errUpdateFileKind));
  EXPECT_EQ(tmp_.readFile("app/launcher.exe"), "old");
}

TEST(UpdateCommandLineTest, ArgumentsComeBackAsTheyWere) {
  // The hard cases follow the Windows rules for quoting. An empty argument needs quotes to exist
  // at all, and backslashes matter only before a quote: there 2n+1 of them stand for n backslashes
  // and a literal quote, so one backslash and a quote need three backslashes before the quote.
  const std::vector<std::vector<std::string>> cases = {
      {"/app/launcher.exe", "--update-ack210", "/app/.qj-update210-1"},
      {"/my apps/launcher.exe", "--update-ack210", "/my apps/.qj-update210-1"},
      {"/a", "", "with \"quotes\"", "back\\slash", "trailing\\", "both \\\"", "\\\\\"x"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(updateCommandLine210(argv));
    // Checked by splitting the line again and not against a fixed text, so another valid way of
    // quoting would pass too.
    EXPECT_EQ(platform::splitWindowsCommandLine(updateCommandLine210(argv)), argv);
  }
}

}  // namespace
}  // namespace duskgate
