/*
 * Checks how an install error becomes the text a player reads and the JSON records left in the
 * user folder. A table of errors goes through describeInstallFailure for cause and detail, then
 * through installFailureMessage under two edition settings. The record tests write with
 * recordInstallFailure and recordInstallCheck214 into a temporary folder and read the files back,
 * either as exact text or decoded. Where exact text is compared, a fixed clock makes the time
 * field predictable. One test lets two threads rewrite the same check record while the main thread
 * keeps reading it.
 */
#include "duskgate179/release/install_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "clientdist/chunk_download.h"
#include "clientdist/install_store.h"
#include "clientdist/receipt.h"
#include "clientdist/space_plan.h"
#include "duskgate179/startup/build_settings.h"
#include "net/errors.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testsupport::TempDir;

// Sixty-four hex digits, of which the expected chunk texts show the first twelve, 0123456789ab.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Nests lastCause in a ChunkDownloadError and that in an "obtain chunks" wrap, so the classifier
// has to look below the top error. The 3 is the attempt count that returns as 「已嘗試 3 次」, while the
// words of the wrap do not appear in the expected detail.
base::Error chunkError(base::Error lastCause) {
  return base::wrap(base::Error::make<clientdist::ChunkDownloadError>(kDigest, 3, lastCause),
                    "obtain chunks");
}

// The two byte counts are enough to check the wording: 3221225472 / 2^30 gives 3.00 GiB and
// 1073741824 / 2^30 gives 1.00 GiB.
base::Error spaceError(int64_t required, int64_t available) {
  clientdist::SpacePlan plan;
  plan.RequiredFreeBytes = required;
  plan.AvailableBytes = available;
  return base::Error::make<clientdist::InsufficientSpaceError>(plan);
}

// The error platform::lockFile gives while another open file description
// holds the lock.
base::Error realLockConflict(const TempDir& dir) {
  dir.writeFile("locked", "");
  auto holder = platform::openPath(dir.join("locked"), platform::kReadWrite);
  // A second open, not a copy of the first handle, gives a separate open file description, so the
  // two locks conflict even inside one process.
  auto other = platform::openPath(dir.join("locked"), platform::kReadWrite);
  EXPECT_TRUE(holder && other);
  EXPECT_FALSE(platform::lockFile(*holder));
  // The holder is still in scope, so its lock is in force when this attempt is made.
  base::Error err = platform::lockFile(*other);
  EXPECT_TRUE(err);
  return err;
}

void setEdition(BuildSettings& s, const char* edition) { s.korrinEdition = edition; }

// One table row. The detail serves twice: as the field wanted from describeInstallFailure and as
// the whole message wanted under edition "0".
struct FailureCase {
  std::string name;
  base::Error err;
  std::string cause;
  std::string detail;
  std::string partner;  // the partner edition's sentence
};

// Built at run time because two expected texts are taken from the errors themselves, and because
// the lock row needs a real file in dir to produce its conflict.
std::vector<FailureCase> failureCases(const TempDir& dir) {
  // Ending shared by the four chunk rows of the partner edition. The words before it tell apart a
  // cut-off (中斷), a timeout (逾時) and another failure (失敗).
  const std::string kRetryLater = "，已嘗試 3 次。請檢查網路連線，再按「繼續下載」。";
  const std::string kInUse = "遊戲檔案使用中。請關閉正在使用檔案的程式，再按「繼續下載」。";
  const std::string kNoAccess = "無法讀寫安裝目錄。請檢查資料夾權限，再按「繼續下載」。";
  const std::string kGeneric =
      "遊戲安裝失敗，已校驗的分塊可繼續使用。請重試，若仍無法安裝，請複製診斷資訊並聯絡客服。";

  base::Error eof = base::wrap(clientdist::ErrUnexpectedEOF, "cdn.example");
  base::Error sharing = base::sysError("rename", "/g/client.exe", ETXTBSY);
  base::Error denied = base::sysError("open", "/g/data.pak", EACCES);
  // The permission error is first in the join, yet the row wants "file-in-use". The search must
  // therefore look through all joined causes for a busy file before it settles for "permission".
  base::Error both = base::wrap(base::join({denied, sharing}), "assemble");
  base::Error lock = realLockConflict(dir);
  // The given text is what the player sees, and ErrUnlistedContent travels along as the cause for
  // the classifier. The expected detail ends at mods/x.dll, with no text of the cause after it.
  base::Error unlisted =
      base::wrap(base::withCause("installed version contains unlisted content: mods/x.dll",
                                 clientdist::ErrUnlistedContent),
                 "check");
  // Its cause is "other", the same as for the missing file, but the partner edition has a separate
  // sentence for it. The partner text thus cannot be picked from the cause word alone.
  base::Error unsafe = base::wrap(clientdist::ErrUnsafeClientInstallPath, "open root");

  // A passed deadline and a timeout while reading the body share one partner sentence but keep
  // their own words in the detail.
  return {
      {"chunk cut short", chunkError(eof), "download",
       "分塊 0123456789ab 下載失敗，已嘗試 3 次。cdn.example: unexpected EOF。可點「繼續下載」。",
       "分塊 0123456789ab 下載中斷" + kRetryLater},
      {"chunk deadline", chunkError(base::ErrDeadlineExceeded), "download",
       "分塊 0123456789ab 下載失敗，已嘗試 3 次。context deadline exceeded。可點「繼續下載」。",
       "分塊 0123456789ab 下載逾時" + kRetryLater},
      {"chunk read timeout", chunkError(base::wrap(net::ErrReadTimeout, "cdn.example")), "download",
       "分塊 0123456789ab 下載失敗，已嘗試 3 次。cdn.example: timeout reading response "
       "body。可點「繼續下載」。",
       "分塊 0123456789ab 下載逾時" + kRetryLater},
      {"chunk refused", chunkError(base::newError("HTTP 404")), "download",
       "分塊 0123456789ab 下載失敗，已嘗試 3 次。HTTP 404。可點「繼續下載」。",
       "分塊 0123456789ab 下載失敗" + kRetryLater},
      {"disk space", base::wrap(spaceError(3221225472, 1073741824), "plan"), "disk-space",
       "空間不足，需要 3.00 GiB，目前可用 1.00 GiB。",
       "空間不足，需要 3.00 GiB，目前可用 1.00 GiB。"},
      {"unlisted content", unlisted, "unexpected-content",
       "偵測到清單外檔案，已停止自動重建，避免重複占用磁碟。具體路徑：check: installed version "
       "contains unlisted content: mods/x.dll",
       "遊戲目錄內有清單以外的檔案。已停止自動重建，請檢查目錄或選擇其他空白資料夾。"},
      {"sharing after permission", both, "file-in-use",
       "遊戲檔案正被占用。請關閉占用該目錄的程式，再點「繼續下載」。詳細資訊：" + both.message(),
       kInUse},
      {"busy", base::sysError("unlink", "/g/a", EBUSY), "file-in-use",
       "遊戲檔案正被占用。請關閉占用該目錄的程式，再點「繼續下載」。詳細資訊：unlink /g/a: Device "
       "or resource busy",
       kInUse},
      {"lock held elsewhere", lock, "file-in-use",
       "遊戲檔案正被占用。請關閉占用該目錄的程式，再點「繼續下載」。詳細資訊：" + lock.message(),
       kInUse},
      {"access denied", base::wrap(denied, "assemble"), "permission",
       "無法讀寫安裝目錄。請檢查檔案權限後點「繼續下載」。詳細資訊：assemble: open /g/data.pak: "
       "Permission denied",
       kNoAccess},
      {"not permitted", base::sysError("chmod", "/g/a", EPERM), "permission",
       "無法讀寫安裝目錄。請檢查檔案權限後點「繼續下載」。詳細資訊：chmod /g/a: Operation not "
       "permitted",
       kNoAccess},
      {"missing file", base::sysError("open", "/g/a", ENOENT), "other",
       "安裝失敗：open /g/a: No such file or directory。已校驗的分塊可繼續使用。", kGeneric},
      {"unsafe root", unsafe, "other",
       "安裝失敗：open root: unsafe client install path。已校驗的分塊可繼續使用。",
       "無法安全地使用這個安裝位置。請選擇其他空白資料夾。"},
  };
}

TEST(InstallFailureTest, ClassifiesAndWordsEachCause) {
  TempDir dir;
  for (const FailureCase& c : failureCases(dir)) {
    SCOPED_TRACE(c.name);
    InstallFailureDescription d = describeInstallFailure(c.err);
    EXPECT_EQ(d.cause, c.cause);
    EXPECT_EQ(d.detail, c.detail);
    {
      // Copies the settings in force and changes the edition alone. The braces end this scope
      // before the partner settings are put in place.
      BuildSettings s = buildSettings();
      setEdition(s, "0");
      ScopedBuildSettings plain(s);
      EXPECT_EQ(installFailureMessage(c.err), c.detail);
    }
    {
      BuildSettings s = buildSettings();
      setEdition(s, "1");
      ScopedBuildSettings partner(s);
      EXPECT_EQ(installFailureMessage(c.err), c.partner);
    }
  }
}

// 2026-12-26T15:04:05.75Z: the fraction must not show.
std::chrono::system_clock::time_point fixedNow() {
  using namespace std::chrono;
  // The 750 ms would round up to 15:04:06, so the expected 15:04:05 proves that the fraction is
  // cut off and not rounded.
  return system_clock::time_point(seconds(1798297445) + milliseconds(750));
}

// The mask removes the file type bits, so the result compares directly with values such as 0700. A
// failed stat is reported but does not stop the test.
uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(InstallRecordsTest, WritesFailureRecord) {
  TempDir dir;
  const std::string user = dir.join("user");
  recordInstallFailure(user, "/games/Veyrholm", "2026.12.1", "assemble",
                       base::sysError("open", "/g/a", EACCES), fixedNow);
  // Comparing the whole text fixes the field order, the indentation and the lack of a final
  // newline as well as the values.
  EXPECT_EQ(dir.readFile("user/launcher-install-failure.json"), R"({
  "Time": "2026-12-26T15:04:05Z",
  "InstallRoot": "/games/Veyrholm",
  "Release": "2026.12.1",
  "LastProgressPhase": "assemble",
  "Reason": "open /g/a: Permission denied",
  "Cause": "permission"
})");

  // The next failure replaces it; a run without progress says "prepare".
  recordInstallFailure(user, "/games/Veyrholm", "2026.12.2", "", spaceError(2, 1), fixedNow);
  auto got = base::json::decode<std::map<std::string, std::string>>(
      dir.readFile("user/launcher-install-failure.json"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["Release"], "2026.12.2");
  EXPECT_EQ((*got)["LastProgressPhase"], "prepare");
  EXPECT_EQ((*got)["Cause"], "disk-space");

  // No error, no record change.
  recordInstallFailure(user, "/games/Veyrholm", "2026.12.3", "download", {}, fixedNow);
  // The file still names 2026.12.2, so the call with an empty error neither cleared the record nor
  // rewrote it.
  EXPECT_NE(dir.readFile("user/launcher-install-failure.json").find("2026.12.2"),
            std::string::npos);
}

TEST(InstallRecordsTest, WritesCheckRecordWithPrivateModes) {
  TempDir dir;
  const std::string user = dir.join("new/user");  // made on the way
  recordInstallCheck214(user, "/games/Veyrholm", "2026.12.1",
                        base::newError("installed version is incomplete"), fixedNow);
  // The call itself had to create both folder levels. These modes give nothing to the group or to
  // others.
  EXPECT_EQ(modeOf(user), 0700u);
  EXPECT_EQ(modeOf(user + "/launcher-install-check214.json"), 0600u);

  // A shorter record truncates the longer one it replaces.
  recordInstallCheck214(user, "/games/Veyrholm", "2026.12.1", {}, fixedNow);
  // Unlike the failure record, this one is also written when there is no error; Reason is then the
  // fixed word "ready".
  EXPECT_EQ(dir.readFile("new/user/launcher-install-check214.json"), R"({
  "Time": "2026-12-26T15:04:05Z",
  "InstallRoot": "/games/Veyrholm",
  "Release": "2026.12.1",
  "Ready": true,
  "Reason": "ready"
})");
}

// Reads two of the record's five fields, which is why the decodes ask for lenient mode. Ready
// starts as true, so a record without it would fail the test that wants false.
struct CheckRecord {
  bool Ready = true;
  std::string Reason;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Ready", &CheckRecord::Ready),
                      base::json::field("Reason", &CheckRecord::Reason)};
  }
};

TEST(InstallRecordsTest, CutsCheckReasonAt2048Bytes) {
  const std::string kHan = "漢";  // three bytes: 2,048 splits the 683rd
  // Grows by three bytes a step and stops at 5,001, the first multiple of three that is not below
  // 5,000.
  std::string han;
  while (han.size() < 5000) han += kHan;
  std::string hanWant;
  // 682 characters fill 2,046 bytes, which leaves two of the 2,048 for the next one. Each of these
  // comes back as its own U+FFFD, so the text read is 2,052 bytes long: the limit applies before
  // the replacement.
  for (int i = 0; i < 682; i++) hanWant += kHan;
  hanWant += "\uFFFD\uFFFD";  // the two bytes left of the split character
  // The y text sits exactly on the limit and must pass whole; a comparison off by one would lose
  // its last byte.
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(5000, 'x'), std::string(2048, 'x')},
      {std::string(2048, 'y'), std::string(2048, 'y')},
      {han, hanWant},
  };
  TempDir dir;
  for (const Case& c : cases) {
    recordInstallCheck214(dir.path(), "/games/Veyrholm", "r", base::newError(c.text));
    auto got = base::json::decode<CheckRecord>(dir.readFile("launcher-install-check214.json"),
                                               {.mode = base::json::Mode::lenient});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->Ready);
    EXPECT_EQ(got->Reason, c.want);
  }
}

// A release run and a status refresh check at once: a reader sees one whole
// record or the other, never an empty or mixed file.
TEST(InstallRecordsTest, ConcurrentCheckRecordsNeverMix) {
  TempDir dir;
  // At 2,000 bytes the reason stays below the 2,048 limit and comes back whole, yet the two
  // records differ greatly in length, which makes a mix of them easy to notice.
  const std::string longReason(2000, 'z');
  // A record must exist before the loop starts, or the first read could find no file.
  recordInstallCheck214(dir.path(), "/games/a", "r", {}, fixedNow);
  std::atomic<bool> stop{false};
  auto writer = [&](std::string root, base::Error err) {
    while (!stop.load()) recordInstallCheck214(dir.path(), root, "r", err, fixedNow);
  };
  std::thread a(writer, "/games/a", base::Error{});
  std::thread b(writer, "/games/b", base::newError(longReason));
  for (int i = 0; i < 2000; ++i) {
    std::string text = dir.readFile("launcher-install-check214.json");
    auto got = base::json::decode<CheckRecord>(text, {.mode = base::json::Mode::lenient});
    ASSERT_TRUE(got) << i << ": " << text.size() << " bytes";
    // Both fields must come from the same write: true belongs with "ready" and false with the long
    // reason.
    EXPECT_EQ(got->Reason, got->Ready ? "ready" : longReason);
  }
  stop = true;
  a.join();
  b.join();
}

// Tries two ways of having nowhere to write: an empty folder name and a path that is a regular
// file. The calls must return normally and leave that file's text alone.
TEST(InstallRecordsTest, WritesNothingWithoutUserFolderAndIgnoresWriteFailures) {
  TempDir dir;
  dir.writeFile("notadir", "keep");
  base::Error err = base::newError("boom");
  for (const std::string& user : {std::string(), dir.join("notadir")}) {
    SCOPED_TRACE(user);
    recordInstallFailure(user, "/games/Veyrholm", "r", "download", err, fixedNow);
    recordInstallCheck214(user, "/games/Veyrholm", "r", err, fixedNow);
    // The empty error is tried as well, since a check record is written on success too.
    recordInstallCheck214(user, "/games/Veyrholm", "r", {}, fixedNow);
  }
  EXPECT_EQ(dir.readFile("notadir"), "keep");
  EXPECT_FALSE(dir.exists("launcher-install-failure.json"));
  EXPECT_FALSE(dir.exists("launcher-install-check214.json"));
}

}  // namespace
}  // namespace duskgate
