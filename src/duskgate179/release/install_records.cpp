/*
 * Turns an install error into a cause name, a text for the player and JSON records for later
 * diagnosis. describeInstallFailure is the one classifier: installFailureMessage shows its detail
 * or has partnerMessage reword it, and recordInstallFailure stores its cause, so the message and
 * the record rest on the same classification. Readiness checks are recorded separately, successes
 * included. Both records go through saveControl210 with the result dropped, and only the check
 * record is written under a lock.
 */
#include "duskgate179/release/install_records.h"

#include <fmt/format.h>

#include <mutex>
#include <tuple>

#include "base/context.h"
#include "base/json.h"
#include "base/time.h"
#include "clientdist/chunk_download.h"
#include "clientdist/install_store.h"
#include "clientdist/receipt.h"
#include "clientdist/space_plan.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "net/errors.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folder_chain.h"
#include "platform/path.h"

namespace duskgate {
namespace {

constexpr double kGiB = 1073741824.0;
constexpr size_t kCheckReasonMaxBytes = 2048;

// The names in the file come from the strings in jsonFields, not from the members. The record is
// filled by position in recordInstallFailure, and its members are all strings, so reordering them
// would still compile but swap values.
struct InstallFailureRecord {
  std::string Time;
  std::string InstallRoot;
  std::string Release;
  std::string LastProgressPhase;
  std::string Reason;
  std::string Cause;
  static constexpr auto jsonFields() {
    using R = InstallFailureRecord;
    return std::tuple{base::json::field("Time", &R::Time),
                      base::json::field("InstallRoot", &R::InstallRoot),
                      base::json::field("Release", &R::Release),
                      base::json::field("LastProgressPhase", &R::LastProgressPhase),
                      base::json::field("Reason", &R::Reason),
                      base::json::field("Cause", &R::Cause)};
  }
};

// Also filled by position. Reason is never left out: a successful check stores the word "ready"
// there, so Ready is the field to test.
struct InstallCheckRecord {
  std::string Time;
  std::string InstallRoot;
  std::string Release;
  bool Ready = false;
  std::string Reason;
  static constexpr auto jsonFields() {
    using R = InstallCheckRecord;
    return std::tuple{
        base::json::field("Time", &R::Time), base::json::field("InstallRoot", &R::InstallRoot),
        base::json::field("Release", &R::Release), base::json::field("Ready", &R::Ready),
        base::json::field("Reason", &R::Reason)};
  }
};

// A digest shorter than 12 characters comes back whole, because substr from position 0 clamps the
// length and does not throw.
std::string digestPrefix(const std::string& digest) { return digest.substr(0, 12); }

// The first match decides, so an error that is both a cut-off stream and a timeout is worded as an
// interruption.
std::string downloadKind(const base::Error& lastCause) {
  if (base::is(lastCause, clientdist::ErrUnexpectedEOF)) return "下載中斷";
  if (net::isTimeout(lastCause)) return "下載逾時";
  return "下載失敗";
}

// d must be the description of this same err, because the branches pick by d.cause but read
// details from err.
std::string partnerMessage(const InstallFailureDescription& d, const base::Error& err) {
  if (d.cause == kFailureOther) {
    // An unsafe install path has no cause name of its own. It is classified and recorded as
    // "other", and only this wording sets it apart.
    if (base::is(err, clientdist::ErrUnsafeClientInstallPath))
      return "無法安全地使用這個安裝位置。請選擇其他空白資料夾。";
    return "遊戲安裝失敗，已校驗的分塊可繼續使用。請重試，若仍無法安裝，請複製診斷資訊並聯絡客服。";
  }
  if (d.cause == kFailureDownload) {
    // Used without a null test: the classifier gives the download cause only after finding this
    // error type in err.
    const auto* c = base::as<clientdist::ChunkDownloadError>(err);
    return fmt::format("分塊 {} {}，已嘗試 {} 次。請檢查網路連線，再按「繼續下載」。",
                       digestPrefix(c->Digest), downloadKind(c->Cause), c->Attempts);
  }
  if (d.cause == kFailurePermission)
    return "無法讀寫安裝目錄。請檢查資料夾權限，再按「繼續下載」。";
  if (d.cause == kFailureFileInUse)
    return "遊戲檔案使用中。請關閉正在使用檔案的程式，再按「繼續下載」。";
  if (d.cause == kFailureUnexpectedContent)
    return "遊戲目錄內有清單以外的檔案。已停止自動重建，請檢查目錄或選擇其他空白資料夾。";
  // The disk-space detail holds only two sizes, so it is shown unchanged. A new cause added to the
  // classifier needs its own branch above, or its full detail text would reach partner players
  // here.
  return d.detail;  // disk-space
}

std::string recordTime(const RecordClock& now) {
  // An empty std::function tests false, which is how the default argument selects the system
  // clock.
  auto tp = now ? now() : std::chrono::system_clock::now();
  return base::formatRFC3339(base::Time::fromSystem(tp));
}

// An absolute path for the record file in userDir; none when userDir can't
// be made absolute.
std::string recordPath(std::string_view userDir, std::string_view name) {
  auto abs = platform::absolutePath(userDir);
  if (!abs) return {};
  return platform::joinPath(*abs, name);
}

}  // namespace

InstallFailureDescription describeInstallFailure(const base::Error& err) {
  // The order matters when a tree holds several causes. A chunk download that failed on a timeout
  // or a permission error is reported as a download failure, with the inner cause kept in the
  // text.
  if (const auto* c = base::as<clientdist::ChunkDownloadError>(err)) {
    return {std::string(kFailureDownload),
            fmt::format("分塊 {} 下載失敗，已嘗試 {} 次。{}。可點「繼續下載」。",
                        digestPrefix(c->Digest), c->Attempts, c->Cause.message())};
  }
  // Sizes are divided as doubles to keep the fraction: 1610612736 bytes is shown as 1.50 GiB.
  if (const auto* s = base::as<clientdist::InsufficientSpaceError>(err)) {
    return {std::string(kFailureDiskSpace),
            fmt::format("空間不足，需要 {:.2f} GiB，目前可用 {:.2f} GiB。",
                        static_cast<double>(s->Plan.RequiredFreeBytes) / kGiB,
                        static_cast<double>(s->Plan.AvailableBytes) / kGiB)};
  }
  if (base::is(err, clientdist::ErrUnlistedContent)) {
    return {std::string(kFailureUnexpectedContent),
            "偵測到清單外檔案，已停止自動重建，避免重複占用磁碟。具體路徑：" + err.message()};
  }
  // Tested before permission, so an error that satisfies both tells the player to close the
  // program holding the file, not to change folder rights.
  if (platform::isFileInUse(err)) {
    return {
        std::string(kFailureFileInUse),
        "遊戲檔案正被占用。請關閉占用該目錄的程式，再點「繼續下載」。詳細資訊：" + err.message()};
  }
  if (platform::isPermissionDenied(err)) {
    return {std::string(kFailurePermission),
            "無法讀寫安裝目錄。請檢查檔案權限後點「繼續下載」。詳細資訊：" + err.message()};
  }
  // Everything unmatched ends here, with the raw error text kept in the detail.
  return {std::string(kFailureOther), "安裝失敗：" + err.message() + "。已校驗的分塊可繼續使用。"};
}

std::string installFailureMessage(const base::Error& err) {
  InstallFailureDescription d = describeInstallFailure(err);
  // The edition changes only the wording; classification has already been done and is the same for
  // both.
  if (!switchOn(buildSettings().korrinEdition)) return d.detail;
  return partnerMessage(d, err);
}

void recordInstallFailure(std::string_view userDir, std::string_view installRoot,
                          std::string_view release, std::string_view lastPhase,
                          const base::Error& err, const RecordClock& now) {
  if (userDir.empty() || !err) return;
  std::string path = recordPath(userDir, kInstallFailureFileName);
  if (path.empty()) return;
  // Reason keeps the error's own text, not the player's sentence, while Cause holds the short name
  // from the classifier.
  InstallFailureRecord rec{
      recordTime(now),      std::string(installRoot),
      std::string(release), std::string(lastPhase.empty() ? kNoProgressPhase : lastPhase),
      err.message(),        describeInstallFailure(err).cause};
  // The record is a diagnostic aid; the install already failed for its own reason.
  (void)saveControl210(path, base::json::encodeIndented(rec));
}

void recordInstallCheck214(std::string_view userDir, std::string_view installRoot,
                           std::string_view release, const base::Error& err,
                           const RecordClock& now) {
  // Unlike recordInstallFailure, this does not return on an empty err, since that is the
  // successful result and must replace an earlier failure.
  if (userDir.empty()) return;
  auto dirPath = platform::absolutePath(userDir);
  if (!dirPath) return;
  // Cut on a byte boundary; the writer turns a split UTF-8 tail into U+FFFD.
  std::string reason = err ? err.message().substr(0, kCheckReasonMaxBytes) : "ready";
  // An empty error is what makes Ready true, so Ready and Reason are both derived from err and
  // can't disagree.
  InstallCheckRecord rec{recordTime(now), std::string(installRoot), std::string(release), !err,
                         std::move(reason)};
  std::string bytes = base::json::encodeIndented(rec);
  // A release run and a status refresh may check at once: one writer at a
  // time, and an atomic replace so a reader never sees a mix.
  static std::mutex writers;
  // Encoding is finished before this point, so the lock covers just the file write. The mutex is
  // one static for every userDir, and it is held until the function returns.
  std::lock_guard lock(writers);
  (void)saveControl210(platform::joinPath(*dirPath, kInstallCheckFileName), bytes);
}

}  // namespace duskgate
