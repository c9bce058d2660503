// The launch-stage record and the diagnostic summary, with the record files
// written by hand into a real user data folder.
#include "duskgate179/session/launch_stages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "duskgate179/startup/build_settings.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// These names must match the ones the summary looks for in the user data folder. The tests pass
// them to record(), which adds the "user/" prefix.
const std::string kCheck = "launcher-install-check214.json";
const std::string kFailure = "launcher-install-failure.json";
const std::string kGame = "launcher-last-game-exit.json";

// Splits at CR LF only, so a bare line feed stays inside its line, where an exact comparison will
// catch it. "a\r\nb" gives two elements, "a\r\n" gives "a" and an empty string, and empty text
// gives a single empty string.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    out.push_back(text.substr(at, end - at));
  out.push_back(text.substr(at));
  return out;
}

// The result is dereferenced without a check, so pass only literals known to parse.
base::Time at(const char* text) { return *base::parseRFC3339(text); }

TEST(LaunchStages, LabelsOfEveryStage) {
  // Value 8 lies past the last stage with a label of its own and must fall back to the text of
  // stage 0.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "尚無啟動記錄"},         {1, "伺服器與版本檢查"}, {2, "客戶端檔案校驗"},
      {3, "Windows 執行元件檢查"}, {4, "建立遊戲資料目錄"}, {5, "帳號驗證"},
      {6, "遊戲連線初始化"},       {7, "啟動遊戲進程"},     {8, "尚無啟動記錄"},
  };
  for (const auto& [stage, text] : cases)
    EXPECT_EQ(label(static_cast<nativeLaunchStage>(stage)), text) << stage;
}

TEST(LaunchStages, AdvancedOnlyInNativeMode) {
  launcher l;
  // Outside native mode the call must leave the stage untouched, so the same call is made once
  // before and once after the switch.
  l.advanceNativeLaunch(nativeLaunchStage::account);
  EXPECT_EQ(l.launchDiagnostic.stage, nativeLaunchStage::none);
  l.nativeMode = true;
  l.advanceNativeLaunch(nativeLaunchStage::account);
  EXPECT_EQ(l.launchDiagnostic.stage, nativeLaunchStage::account);
}

TEST(DiagnosticTime, RewrittenInUTCWithWholeSeconds) {
  // An offset is subtracted to reach UTC: 18:00 at +08:00 and 02:30 at -07:30 are both 10:00Z.
  // Fractions are cut off, not rounded, so .999999999 stays in the same second. An empty result
  // means there is no usable time; that covers the zero time, also when written as 08:00 at
  // +08:00, and dates that do not exist, such as 30 February.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01T18:00:00+08:00", "2026-03-01T10:00:00Z"},
      {"2026-03-01T02:30:00-07:30", "2026-03-01T10:00:00Z"},
      {"2026-03-01T10:00:00.999999999Z", "2026-03-01T10:00:00Z"},
      {"2026-03-01t10:00:00z", "2026-03-01T10:00:00Z"},
      {"0001-01-01T00:00:00Z", ""},
      {"0001-01-01T08:00:00+08:00", ""},
      {"2026-03-01 10:00:00Z", ""},
      {"2026-02-30T10:00:00Z", ""},
      {"yesterday", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(diagnosticUTCTime(in), want) << in;
}

// A launcher in native mode whose user data folder holds what a test writes.
class DiagnosticSummary : public ::testing::Test {
 protected:
  // The starting state is a verified client and an open realm, with a user folder that exists but
  // holds no records. Tests change only the part they are about.
  DiagnosticSummary() {
    l.nativeMode = true;
    l.cfg.UserDir = dir.join("user");
    dir.makeDir("user");
    l.releaseView.Version = "1.2.3";
    l.releaseView.Ready = true;
    l.releaseView.RealmState = "online";
  }

  std::vector<std::string> lines() const { return linesOf(l.nativeDiagnosticSummary(clock)); }
  // The lines after the fixed head (title, time, engine version, client
  // version and state, realm, launch).
  std::vector<std::string> history() const {
    // Skipping seven lines relies on the engine version line being present. With a sequence that
    // hides it the head has six lines, and the first history line would be lost here.
    std::vector<std::string> all = lines();
    return {all.begin() + 7, all.end()};
  }
  // Several tests write the same name once per case and rely on the newer body replacing the older
  // one.
  void record(const std::string& name, const std::string& body) const {
    dir.writeFile("user/" + name, body);
  }

  testsupport::TempDir dir;
  // Only the sequence differs from the compiled settings. Fixing it at 251 keeps the engine
  // version line in the head, which history() and the tests that index lines() count on.
  ScopedBuildSettings settings{[] {
    BuildSettings s = BuildSettings::compiled();
    s.launcherSequence = "251";
    return s;
  }()};
  base::FakeClock clock;
  // Declared last, so the launcher is constructed after the settings override is in place and
  // destroyed before the override and the folder go away.
  launcher l;
};

TEST_F(DiagnosticSummary, LinesInOrderWithoutTrailingLineEnd) {
  const std::string text = l.nativeDiagnosticSummary(clock);
  EXPECT_FALSE(text.ends_with("\r\n"));
  // The clock is a fake one, so the time line can be compared exactly. With no record files the
  // install check and install failure lines are left out, while the game line stays with a
  // placeholder, which makes eight lines in all.
  EXPECT_THAT(lines(),
              ElementsAre("KorrinVeyrholm GO 登入診斷", "診斷時間（UTC） 2026-01-01T00:00:00Z",
                          "登入引擎版本 251", "客戶端版本 1.2.3", "客戶端狀態 已校驗",
                          "伺服器狀態 登入與入場已開放", "本次啟動 尚無啟動記錄",
                          "最近遊戲記錄 尚無退出記錄"));
  // Every line but the last ends with CR LF, and no bare line feed is used.
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
}

// A sequence that is zero, negative, empty or not purely digits removes the whole line instead of
// showing a placeholder.
TEST_F(DiagnosticSummary, EngineVersionOnlyForAPositiveSequence) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"251", true}, {"1", true}, {"0", false}, {"", false}, {"25a", false}, {"-3", false}};
  for (const auto& [sequence, shown] : cases) {
    BuildSettings s = BuildSettings::compiled();
    s.launcherSequence = sequence;
    // Overrides the fixture's 251 until the end of this iteration, so it must stay alive while the
    // summary is built.
    ScopedBuildSettings scoped(s);
    const std::string text = l.nativeDiagnosticSummary(clock);
    if (shown)
      EXPECT_THAT(text, HasSubstr("\r\n登入引擎版本 " + sequence + "\r\n")) << sequence;
    else
      EXPECT_THAT(text, Not(HasSubstr("登入引擎版本"))) << sequence;
  }
}

TEST_F(DiagnosticSummary, ClientVersionReadyAndRealmState) {
  // The three inputs are judged independently: a refused version does not change the client state
  // line. A version is shown up to 64 characters, and a space, a non-ASCII character or a 65th
  // character replaces it with the placeholder. Realm states are case-sensitive, so "Online"
  // counts as unknown.
  struct Case {
    std::string version;
    bool ready;
    std::string realm;
    std::vector<std::string> want;  // lines 4 to 6
  } cases[] = {
      {std::string(64, 'v'),
       true,
       "online",
       {"客戶端版本 " + std::string(64, 'v'), "客戶端狀態 已校驗", "伺服器狀態 登入與入場已開放"}},
      {"A-z_0.9",
       false,
       "maintenance",
       {"客戶端版本 A-z_0.9", "客戶端狀態 尚未校驗完成", "伺服器狀態 暫停登入或入場"}},
      {std::string(65, 'v'),
       true,
       "unreachable",
       {"客戶端版本 尚未取得簽名版本", "客戶端狀態 已校驗", "伺服器狀態 無法連線"}},
      {"1.2 3",
       true,
       "checking",
       {"客戶端版本 尚未取得簽名版本", "客戶端狀態 已校驗", "伺服器狀態 尚待確認"}},
      {"", true, "", {"客戶端版本 尚未取得簽名版本", "客戶端狀態 已校驗", "伺服器狀態 尚待確認"}},
      {"版本1",
       true,
       "Online",
       {"客戶端版本 尚未取得簽名版本", "客戶端狀態 已校驗", "伺服器狀態 尚待確認"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    {
      // The inner block releases the lock before lines() builds the summary. If it were still held
      // and the summary locked the same mutex, the thread would wait for itself.
      std::lock_guard lock(l.mu);
      l.releaseView.Version = c.version;
      l.releaseView.Ready = c.ready;
      l.releaseView.RealmState = c.realm;
    }
    std::vector<std::string> all = lines();
    // Indexes 3, 4 and 5 are the version, client state and realm lines; the end iterator is
    // exclusive.
    EXPECT_EQ(std::vector<std::string>(all.begin() + 3, all.begin() + 6), c.want);
  }
}

TEST_F(DiagnosticSummary, LastLaunchLine) {
  // Carries both an offset and half a second, so the expected 10:00:00Z shows that the start time
  // is converted and cut like the times in the records.
  const base::Time started = at("2026-03-01T18:00:00.5+08:00");
  // An unfinished launch reads as in progress; once finished, the success flag picks the outcome.
  // The last case has no stage but does have a start time, and still gets the wording for a
  // recorded launch, so the stage does not decide that.
  struct Case {
    nativeLaunchStage stage;
    bool finished, succeeded;
    std::string want;
  } cases[] = {
      {nativeLaunchStage::account, false, false,
       "最近啟動 帳號驗證 · 進行中 · 2026-03-01T10:00:00Z"},
      {nativeLaunchStage::gameProcess, true, true,
       "最近啟動 啟動遊戲進程 · 遊戲進程已啟動 · 2026-03-01T10:00:00Z"},
      {nativeLaunchStage::clientFiles, true, false,
       "最近啟動 客戶端檔案校驗 · 失敗 · 2026-03-01T10:00:00Z"},
      {nativeLaunchStage::none, true, false, "最近啟動 尚無啟動記錄 · 失敗 · 2026-03-01T10:00:00Z"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(l.mu);
      // A zero finish time is what marks a launch as still running.
      l.launchDiagnostic = {c.stage, started,
                            c.finished ? at("2026-03-01T10:00:05Z") : base::Time::zero(),
                            c.succeeded};
    }
    EXPECT_EQ(lines()[6], c.want);
  }
}

TEST_F(DiagnosticSummary, UnusableUserDataFolder) {
  ASSERT_EQ(::symlink(dir.join("user").c_str(), dir.join("link").c_str()), 0);
  // A good game record sits in the real folder, so following the link would show a game line and
  // fail the test.
  record(kGame, R"({"Time":"2026-03-01T10:00:00Z","ExitCode":"0x00000000"})");
  // In order: empty, relative, missing, a symbolic link to the good folder, and a regular file.
  // Each one must reduce the history to a single line, with no game placeholder after it.
  for (const std::string& userDir : {std::string(), std::string("user"), dir.join("missing"),
                                     dir.join("link"), dir.join("user/" + kGame)}) {
    SCOPED_TRACE(userDir);
    l.cfg.UserDir = userDir;
    EXPECT_THAT(history(), ElementsAre("本機記錄 尚無可用記錄"));
  }
}

TEST_F(DiagnosticSummary, InstallRecordLines) {
  // Member names match without regard to case, as "time" and "cause" in the last case show, but a
  // missing time drops the line. An unknown cause such as "gremlins" gets the same text as one
  // that was not recorded.
  struct Case {
    std::string check, failure;
    std::vector<std::string> want;  // before the game record line
  } cases[] = {
      {R"({"Time":"2026-03-01T18:00:00+08:00","Ready":true,"Reason":"ready"})",
       R"({"Time":"2026-03-01T09:00:00Z","LastProgressPhase":"delta-verify","Cause":"disk-space"})",
       {"最近安裝檢查 已校驗 · 2026-03-01T10:00:00Z",
        "最近安裝失敗 檔案校驗 · 磁碟空間不足 · 2026-03-01T09:00:00Z"}},
      {R"({"Time":"2026-03-01T10:00:00Z","Ready":false})",
       R"({"Time":"2026-03-01T09:00:00Z","LastProgressPhase":"","Cause":"gremlins"})",
       {"最近安裝檢查 待校驗或修復 · 2026-03-01T10:00:00Z",
        "最近安裝失敗 階段未記錄 · 原因未記錄 · 2026-03-01T09:00:00Z"}},
      // A time that does not parse, or the zero time, drops the line.
      {R"({"Time":"soon","Ready":true})",
       R"({"Time":"0001-01-01T00:00:00Z","LastProgressPhase":"download","Cause":"download"})",
       {}},
      {R"({"Ready":true})",
       R"({"time":"2026-03-01T09:00:00Z","cause":"other"})",
       {"最近安裝失敗 階段未記錄 · 其他安裝錯誤 · 2026-03-01T09:00:00Z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    record(kCheck, c.check);
    record(kFailure, c.failure);
    std::vector<std::string> want = c.want;
    // No game record is written in this test, so its placeholder closes the list in every case,
    // even when both install lines are dropped.
    want.push_back("最近遊戲記錄 尚無退出記錄");
    EXPECT_EQ(history(), want);
  }
}

TEST_F(DiagnosticSummary, PhaseAndCauseLabels) {
  const std::vector<std::pair<std::string, std::string>> phases = {
      {"prepare", "檢查磁碟空間與快取"},
      {"download", "下載分塊"},
      {"verify", "檔案校驗"},
      {"recheck", "檔案校驗"},
      {"cache-verify", "檔案校驗"},
      {"delta-verify", "檔案校驗"},
      {"local-verify", "檔案校驗"},
      {"delta-reuse", "重用已校驗檔案"},
      {"local-reuse", "重用已校驗檔案"},
      {"delta-assemble", "寫入更新檔案"},
      {"Download", "階段未記錄"}};
  // Unlike member names, the values are case-sensitive: "download" has a label in both tables,
  // while the phase "Download" above has none.
  const std::vector<std::pair<std::string, std::string>> causes = {
      {"download", "下載失敗"},
      {"disk-space", "磁碟空間不足"},
      {"permission", "目錄權限不足"},
      {"file-in-use", "遊戲檔案被占用"},
      {"unexpected-content", "目錄含清單外檔案"},
      {"other", "其他安裝錯誤"},
      {"", "原因未記錄"}};
  // Walks both tables in one pass. There are 11 phases and 7 causes, so from index 7 on the last
  // cause, the empty one, is repeated while the remaining phases are checked.
  for (size_t i = 0; i < std::max(phases.size(), causes.size()); ++i) {
    const auto& [phase, phaseText] = phases[std::min(i, phases.size() - 1)];
    const auto& [cause, causeText] = causes[std::min(i, causes.size() - 1)];
    record(kFailure, R"({"Time":"2026-03-01T09:00:00Z","LastProgressPhase":")" + phase +
                         R"(","Cause":")" + cause + R"("})");
    // No check record exists here, so the failure line comes first.
    EXPECT_EQ(history()[0],
              "最近安裝失敗 " + phaseText + " · " + causeText + " · 2026-03-01T09:00:00Z")
        << phase << " " << cause;
  }
}

TEST_F(DiagnosticSummary, GameRecordLine) {
  const std::string t = R"("Time":"2026-03-01T18:00:00+08:00")";
  // Pending wins over an exit code that is present. The code is shown only as a lower-case "0x"
  // with exactly eight hex digits, which are then upper-cased; any other form drops the code but
  // keeps the line. A missing Failed counts as a normal end. A member of the wrong type, such as
  // text in Seconds, makes the whole record unusable.
  struct Case {
    std::string body, want;
  } cases[] = {
      {"{" + t + R"(,"ExitCode":"","Pending":true,"UptimeMS":5})",
       "最近遊戲記錄 只有啟動記錄 · 2026-03-01T10:00:00Z"},
      {"{" + t + R"(,"ExitCode":"0x00000001","Pending":true})",
       "最近遊戲記錄 只有啟動記錄 · 2026-03-01T10:00:00Z"},
      {"{" + t + R"(,"ExitCode":"0x00000000","Failed":false})",
       "最近遊戲記錄 正常結束 · 2026-03-01T10:00:00Z · 退出碼 0x00000000"},
      {"{" + t + R"(,"ExitCode":"0xffffffff","Failed":true})",
       "最近遊戲記錄 啟動失敗或異常結束 · 2026-03-01T10:00:00Z · 退出碼 0xFFFFFFFF"},
      {"{" + t + R"(,"ExitCode":"0x0000abCD","Failed":true})",
       "最近遊戲記錄 啟動失敗或異常結束 · 2026-03-01T10:00:00Z · 退出碼 0x0000ABCD"},
      {"{" + t + R"(,"ExitCode":"0x0001","Failed":true})",
       "最近遊戲記錄 啟動失敗或異常結束 · 2026-03-01T10:00:00Z"},
      {"{" + t + R"(,"ExitCode":"0x000000001"})", "最近遊戲記錄 正常結束 · 2026-03-01T10:00:00Z"},
      {"{" + t + R"(,"ExitCode":"0X00000001"})", "最近遊戲記錄 正常結束 · 2026-03-01T10:00:00Z"},
      {"{" + t + R"(,"ExitCode":"0x0000000g"})", "最近遊戲記錄 正常結束 · 2026-03-01T10:00:00Z"},
      {R"({"Time":"","ExitCode":"0x00000000"})", "最近遊戲記錄 尚無退出記錄"},
      {"{" + t + R"(,"Seconds":"long"})", "最近遊戲記錄 尚無退出記錄"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    record(kGame, c.body);
    EXPECT_THAT(history(), ElementsAre(c.want));
  }
}

// The bounds of reading: size, kind of entry, exactly one JSON value.
TEST_F(DiagnosticSummary, RecordFilesReadWithinBounds) {
  // The unknown member Extra must not prevent reading.
  const std::string body = R"({"Time":"2026-03-01T10:00:00Z","Ready":true,"Extra":{"a":[1]}})";
  const std::string shown = "最近安裝檢查 已校驗 · 2026-03-01T10:00:00Z";
  // The padding is trailing spaces, which JSON permits, so the 16384 and 16385 byte cases differ
  // in nothing but size. The link case points at a record that would be accepted as a plain file.
  struct Case {
    std::string name;
    std::function<void()> make;
    bool read;
  } cases[] = {
      {"plain", [&] { record(kCheck, body); }, true},
      {"16384 bytes", [&] { record(kCheck, body + std::string(16384 - body.size(), ' ')); }, true},
      {"16385 bytes", [&] { record(kCheck, body + std::string(16385 - body.size(), ' ')); }, false},
      {"a second value", [&] { record(kCheck, body + "\n{}"); }, false},
      {"not JSON", [&] { record(kCheck, body.substr(0, 20)); }, false},
      {"a link to a good record",
       [&] {
         record("elsewhere.json", body);
         ASSERT_EQ(
             ::symlink(dir.join("user/elsewhere.json").c_str(), dir.join("user/" + kCheck).c_str()),
             0);
       },
       false},
      {"a folder", [&] { dir.makeDir("user/" + kCheck); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases leave files or a link under this name. remove_all deletes a link itself, not
    // its target, and does not fail when nothing is there.
    std::filesystem::remove_all(dir.join("user/" + kCheck));
    c.make();
    const std::vector<std::string> h = history();
    // A refused record leaves no check line, so the first entry is then some other line. The test
    // for emptiness guards the index.
    EXPECT_EQ(!h.empty() && h[0] == shown, c.read) << testing::PrintToString(h);
  }
}

}  // namespace
}  // namespace duskgate
