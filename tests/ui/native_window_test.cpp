// The main window's logic on the recording backend, over a real launcher in
// chosen page states: the controls it makes, what each page state shows and
// enables, the launcher call behind each click, the sign-in worker's reply,
// the close rules, the start failures and the one window per process.
#include "ui/native_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "duskgate179/session/realm_api.h"
#include "ui/native_window_fixture.h"
#include "ui/theme.h"

namespace ui {
namespace {

using duskgate::releaseWorkMode;
using testing::tick;
using testing::WindowHarness;

// ---- the controls --------------------------------------------------------------

struct Row {
  ControlClass kind;
  int id;
  std::string text;
  // Position and size are in layout units at scale 1; the test puts each through px with the
  // window's scale before it compares.
  double x, y, w, h;
  // The size is scaled with px like the rectangle, whereas the weight is compared as it stands.
  int fontSize;  // 0: no font
  int weight;
  unsigned style;  // besides owner-draw, which every static and button has
};

// One-letter names for the three common kinds keep each table row short; the single combo box is
// spelled out in its row.
constexpr ControlClass S = ControlClass::Static;
constexpr ControlClass E = ControlClass::Edit;
constexpr ControlClass B = ControlClass::Button;

// The expected controls in creation order. Several rows share id 0, so a row is matched by its
// position and not by its id; a control added or moved in the window needs the same change here.
// The table is built on the first call and shared from then on.
const std::vector<Row>& mainRows() {
  static const std::vector<Row> rows = {
      {S, 0, "VH-QJ", 28, 20, 540, 53, 42, 700, 0},
      {S, 1019, "V e y r h o l m  ·  Q J 測 試 區  ·  遊 戲 登 入 器", 30, 84, 580, 25, 15, 400, 0},
      {S, 1014, "正在檢查版本…", 730, 51, 338, 25, 12, 400, 0},
      {S, 1015, "準備中", 730, 83, 338, 25, 15, 400, 0},
      {S, 0, "客戶端更新", 52, 157, 570, 30, 17, 600, 0},
      {S, 0, "帳號登入", 724, 157, 318, 30, 17, 600, 0},
      {S, 0, "遊戲安裝目錄", 48, 207, 560, 22, 12, 400, 0},
      {E, 1012, "", 56, 243, 462, 26, 15, 400, kReadOnly | kAutoHScroll | kTabStop},
      {B, 1020, "瀏覽…", 536, 234, 110, 44, 15, 400, kTabStop},
      {S, 0, "下載線路", 48, 299, 560, 22, 12, 400, 0},
      {ControlClass::ComboBox, 1006, "", 48, 327, 598, 200, 15, 400,
       kDropDownList | kVScroll | kTabStop},
      {S, 1016, "", 48, 378, 598, 7, 0, 0, 0},
      {S, 1017, "正在取得客戶端狀態…", 48, 397, 598, 39, 12, 400, 0},
      {B, 1003, "暫停下載", 48, 447, 190, 40, 15, 400, kTabStop},
      {B, 1004, "修復 / 校驗", 252, 447, 190, 40, 15, 400, kTabStop},
      {B, 1005, "檢查更新", 456, 447, 190, 40, 15, 400, kTabStop},
      {S, 0, "公告", 52, 513, 560, 26, 17, 600, 0},
      {E, 1013, "正在取得公告…", 56, 553, 580, 52, 12, 400,
       kMultiLine | kReadOnly | kAutoVScroll | kVScroll},
      {S, 0, "帳號", 720, 207, 326, 22, 12, 400, 0},
      {E, 1009, "player01", 730, 243, 302, 26, 15, 400, kAutoHScroll | kTabStop},
      {S, 0, "密碼", 720, 299, 326, 22, 12, 400, 0},
      {E, 1010, "", 730, 335, 302, 26, 15, 400, kPassword | kAutoHScroll | kTabStop},
      {B, 1022, "清除帳號記錄", 720, 386, 158, 36, 12, 400, kTabStop},
      {B, 1001, "登入並啟動", 720, 490, 326, 54, 21, 700, kTabStop},
      {S, 1018, "登入結果將在此顯示。", 720, 560, 326, 54, 12, 400, 0},
      {S, 0, "下載完成後自動校驗遊戲檔案", 28, 660, 540, 24, 12, 400, 0},
      {B, 1002, "註冊帳號", 782, 651, 128, 34, 15, 400, kTabStop},
      {B, 1007, "官方網站", 924, 651, 146, 34, 15, 400, kTabStop},
  };
  return rows;
}

// Builds the real window at two scales and holds each recorded control against the row at the same
// index, then checks what is set after creation: the list width, text limits, timer and focus.
TEST(NativeWindowControls, AreCreatedInOrderWithIdsTextsStylesFontsAndScaledRects) {
  for (double scale : {1.0, 1.5}) {
    SCOPED_TRACE(scale);
    WindowHarness h;
    // Set before the run, because the account box is expected to be created with this text already
    // in it, as the 1009 row says.
    h.l().recentAccount = "player01";
    // 144 dpi on a screen with room for the whole window at 1.5.
    if (scale == 1.5) h.backend().setScreen(144, Rect{0, 0, 2560, 1400});
    h.run([&](nativeGUI& gui, RecordingWindow& w) {
      // Plain equality is enough here: 1.0 and 1.5 are both exact as doubles.
      EXPECT_EQ(gui.scale, scale);
      EXPECT_EQ(w.spec().title, "QJ 測試區 · 遊戲登入器");
      EXPECT_EQ(w.spec().clientWidth, px(scale, 1100));
      EXPECT_EQ(w.spec().clientHeight, px(scale, 700));
      EXPECT_EQ(w.spec().placement, Placement::CentreInWorkArea);
      EXPECT_TRUE(w.shown());
      const std::vector<ControlRecord> made = w.controls();
      // This has to stop the test on a mismatch, since the loop uses the index of a made control
      // to read the table and would otherwise run past its end.
      ASSERT_EQ(made.size(), mainRows().size());
      for (size_t i = 0; i < made.size(); ++i) {
        const Row& r = mainRows()[i];
        const ControlSpec& c = made[i].spec;
        SCOPED_TRACE(r.text + " " + std::to_string(r.id));
        EXPECT_EQ(c.kind, r.kind);
        EXPECT_EQ(c.id, r.id);
        EXPECT_EQ(c.text, r.text);
        EXPECT_EQ(c.rect, (Rect{px(scale, r.x), px(scale, r.y), px(scale, r.w), px(scale, r.h)}));
        // Owner-draw is added here for statics and buttons instead of in the table; edits and the
        // combo box must not carry it.
        const bool owner = r.kind == S || r.kind == B;
        EXPECT_EQ(c.style, r.style | (owner ? kOwnerDraw : 0u));
        // Control 1016, the progress bar, is the one row with size 0: it has no text to draw and
        // so must be made without a font.
        if (r.fontSize == 0) {
          EXPECT_FALSE(c.font);
        } else {
          // Stops the test when the font is absent, because the next check dereferences it.
          ASSERT_TRUE(c.font);
          EXPECT_EQ(*c.font, (Font{"Microsoft YaHei UI", px(scale, r.fontSize), r.weight}));
        }
      }
      // The opened list is as wide as the closed one, 598 units, so at 1.5 both are 897.
      EXPECT_EQ(w.control(1006)->droppedWidth, px(scale, 598));
      EXPECT_EQ(w.control(1009)->limit, 128);
      EXPECT_EQ(w.control(1010)->limit, 128);
      // This timer drives the refresh. The tests below don't wait for it but bring a refresh on
      // with tick.
      EXPECT_EQ(w.timers().at(kRefreshTimer), std::chrono::milliseconds(400));
      // The cursor starts in the account box even when an account has been filled in.
      EXPECT_EQ(w.focused(), 1009);
    });
  }
}

// Checks the scale calculation by itself, with no window: dpi asks for a size, the work area
// limits it and a floor ends the shrinking.
TEST(NativeWindowScale, FollowsTheDpiWithinTheWorkArea) {
  struct Case {
    // An empty optional stands for a dpi or a work area that could not be found out.
    std::optional<int> dpi;
    std::optional<Rect> work;
    double scale;
  };
  // The expected values fit the least of dpi / 96, (width - 48) / 1100 and (height - 64) / 700.
  // For 144 dpi on 1920 x 1040 these are 1.5, 1.70 and 976 / 700 = 1.39, so the height decides.
  // With no work area and 192 dpi they are 2, 1232 / 1100 = 1.12 and 1.19, so the width does.
  const std::vector<Case> cases = {
      {144, Rect{0, 0, 2560, 1400}, 1.5},
      {144, Rect{0, 0, 1920, 1040}, 976.0 / 700},
      {96, Rect{0, 0, 1280, 720}, 656.0 / 700},
      {300, Rect{0, 0, 4000, 3000}, 1},    // outside 96..288: no dpi scaling
      {72, Rect{0, 0, 4000, 3000}, 1},     //
      {std::nullopt, std::nullopt, 1},     // 1280 x 900 assumed
      {192, std::nullopt, 1232.0 / 1100},  // the assumed area limits
      {96, Rect{0, 0, 400, 300}, 0.4},     // never below 0.4
      {288, Rect{0, 0, 8000, 8000}, 3},    //
  };
  for (const Case& c : cases) {
    // A missing dpi is shown as -1 in the failure trace.
    SCOPED_TRACE(c.dpi.value_or(-1));
    // Compares with a small tolerance, as quotients such as 976 / 700 have no exact double.
    EXPECT_DOUBLE_EQ(nativeScale(c.dpi, c.work), c.scale);
  }
}

// ---- page states ---------------------------------------------------------------

struct PageCase {
  std::string name;
  // Applied to the launcher before the window exists, so the page is checked as its first refresh
  // leaves it.
  std::function<void(duskgate::launcher&)> set;
  std::string status;    // 1015
  std::string progress;  // 1017
  ButtonState pause;     // 1003
  ButtonState login;     // 1001
  // Enabled: routes, browse, repair, check, register, credentials, clear
  // account, web site.
  std::vector<bool> enabled;
  // Percentage the bar is drawn at, read back through themeProgress208.
  int bar;
};

// Each case gets a launcher of its own, changes a few fields and then checks the whole page. The
// cases are best read in pairs that differ in one or two fields, since that shows which field
// decides which control.
TEST(NativeWindowPage, StatesDecideTextsBarAndEnabling) {
  using L = duskgate::launcher;
  const std::vector<PageCase> cases = {
      {"unconfirmed",
       [](L& l) {
         // An unconfirmed folder turns 1003 into the confirm button, which is enabled even though
         // PreDownload is not set. Repair and check stay disabled until the folder is confirmed.
         l.installConfirmed = false;
         l.releaseView.Message = "請確認安裝目錄。";
       },
       "等待確認安裝目錄",
       "請確認安裝目錄。",
       {"確認安裝", true},
       {"請先確認安裝目錄", false},
       {true, true, false, false, true, true, true, true},
       0},
      {"busy with progress",
       [](L& l) {
         // With a known percentage and a progress text the line is built from both, and Message is
         // not shown. While work is busy the route list, repair and check are disabled, but
         // browsing is still allowed.
         l.releaseView.Busy = true;
         l.releaseView.PreDownload = true;
         l.releaseView.ProgressKnown = true;
         l.releaseView.ProgressPercent = 42;
         l.releaseView.Progress = "10 / 24 MiB";
         l.releaseView.Message = "正在下載";
       },
       "正在處理客戶端…",
       "42% · 10 / 24 MiB",
       {"暫停下載", true},
       {"等待客戶端更新", false},
       {false, true, false, false, true, true, true, true},
       42},
      {"busy, percentage out of range",
       [](L& l) {
         // There is no Progress text here, so the line falls back to Message, and the bar is held
         // to its upper end: 250 becomes 100.
         l.releaseView.Busy = true;
         l.releaseView.ProgressKnown = true;
         l.releaseView.ProgressPercent = 250;
         l.releaseView.Message = "正在校驗";
       },
       "正在處理客戶端…",
       "正在校驗",
       {"暫停下載", true},
       {"等待客戶端更新", false},
       {false, true, false, false, true, true, true, true},
       100},
      {"ready and open",
       [](L& l) {
         // Sign-in opens when Ready, Login and Admission are all set. The progress line shows the
         // bare text "done" without the 30 percent, since no work is busy.
         l.releaseView.Ready = l.releaseView.Login = l.releaseView.Admission = true;
         l.releaseView.PreDownload = true;
         l.releaseView.ProgressKnown = true;
         l.releaseView.ProgressPercent = 30;  // ready and idle shows a full bar
         l.releaseView.Progress = "done";
       },
       "客戶端校驗成功",
       "done",
       {"已就緒", false},
       {"登入並啟動", true},
       {true, true, true, true, true, true, true, true},
       100},
      {"ready, login closed",
       [](L& l) {
         // The same as the case before but without Admission and PreDownload: the missing
         // Admission closes sign-in, and the missing PreDownload disables repair.
         l.releaseView.Ready = l.releaseView.Login = true;
         l.releaseView.Message = std::string(duskgate::kReadyWaitingMessage);
       },
       "客戶端校驗成功",
       std::string(duskgate::kReadyWaitingMessage),
       {"已就緒", false},
       {"尚未開放登入", false},
       {true, true, false, true, true, true, true, true},
       100},
      {"stopped without downloads",
       [](L& l) { l.releaseView.Message = "暫時無法連線至遊戲伺服器，將自動重試。"; },
       "等待更新",
       "暫時無法連線至遊戲伺服器，將自動重試。",
       {"繼續下載", false},
       {"請先完成客戶端校驗", false},
       {true, true, false, true, true, true, true, true},
       0},
      {"stopped, downloads open",
       [](L& l) { l.releaseView.PreDownload = true; },
       "等待更新",
       "正在取得客戶端狀態…",
       {"繼續下載", true},
       {"請先完成客戶端校驗", false},
       {true, true, true, true, true, true, true, true},
       0},
      {"game running",
       [](L& l) {
         // A running game overrides a page that is otherwise ready for sign-in: just the web site
         // button stays enabled.
         l.running = true;
         l.releaseView.Ready = l.releaseView.Login = l.releaseView.Admission = true;
         l.releaseView.PreDownload = true;
       },
       "遊戲執行中",
       "正在取得客戶端狀態…",
       {"已就緒", false},
       {"遊戲執行中", false},
       {false, false, false, false, false, false, false, true},
       100},
      {"no account, one route, no web site",
       [](L& l) {
         // Takes away what three controls depend on: with no mirrors the route list has nothing to
         // choose between, with no account there is nothing to clear, and with no address there is
         // nothing to open.
         l.recentAccount.clear();
         l.cfg.Mirrors = {};
         l.cfg.Website.clear();
       },
       "等待更新",
       "正在取得客戶端狀態…",
       {"繼續下載", false},
       {"請先完成客戶端校驗", false},
       {false, true, false, true, true, true, false, false},
       0},
  };
  // Same order as the enabled vector of PageCase; the two are paired by index, so they have to be
  // changed together.
  const int ids[] = {1006, 1020, 1004, 1005, 1002, 1009, 1022, 1007};
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    WindowHarness h;
    // Comes before the case's own change, so that the last case can clear the account again.
    h.l().recentAccount = "player01";
    c.set(h.l());
    h.run([&](nativeGUI&, RecordingWindow& w) {
      EXPECT_EQ(w.text(1015), c.status);
      EXPECT_EQ(w.text(1017), c.progress);
      EXPECT_EQ((ButtonState{w.text(1003), w.enabled(1003)}), c.pause);
      EXPECT_EQ((ButtonState{w.text(1001), w.enabled(1001)}), c.login);
      for (size_t i = 0; i < c.enabled.size(); ++i)
        EXPECT_EQ(w.enabled(ids[i]), c.enabled[i]) << "control " << ids[i];
      // The password box has no entry in the table, because it must follow the account box in
      // every case.
      EXPECT_EQ(w.enabled(1010), w.enabled(1009));
      EXPECT_EQ(themeProgress208(), c.bar);
    });
  }
}

// Changes the launcher's state under its lock and refreshes twice: the first refresh must carry
// the new values to the page, the second must find nothing to redraw.
TEST(NativeWindowPage, VersionNoticeAndRootFollowTheSnapshotAndTheBarRepaintsOnlyOnChange) {
  WindowHarness h;
  h.run([&](nativeGUI&, RecordingWindow& w) {
    EXPECT_EQ(w.text(1014), "正在檢查版本…");
    // The notice box was created with a "fetching" text, so this text shows that a refresh has
    // already run before the test body starts.
    EXPECT_EQ(w.text(1013), "暫無公告。");
    EXPECT_EQ(w.text(1012), h.tmp().join("game"));
    {
      // The inner block gives the lock back before tick, so the refresh does not run while this
      // thread holds mu.
      std::lock_guard lock(h.l().mu);
      h.l().releaseView.Version = "2.0.1";
      h.l().releaseView.Notice = "維護公告\n第二行";
      h.l().releaseView.Busy = true;
      h.l().releaseView.ProgressKnown = true;
      h.l().releaseView.ProgressPercent = 50;
    }
    // Counted from here, because creating and first showing the window may have drawn the bar
    // already.
    const int before = w.control(1016)->redraws;
    tick(w);
    EXPECT_EQ(w.text(1014), "版本  2.0.1");
    EXPECT_EQ(w.text(1013), "維護公告\n第二行");
    EXPECT_EQ(themeProgress208(), 50);
    // One redraw for the change to 50 percent; the second tick finds 50 again and must add none.
    EXPECT_EQ(w.control(1016)->redraws, before + 1);
    tick(w);
    EXPECT_EQ(w.control(1016)->redraws, before + 1);
  });
}

TEST(NativeWindowRoutes, TheListIsRebuiltOnlyWhenItsSignatureChanges) {
  WindowHarness h;
  h.run([&](nativeGUI& gui, RecordingWindow& w) {
    const auto options = h.l().uiSnapshot().DownloadOptions;
    ASSERT_EQ(options.size(), 3u);  // automatic and the two routes
    // An entry is written as id, label and selected flag with 0x1f between them and 0x1e at its
    // end. The ids are "auto", "0" and "1". The separator and "false" are separate literals
    // because a hex escape takes in every hex digit that follows, and f and a are hex digits.
    EXPECT_EQ(gui.optionSignature, "auto\x1f" + options[0].Label + "\x1ftrue\x1e" + "0\x1f" +
                                       options[1].Label + "\x1f" + "false\x1e" + "1\x1f" +
                                       options[2].Label + "\x1f" + "false\x1e");
    const ControlRecord list = *w.control(1006);
    EXPECT_EQ(list.items,
              (std::vector<std::string>{options[0].Label, options[1].Label, options[2].Label}));
    EXPECT_EQ(list.selection, 0);

    // Unchanged signature: the list is left as it is.
    w.selectItem(1006, 2);
    // A rebuild would put the selection back on the launcher's own choice, so a selection that
    // stays at 2 shows that the list was not touched.
    tick(w);
    EXPECT_EQ(w.selectedItem(1006), 2);

    // The player picks route 2: the launcher stores it and the list shows
    // the new selection.
    ASSERT_TRUE(w.choose(1006, 2));
    EXPECT_EQ(w.text(1018), "下載線路已儲存。");
    EXPECT_TRUE(h.l().uiSnapshot().DownloadOptions[2].Selected);
    {
      std::lock_guard lock(h.l().mu);
      // List entry 0 is the automatic choice, so entry 2 stands for the second route.
      EXPECT_EQ(h.l().selectedMirror, testing::kDeadRoute2);
    }
    EXPECT_EQ(w.selectedItem(1006), 2);

    // A change made elsewhere changes the signature: the next refresh
    // rebuilds the list.
    w.selectItem(1006, 0);
    {
      std::lock_guard lock(h.l().mu);
      h.l().selectedMirror = testing::kDeadRoute1;
    }
    tick(w);
    // The list now shows the launcher's choice, entry 1, and no longer the 0 set by hand above.
    EXPECT_EQ(w.selectedItem(1006), 1);

    // A refusal is shown as the launcher gave it.
    {
      std::lock_guard lock(h.l().mu);
      // The launcher refuses a change of route while a game is starting.
      h.l().starting = true;
    }
    // Calls the handler directly, without going through the control. The refusal's wording belongs
    // to the launcher, so the checks just ask for a text that is neither empty nor the success
    // message.
    gui.command(1006, kSelectionChanged);
    EXPECT_NE(w.text(1018), "下載線路已儲存。");
    EXPECT_FALSE(w.text(1018).empty());
    std::lock_guard lock(h.l().mu);
    h.l().starting = false;
  });
}

TEST(NativeWindowRoutes, SignatureMarksEveryFieldAndTheOrder) {
  using O = duskgate::downloadOption;
  const std::string base = routeListSignature({{"a", "A", false}, {"b", "B", true}});
  // The literals are split after each separator: written in one piece, "\x1f" followed by A or by
  // false would be read as a longer hex escape.
  EXPECT_EQ(base,
            "a\x1f"
            "A\x1f"
            "false\x1e"
            "b\x1f"
            "B\x1f"
            "true\x1e");
  EXPECT_EQ(routeListSignature({}), "");
  // The variants differ from the base in a selection flag, a label, the order and the number of
  // entries. Each must give another signature, or the list would not be rebuilt for that change.
  for (const std::vector<O>& other :
       std::vector<std::vector<O>>{{{"a", "A", true}, {"b", "B", true}},
                                   {{"a", "A2", false}, {"b", "B", true}},
                                   {{"b", "B", true}, {"a", "A", false}},
                                   {{"a", "A", false}}}) {
    EXPECT_NE(routeListSignature(other), base);
  }
}

// ---- clicks --------------------------------------------------------------------

duskgate::nativeDownloadState stageOf(duskgate::launcher& l) {
  // Returns a copy made under the lock, so the caller can compare its fields after the lock is
  // gone.
  std::lock_guard lock(l.mu);
  return l.nativeDownload;
}

// Clicks each button once and reads from the launcher which mode was started. Button 1003 appears
// twice, since it resumes or confirms depending on installConfirmed.
TEST(NativeWindowClicks, TheUpdateButtonsStartWorkInTheirModes) {
  struct Case {
    std::string name;
    std::function<void(duskgate::launcher&)> set;
    int button;
    releaseWorkMode mode;
    // Compared just for being empty or not; the check case is the one that expects no stage.
    std::string stage;
  };
  using L = duskgate::launcher;
  const std::vector<Case> cases = {
      {"resume", [](L& l) { l.releaseView.PreDownload = true; }, 1003, releaseWorkMode::update,
       "updating"},
      {"repair", [](L& l) { l.releaseView.PreDownload = true; }, 1004, releaseWorkMode::repair,
       "repairing"},
      {"check", [](L&) {}, 1005, releaseWorkMode::check, ""},
      {"confirm", [](L& l) { l.installConfirmed = false; }, 1003, releaseWorkMode::update,
       "updating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowHarness h;
    c.set(h.l());
    h.run([&](nativeGUI& gui, RecordingWindow& w) {
      // Set by hand as if an earlier pause were still standing, to show that resume, repair and
      // confirm clear it.
      gui.pauseRequested = true;
      ASSERT_TRUE(w.click(c.button));
      const duskgate::nativeDownloadState stage = stageOf(h.l());
      EXPECT_EQ(stage.mode, c.mode);
      EXPECT_EQ(stage.stage.empty(), c.stage.empty());
      // For the confirm case the click itself has to bring this about; in the other cases the
      // folder was confirmed from the start.
      EXPECT_TRUE(h.l().uiSnapshot().InstallConfirmed);
      if (c.name == "confirm") {
        EXPECT_EQ(w.text(1018), "安裝目錄已確認，正在準備下載。");
      } else {
        EXPECT_EQ(w.text(1018), "");  // accepted
      }
      if (c.button != 1005) {
        EXPECT_FALSE(gui.pauseRequested);
      }
    });
  }
}

TEST(NativeWindowClicks, PauseWhileBusyStopsTheWorkAndSaysSoUntilItEnds) {
  std::atomic<int> stops{0};
  WindowHarness h;
  // While work is busy, a click on 1003 means pause.
  h.l().releaseView.Busy = true;
  h.l().stopDownload = [&] { ++stops; };
  h.run([&](nativeGUI& gui, RecordingWindow& w) {
    ASSERT_TRUE(w.click(1003));
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(gui.pauseRequested);
    EXPECT_EQ(w.text(1018), "正在暫停下載，已完成的資料會保留。");
    // The work is still busy at this point, so the button is disabled and shows that the pause is
    // under way; a second click can't ask for it again.
    EXPECT_EQ((ButtonState{w.text(1003), w.enabled(1003)}), (ButtonState{"正在暫停…", false}));
    {
      std::lock_guard lock(h.l().mu);
      h.l().releaseView.Busy = false;
      h.l().stopDownload = nullptr;
    }
    // Stopped part-way: the pause stands and resuming is offered.
    tick(w);
    // PreDownload is not set here, and the page case "stopped without downloads" has this button
    // disabled in that state. The standing pause is what enables it.
    EXPECT_EQ((ButtonState{w.text(1003), w.enabled(1003)}), (ButtonState{"繼續下載", true}));
    {
      std::lock_guard lock(h.l().mu);
      h.l().releaseView.Ready = true;
    }
    tick(w);
    // A refresh that finds the client ready drops the pause, as nothing is left to resume.
    EXPECT_FALSE(gui.pauseRequested);
  });
}

TEST(NativeWindowClicks, TheWebSiteButtonOpensOnlyHttpsLinksWithoutUserInformation) {
  struct Case {
    std::string link;
    int handlerExit;
    bool opened;
    std::string result;
  };
  const std::vector<Case> cases = {
      {testing::kWebsite, 0, true, "登入結果將在此顯示。"},
      {testing::kWebsite, 3, true, "無法開啟連結，請檢查預設瀏覽器設定。"},
      {"http://www.example.test/", 0, false, "此連結未正確設定。"},
      {"https://user@www.example.test/", 0, false, "此連結未正確設定。"},
      {"https:///nohost", 0, false, "此連結未正確設定。"},
      {"ftp://www.example.test/", 0, false, "此連結未正確設定。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " exit " + std::to_string(c.handlerExit));
    WindowHarness h;
    h.l().cfg.Website = c.link;
    h.linkExit = c.handlerExit;
    h.run([&](nativeGUI&, RecordingWindow& w) {
      ASSERT_TRUE(w.click(1007));
      // A handler that fails reports back from its reaper.
      if (c.handlerExit != 0) {
        // The exit code comes in after the click has returned, so the posted report has to be
        // handled before the text is read. With exit code 0 the result line is left alone.
        EXPECT_TRUE(h.backend().waitPosted());
      }
      EXPECT_EQ(w.text(1018), c.result);
    });
    // Compares the whole list of links passed to the handler: a refused link must not get that
    // far, and an accepted one must arrive once and unchanged.
    EXPECT_EQ(h.links(), c.opened ? std::vector<std::string>{c.link} : std::vector<std::string>{});
  }
}

TEST(NativeWindowClicks, AHandlerThatCannotStartIsReported) {
  WindowHarness h;
  NativeSetup setup;
  // The handler fails to start at all, so the error is known within the click and the text can be
  // checked without waiting for a posted report.
  setup.openLink = [](const std::string&) -> base::Result<platform::ChildProcess> {
    return base::newError("no handler");
  };
  h.run(
      [&](nativeGUI&, RecordingWindow& w) {
        ASSERT_TRUE(w.click(1007));
        EXPECT_EQ(w.text(1018), "無法開啟連結，請檢查預設瀏覽器設定。");
      },
      setup);
}

TEST(NativeWindowClicks, BrowseMovesTheRootOrSaysWhyNot) {
  struct Case {
    std::string name;
    FolderAnswer answer;
    // Empty where the launcher words the refusal itself; the test then asks just for a text other
    // than the initial one.
    std::string result;
    bool moved;
  };
  // Declared outside the loop so that the folder exists through all the cases.
  testsupport::TempDir other{"dg-window-other"};
  // Built by a function: g++ 12 at -O3 misreads aggregate strings in this table.
  const auto answer = [](FolderAnswer::Kind kind, std::string path) {
    FolderAnswer a;
    a.kind = kind;
    a.path = std::move(path);
    return a;
  };
  const std::vector<Case> cases = {
      {"chosen", answer(FolderAnswer::Kind::Chosen, other.path()),
       "請檢查安裝目錄，再按下「確認安裝」開始下載。", true},
      {"relative", answer(FolderAnswer::Kind::Chosen, "relative/folder"), "", false},
      {"unreadable", answer(FolderAnswer::Kind::Unreadable, ""),
       "無法讀取所選資料夾，請選擇有效的資料夾。", false},
      {"cancelled", answer(FolderAnswer::Kind::Cancelled, ""), "登入結果將在此顯示。", false},
      {"empty", answer(FolderAnswer::Kind::Chosen, ""), "登入結果將在此顯示。", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowHarness h;
    // The answer is laid ready before the run, because the click opens the dialog and needs its
    // answer at once.
    h.backend().answerFolder(c.answer);
    h.run([&](nativeGUI& gui, RecordingWindow& w) {
      // Set so that the effect of the move shows: a new root drops the standing pause, while a
      // refusal or a cancelled dialog leaves it.
      gui.pauseRequested = true;
      ASSERT_TRUE(w.click(1020));
      const auto requests = h.backend().folderRequests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].owner, &w);
      EXPECT_EQ(requests[0].title, "選擇遊戲安裝位置（將在其下建立「Veyrholm-QJ版」資料夾）");
      EXPECT_EQ(requests[0].initialFolder, h.tmp().join("game"));
      if (c.result.empty()) {
        EXPECT_NE(w.text(1018), "登入結果將在此顯示。");  // the launcher's refusal
      } else {
        EXPECT_EQ(w.text(1018), c.result);
      }
      EXPECT_EQ(gui.pauseRequested, !c.moved);
      // The flag has to come down on every way out of the dialog, or the window would go on
      // ignoring commands.
      EXPECT_FALSE(gui.browsing);
      EXPECT_TRUE(w.enabled(1020));
    });
    // The chosen folder is not used as it is: the game's own subfolder is added, so choosing the
    // folder "other" gives "other/Veyrholm-QJ版". Without a move the root stays as it was.
    EXPECT_EQ(h.l().installRoot, c.moved ? other.join("Veyrholm-QJ版") : h.tmp().join("game"));
  }
}

TEST(NativeWindowClicks, CommandsAreIgnoredWhileTheFolderDialogIsOpen) {
  WindowHarness h;
  h.run([&](nativeGUI& gui, RecordingWindow& w) {
    // Raised by hand to put the window in the state it has while the dialog is up.
    gui.browsing = true;
    gui.command(1005, kClicked);
    gui.command(1003, kClicked);
    // An accepted check would have blanked this line, so the initial text shows that it did not
    // get through.
    EXPECT_EQ(w.text(1018), "登入結果將在此顯示。");
    EXPECT_EQ(stageOf(h.l()).mode, releaseWorkMode::check);
    EXPECT_FALSE(h.l().uiSnapshot().Release.Busy);
    gui.browsing = false;
  });
}

TEST(NativeWindowClicks, ClearingTheAccountShowsTheLaunchersAnswer) {
  WindowHarness h;
  h.l().recentAccount = "player01";
  h.run([&](nativeGUI&, RecordingWindow& w) {
    // Typed so that both outcomes can be told apart: a successful clearing empties the password
    // box too, a refusal leaves it.
    ASSERT_TRUE(w.type(1010, "secret"));
    ASSERT_TRUE(w.click(1022));
    // The launcher may clear the account or refuse, and the test accepts either. It asks the
    // snapshot which one happened and holds the window to the matching result.
    if (h.l().uiSnapshot().RecentAccount.empty()) {
      EXPECT_EQ(w.text(1018), "已清除帳號記錄。");
      EXPECT_EQ(w.text(1009), "");
      EXPECT_EQ(w.text(1010), "");
      EXPECT_EQ(w.focused(), 1009);
      EXPECT_FALSE(w.enabled(1022));
    } else {
      // Refused: the message stands and nothing typed is lost.
      EXPECT_FALSE(w.text(1018).empty());
      EXPECT_NE(w.text(1018), "登入結果將在此顯示。");
      EXPECT_EQ(w.text(1009), "player01");
      EXPECT_EQ(w.text(1010), "secret");
    }
  });
}

TEST(NativeWindowKeys, EscapeAndEnterDoNothingInTheMainWindow) {
  WindowHarness h;
  // Sign-in is made possible here, so an Enter that did submit would show up as a pending action.
  h.makeReady();
  h.run([&](nativeGUI& gui, RecordingWindow& w) {
    ASSERT_TRUE(w.type(1009, "player01"));
    ASSERT_TRUE(w.type(1010, "secret"));
    w.pressEscape();
    w.pressEnter();
    EXPECT_FALSE(w.destroyed());
    EXPECT_FALSE(gui.actionPending);
    EXPECT_EQ(w.text(1010), "secret");
    EXPECT_EQ(w.text(1018), "登入結果將在此顯示。");
    // Space on the focused sign-in button is a click.
    for (int i = 0; i < 20 && w.focused() != 1001; ++i) ASSERT_TRUE(w.pressTab());
    // The loop gives up after 20 steps, so a button that Tab can't reach fails here instead of
    // hanging the test.
    ASSERT_EQ(w.focused(), 1001);
    ASSERT_TRUE(w.pressSpace());
    EXPECT_TRUE(gui.actionPending);
    // Lets the worker started by the space key deliver its reply before the run ends.
    EXPECT_TRUE(h.backend().waitPosted());
  });
}

// ---- sign-in -------------------------------------------------------------------

TEST(NativeWindowSignIn, TheWorkerHandsTheLaunchersReplyToTheResultLine) {
  WindowHarness h;
  h.makeReady();
  // Declared outside the run so that it can be checked afterwards; a value that is still empty
  // would mean that the test body never got to its end.
  std::string expected;
  h.run([&](nativeGUI& gui, RecordingWindow& w) {
    ASSERT_TRUE(w.type(1009, "player01"));
    ASSERT_TRUE(w.type(1010, "secret"));
    ASSERT_TRUE(w.click(1001));
    // Before the worker's reply is taken: the password is gone and nothing
    // else can start.
    EXPECT_EQ(w.text(1010), "");
    EXPECT_EQ(w.text(1018), "正在登入並啟動遊戲，請稍候…");
    EXPECT_TRUE(gui.actionPending);
    EXPECT_EQ((ButtonState{w.text(1001), w.enabled(1001)}), (ButtonState{"正在處理…", false}));
    // All of these could change the account, the folder or the client's files under a running
    // sign-in, so they are disabled until the reply is in.
    for (int id : {1020, 1002, 1009, 1010, 1022, 1004, 1005, 1006})
      EXPECT_FALSE(w.enabled(id)) << id;
    // The harness reports false for a click on a disabled button.
    EXPECT_FALSE(w.click(1002));
    // The worker's reply is handled here, in the window's own turn; that is what clears
    // actionPending and enables the button again.
    ASSERT_TRUE(h.backend().waitPosted());
    EXPECT_FALSE(gui.actionPending);
    EXPECT_TRUE(w.enabled(1001));
    duskgate::loginInput same{"player01", "secret"};
    // Asks the launcher directly with the same credentials to learn the text the window should
    // show. An empty reply counts as done and gets the window's own text.
    expected = h.l().signIn(gui.ctx, same);
    if (expected.empty()) expected = "登入請求已完成。";
    EXPECT_EQ(w.text(1018), expected);
  });
  EXPECT_FALSE(expected.empty());
}

TEST(NativeWindowSignIn, ShortCredentialsOrAClosedPageStartNothing) {
  WindowHarness h;
  h.makeReady();
  h.run([&](nativeGUI& gui, RecordingWindow& w) {
    // One pair has a short account, one a short password, and the third has two CJK characters.
    // Those are six bytes in UTF-8, so a rule that counted bytes would let them pass.
    for (auto [account, password] :
         {std::pair{"ab", "secret"}, std::pair{"player01", "pw"}, std::pair{"玩家", "secret"}}) {
      SCOPED_TRACE(account);
      ASSERT_TRUE(w.type(1009, account));
      ASSERT_TRUE(w.type(1010, password));
      ASSERT_TRUE(w.click(1001));
      EXPECT_EQ(w.text(1018), "帳號和密碼至少各 3 個字元。");
      // A refused attempt keeps the password, whereas an accepted one empties the box before the
      // worker answers.
      EXPECT_EQ(w.text(1010), password);
      EXPECT_FALSE(gui.actionPending);
    }
    // Three CJK characters pass the rule.
    ASSERT_TRUE(w.type(1009, "玩家一"));
    ASSERT_TRUE(w.type(1010, "secret"));
    {
      std::lock_guard lock(h.l().mu);
      // Changes the launcher but not yet the page, which still holds the snapshot of its last
      // refresh.
      h.l().releaseView.Admission = false;
    }
    gui.submit();  // the snapshot is still open: it starts
    EXPECT_TRUE(gui.actionPending);
    ASSERT_TRUE(h.backend().waitPosted());
    // Brings the closed state into the window's snapshot.
    tick(w);
    // The accepted submit above emptied the box. Without a new password the next submit would be
    // stopped by the length rule and would prove nothing about the closed page.
    ASSERT_TRUE(w.type(1010, "secret"));
    gui.submit();  // now the snapshot says closed
    EXPECT_FALSE(gui.actionPending);
    EXPECT_EQ(w.text(1010), "secret");
  });
}

// ---- mended: the game failure text shows once ------------------------------------

TEST(NativeWindowMended, AGameFailureShowsOnceAndLaterRepliesStay) {
  WindowHarness h;
  const std::string failure = "遊戲異常結束（0x00000001）。已儲存啟動診斷，請聯絡管理員。";
  // Present before the window opens, so the first refresh has to show it.
  h.l().gameFailure213 = failure;
  h.run([&](nativeGUI&, RecordingWindow& w) {
    EXPECT_EQ(w.text(1018), failure);
    ASSERT_TRUE(w.choose(1006, 1));
    EXPECT_EQ(w.text(1018), "下載線路已儲存。");
    // The launcher still holds the same failure text during these refreshes; it must not overwrite
    // the later reply.
    tick(w);
    tick(w);
    EXPECT_EQ(w.text(1018), "下載線路已儲存。");
    // A new failure text is news again.
    {
      std::lock_guard lock(h.l().mu);
      // Just the code in the text differs, 2 for 1, and that is enough for it to count as new.
      h.l().gameFailure213 = "遊戲異常結束（0x00000002）。已儲存啟動診斷，請聯絡管理員。";
    }
    tick(w);
    EXPECT_EQ(w.text(1018), "遊戲異常結束（0x00000002）。已儲存啟動診斷，請聯絡管理員。");
  });
}

// ---- closing -------------------------------------------------------------------

TEST(NativeWindowClose, ARunningGameKeepsTheWindowAStartingOneDoesNot) {
  std::atomic<int> stops{0};
  WindowHarness h;
  h.l().running = true;
  h.run([&](nativeGUI& gui, RecordingWindow& w) {
    // True means that the request was delivered, not that the window closed; the next check shows
    // it still open.
    ASSERT_TRUE(w.requestClose());
    EXPECT_FALSE(w.destroyed());
    EXPECT_EQ(w.text(1018), "遊戲執行中，關閉遊戲後可關閉登入器。");
    {
      std::lock_guard lock(h.l().mu);
      // Turns the running game into one that is still starting, with a download to stop, so that
      // the same request now goes through.
      h.l().running = false;
      h.l().starting = true;
      h.l().stopDownload = [&] { ++stops; };
    }
    ASSERT_TRUE(w.requestClose());
    EXPECT_TRUE(w.destroyed());
    // Closing ends the window's own context but leaves the launcher's alive.
    EXPECT_TRUE(gui.ctx.done());
    EXPECT_FALSE(h.l().ctx.done());
  });
  // Read after the run has ended, so it would also catch a second stop made while the window was
  // being taken down.
  EXPECT_EQ(stops, 1);  // the download was paused on the way out
}

TEST(NativeWindowClose, TheRootContextClosesTheWindowEvenWhileTheGameRuns) {
  WindowHarness h;
  h.l().running = true;
  const base::Error err = h.run([&](nativeGUI&, RecordingWindow& w) {
    h.l().ctx.cancel();
    // The cancelled context is noticed at the refresh. Unlike a request from the player, it is not
    // held back by the running game.
    tick(w);
    EXPECT_TRUE(w.destroyed());
  });
  // Ending through the context is a normal end and gives no error.
  EXPECT_FALSE(err) << err.message();
}

// ---- start -------------------------------------------------------------------------

TEST(NativeWindowStart, FailuresEndTheRunWithTheirTexts) {
  {
    WindowHarness h;
    h.backend().failNextWindow(base::newError("no room"));
    const base::Error err = h.run([](nativeGUI&, RecordingWindow&) {});
    EXPECT_EQ(err.message(), "無法建立登入器視窗: no room");
  }
  {
    WindowHarness h;
    h.backend().failControl(1006, base::newError("no list"));
    // Two controls are made to fail, and the error must name 1006, the one that comes first in
    // creation order.
    h.backend().failControl(1009, base::newError("no edit"));
    const base::Error err = h.run([](nativeGUI&, RecordingWindow&) {});
    EXPECT_EQ(err.message(), "無法建立登入器控制項 1006: no list");
    auto w = h.backend().window(kMainTitle);
    ASSERT_TRUE(w);
    // A window that was only partly built must be destroyed, not left behind.
    EXPECT_TRUE(w->destroyed());
  }
  {
    WindowHarness h;
    NativeSetup setup;
    setup.updateStage = h.tmp().join("stage");
    std::string acknowledged;
    bool shownFirst = false;
    setup.acknowledge = [&](const std::string& stage) {
      acknowledged = stage;
      auto w = h.backend().window(kMainTitle);
      // Records whether the window was already visible when the update was acknowledged: the
      // acknowledgement has to come after the window is up.
      shownFirst = w && w->shown();
      return base::newError("acknowledgement refused");
    };
    const base::Error err = h.run([](nativeGUI&, RecordingWindow&) {}, setup);
    EXPECT_EQ(err.message(), "acknowledgement refused");
    EXPECT_EQ(acknowledged, h.tmp().join("stage"));
    EXPECT_TRUE(shownFirst);
    // A refused acknowledgement closes the window again and its error becomes the result of the
    // run, with no text added in front.
    EXPECT_TRUE(h.backend().window(kMainTitle)->destroyed());
  }
  {
    WindowHarness h;
    NativeSetup setup;
    setup.open = [] {
      return base::Result<std::shared_ptr<Backend>>(base::newError("no display"));
    };
    // Called directly, so that the failing open above is used and no backend is ever made.
    const base::Error err = runNativeWindow(h.l(), setup);
    EXPECT_EQ(err.message(), "無法建立登入器視窗: no display");
  }
}

TEST(NativeWindowStart, AnAcknowledgedUpdateRunsTheWindowAsUsual) {
  WindowHarness h;
  NativeSetup setup;
  setup.updateStage = "stage";
  int calls = 0;
  setup.acknowledge = [&](const std::string&) {
    ++calls;
    // A default error means success, so the run goes on.
    return base::Error();
  };
  const base::Error err =
      h.run([&](nativeGUI&, RecordingWindow& w) { EXPECT_TRUE(w.shown()); }, setup);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(calls, 1);
}

TEST(NativeWindowStart, OneWindowPerProcess) {
  WindowHarness h;
  base::Error second;
  h.run([&](nativeGUI&, RecordingWindow&) {
    WindowHarness other;
    // Made from inside the first window's run, so it has to return at once instead of waiting for
    // the first to end.
    second = runNativeWindow(other.l(), NativeSetup{});
  });
  // Callers can tell this case by the error's identity and need not compare its text.
  EXPECT_TRUE(base::is(second, ErrWindowExists));
  EXPECT_EQ(second.message(), "登入器視窗已存在");
  // Once the first has ended another may run.
  WindowHarness again;
  // The first run must have given up its claim when it ended. The expectation is on the returned
  // error, where false means none.
  EXPECT_FALSE(again.run([](nativeGUI&, RecordingWindow& w) { EXPECT_TRUE(w.shown()); }));
}

// ---- the start-up failure box --------------------------------------------------------

TEST(LaunchError, ShowsABoxWithADisplayAndWritesStandardErrorWithout) {
  auto backend = std::make_shared<RecordingBackend>();
  auto recording = [backend]() -> base::Result<std::shared_ptr<Backend>> {
    return std::shared_ptr<Backend>(backend);
  };
  // No error, no box: the caller can pass on a result without checking it first.
  showLaunchError(base::Error(), recording);
  EXPECT_TRUE(backend->messages().empty());
  showLaunchError(base::newError("設定檔案無效"), recording);
  const auto shown = backend->messages();
  ASSERT_EQ(shown.size(), 1u);
  // The box has no owner, since there is no window at this point.
  EXPECT_EQ(shown[0].owner, nullptr);
  EXPECT_EQ(shown[0].title, "QJ 測試區 · 登入器");
  EXPECT_EQ(shown[0].text, "登入器無法啟動\n\n設定檔案無效");
  EXPECT_EQ(shown[0].icon, MessageIcon::Error);

  ::testing::internal::CaptureStderr();
  showLaunchError(base::newError("設定檔案無效"), [] {
    return base::Result<std::shared_ptr<Backend>>(base::newError("no display"));
  });
  // Without a display the same text goes to standard error, with a line end added.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "登入器無法啟動\n\n設定檔案無效\n");
}

}  // namespace
}  // namespace ui
