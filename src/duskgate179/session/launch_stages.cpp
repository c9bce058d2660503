/*
 * Builds the text summary a player can pass on when a launch fails, from the launcher's live state
 * and from the records left in the user data folder. advanceNativeLaunch notes the current stage
 * under the launcher's mutex; nativeDiagnosticSummary copies that state under the same mutex and
 * formats it after releasing it, then lets writeNativeDiagnosticHistory add what the files say.
 * Values read from records are not passed through as found: they are mapped to fixed labels,
 * parsed and rewritten as UTC times, or printed again as numbers.
 */
#include "duskgate179/session/launch_stages.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "base/encoding.h"
#include "base/time.h"
#include "duskgate179/release/install_records.h"
#include "duskgate179/session/game_start.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/path.h"

namespace duskgate {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

std::string utcText(base::Time t) {
  t.offsetSeconds = 0;
  return base::formatRFC3339(t);
}

// ^[A-Za-z0-9_.-]{1,64}$
bool showableVersion(std::string_view v) {
  // An empty version fails too, so the summary shows its placeholder instead of a blank.
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// An empty or unknown state falls through to the "not yet confirmed" text rather than being shown.
std::string_view realmStateText(std::string_view state) {
  if (state == "online") return "伺服器狀態 登入與入場已開放";
  if (state == "maintenance") return "伺服器狀態 暫停登入或入場";
  if (state == "unreachable") return "伺服器狀態 無法連線";
  return "伺服器狀態 尚待確認";
}

std::string_view launchResult(const nativeLaunchDiagnostic& d) {
  // succeeded means something only once finished is set, so this test has to come first.
  if (d.finished.isZero()) return "進行中";
  return d.succeeded ? "遊戲進程已啟動" : "失敗";
}

// Several internal phases share one label, and a name not listed here reads as "not recorded", so
// a new phase needs a line here to be shown.
std::string_view phaseLabel(std::string_view phase) {
  if (phase == "prepare") return "檢查磁碟空間與快取";
  if (phase == "download") return "下載分塊";
  if (phase == "verify" || phase == "recheck" || phase == "cache-verify" ||
      phase == "delta-verify" || phase == "local-verify")
    return "檔案校驗";
  if (phase == "delta-reuse" || phase == "local-reuse") return "重用已校驗檔案";
  if (phase == "delta-assemble") return "寫入更新檔案";
  return "階段未記錄";
}

std::string_view causeLabel(std::string_view cause) {
  if (cause == kFailureDownload) return "下載失敗";
  if (cause == kFailureDiskSpace) return "磁碟空間不足";
  if (cause == kFailurePermission) return "目錄權限不足";
  if (cause == kFailureFileInUse) return "遊戲檔案被占用";
  if (cause == kFailureUnexpectedContent) return "目錄含清單外檔案";
  if (cause == kFailureOther) return "其他安裝錯誤";
  return "原因未記錄";
}

// "0x" and exactly eight hex digits: the code as a number.
std::optional<uint32_t> recordedExitCode(std::string_view text) {
  // Reads back the form written by exitCodeText: "0xC0000005" gives 3221225477. The empty code of
  // a pending record fails the length test.
  if (text.size() != 10 || !text.starts_with("0x")) return std::nullopt;
  // Needed because from_chars stops quietly at the first character it cannot use: "0x12zz5678"
  // would otherwise pass as 0x12. Eight checked digits always fit 32 bits, so its result needs no
  // test.
  for (char c : text.substr(2))
    if (!base::isHexDigit(c)) return std::nullopt;
  uint32_t code = 0;
  std::from_chars(text.data() + 2, text.data() + text.size(), code, 16);
  return code;
}

void appendLine(std::string& out, std::string_view line) {
  out += line;
  out += kLineEnd;
}

}  // namespace

std::string_view label(nativeLaunchStage stage) {
  switch (stage) {
    case nativeLaunchStage::serverCheck:
      return "伺服器與版本檢查";
    case nativeLaunchStage::clientFiles:
      return "客戶端檔案校驗";
    case nativeLaunchStage::runtimeFiles:
      return "Windows 執行元件檢查";
    case nativeLaunchStage::dataFolder:
      return "建立遊戲資料目錄";
    case nativeLaunchStage::account:
      return "帳號驗證";
    case nativeLaunchStage::connections:
      return "遊戲連線初始化";
    case nativeLaunchStage::gameProcess:
      return "啟動遊戲進程";
    default:
      return "尚無啟動記錄";
  }
}

// Text that does not parse, or a zero time, gives an empty string, which callers take as "no
// usable record". An offset is converted: 20:00 at +08:00 comes out as 12:00 UTC.
std::string diagnosticUTCTime(std::string_view text) {
  auto t = base::parseRFC3339(text);
  if (!t || t->isZero()) return {};
  return utcText(*t);
}

template <class Record>
std::optional<Record> readNativeDiagnosticEvidence(const platform::Fd& dir, std::string_view name) {
  // A missing file, a wrong type, an excessive size, a failed read and broken JSON all end in
  // nullopt, so one bad record does not stop the rest of the summary.
  auto st = platform::statAt(dir, name);
  if (!st || !st->isRegular() || st->size > static_cast<int64_t>(kDiagnosticEvidenceMaxBytes))
    return std::nullopt;
  // Non-blocking, in case the name has come to mean a pipe since its status was read.
  auto file = platform::openBeneath(dir, name, platform::kReadOnly | platform::kNonBlock);
  if (!file) return std::nullopt;
  // One byte over the cap shows a file that grew since its status was read.
  auto bytes = platform::readUpTo(*file, kDiagnosticEvidenceMaxBytes + 1);
  if (!bytes || bytes->size() > kDiagnosticEvidenceMaxBytes) return std::nullopt;
  auto record = base::json::decode<Record>(*bytes, {.mode = base::json::Mode::lenient});
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The template's body is visible only in this source, so other sources can link to just the record
// types instantiated here; a new type needs its own line.
template std::optional<installCheckEvidence> readNativeDiagnosticEvidence(const platform::Fd&,
                                                                          std::string_view);
template std::optional<installFailureEvidence> readNativeDiagnosticEvidence(const platform::Fd&,
                                                                            std::string_view);
template std::optional<gameExitRecord213> readNativeDiagnosticEvidence(const platform::Fd&,
                                                                       std::string_view);

// Opens the folder once and reads all three records through that handle, so they come from the
// same folder even if its path is renamed meanwhile. A missing or unusable check or failure record
// is left out without a word, while the game record has its own "none yet" line.
void writeNativeDiagnosticHistory(std::string& out, std::string_view userDir) {
  std::optional<platform::Fd> dir;
  if (!userDir.empty() && !securePath210(userDir)) {
    auto opened = platform::openPath(platform::cleanPath(userDir),
                                     platform::kDirectory | platform::kReadOnly);
    if (opened) dir = std::move(*opened);
  }
  if (!dir) return appendLine(out, "本機記錄 尚無可用記錄");

  if (auto check =
          readNativeDiagnosticEvidence<installCheckEvidence>(*dir, kInstallCheckFileName)) {
    if (std::string time = diagnosticUTCTime(check->Time); !time.empty())
      appendLine(
          out, fmt::format("最近安裝檢查 {} · {}", check->Ready ? "已校驗" : "待校驗或修復", time));
  }
  if (auto failure =
          readNativeDiagnosticEvidence<installFailureEvidence>(*dir, kInstallFailureFileName)) {
    if (std::string time = diagnosticUTCTime(failure->Time); !time.empty())
      appendLine(out,
                 fmt::format("最近安裝失敗 {} · {} · {}", phaseLabel(failure->LastProgressPhase),
                             causeLabel(failure->Cause), time));
  }
  auto game = readNativeDiagnosticEvidence<gameExitRecord213>(*dir, kGameExitRecordName);
  std::string time = game ? diagnosticUTCTime(game->Time) : std::string();
  if (time.empty()) return appendLine(out, "最近遊戲記錄 尚無退出記錄");
  // Pending is tested before Failed, since a record written at the start holds no outcome yet.
  std::string line = fmt::format(
      "最近遊戲記錄 {} · {}",
      game->Pending ? "只有啟動記錄" : (game->Failed ? "啟動失敗或異常結束" : "正常結束"), time);
  if (!game->Pending) {
    if (auto code = recordedExitCode(game->ExitCode))
      line += fmt::format(" · 退出碼 0x{:08X}", *code);
  }
  appendLine(out, line);
}

// ---- the launcher's part -----------------------------------------------------

void launcher::advanceNativeLaunch(nativeLaunchStage stage) {
  if (!nativeMode) return;
  // Changes the stage alone, under the lock that nativeDiagnosticSummary takes to copy the whole
  // diagnostic; its start and finish times are left as they are.
  std::lock_guard lock(mu);
  launchDiagnostic.stage = stage;
}

std::string launcher::nativeDiagnosticSummary(const base::Clock& clock) const {
  ::duskgate::releaseView view;
  nativeLaunchDiagnostic launch;
  {
    // Held just for the two copies, so a launch that moves to its next stage does not wait for the
    // file reads below.
    std::lock_guard lock(mu);
    view = releaseView;
    launch = launchDiagnostic;
  }
  std::string out;
  appendLine(out, "KorrinVeyrholm GO 登入診斷");
  appendLine(out, "診斷時間（UTC） " + utcText(base::Time::fromSystem(clock.wallNow())));
  // An unknown or zero sequence leaves the line out instead of showing a placeholder.
  if (auto sequence = currentLauncherSequence210(); sequence && *sequence != 0)
    appendLine(out, fmt::format("登入引擎版本 {}", *sequence));
  appendLine(out,
             "客戶端版本 " +
                 (showableVersion(view.Version) ? view.Version : std::string("尚未取得簽名版本")));
  appendLine(out, view.Ready ? "客戶端狀態 已校驗" : "客戶端狀態 尚未校驗完成");
  appendLine(out, realmStateText(view.RealmState));
  // Without a start time the stage and result describe no launch, so neither is shown.
  if (!launch.started.isZero()) {
    appendLine(out, fmt::format("最近啟動 {} · {} · {}", label(launch.stage), launchResult(launch),
                                utcText(launch.started)));
  } else {
    appendLine(out, "本次啟動 尚無啟動記錄");
  }
  writeNativeDiagnosticHistory(out, cfg.UserDir);
  // appendLine ends each line with CR LF; the last pair is removed so that the text does not end
  // in an empty line.
  if (out.ends_with(kLineEnd)) out.resize(out.size() - kLineEnd.size());
  return out;
}

}  // namespace duskgate
