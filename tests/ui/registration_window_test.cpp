// The registration window on the recording backend, opened from the main
// window over a real launcher: its controls with and without the invite
// rows, the length and invite rules, the pending state and its refusal to
// close, the reply on both result lines, and what closing gives back to the
// main window.
#include "ui/registration_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duskgate179/session/realm_api.h"
#include "ui/native_window_fixture.h"

namespace ui {
namespace {

using testing::tick;
using testing::WindowHarness;

// A window that was destroyed can still be found here, so a result alone does not mean the window
// is open; the tests check destroyed() as well.
std::shared_ptr<RecordingWindow> registrationWindow(WindowHarness& h) {
  return h.backend().window(kRegistrationTitle);
}

// One expected control. Position, size and font size are given at scale 1 and are scaled by the
// test; style must match exactly, not just contain these flags.
struct Row {
  ControlClass kind;
  int id;
  std::string text;
  double x, y, w, h;
  int fontSize;
  int weight;
  unsigned style;
};

// The rows stand in creation order, which is the order the test compares them in. The invite label
// and box take up 70 units, so everything below them moves down by d, matching the client height
// that grows from 348 to 418.
std::vector<Row> expectedRows(bool invite) {
  const double d = invite ? 70 : 0;
  const unsigned edit = kAutoHScroll | kTabStop | kClientEdge;
  constexpr ControlClass S = ControlClass::Static, E = ControlClass::Edit, B = ControlClass::Button;
  std::vector<Row> rows = {
      {S, 0, "帳號和密碼各 3–11 個字元", 24, 22, 392, 24, 16, 600, kOwnerDraw},
      {S, 0, "帳號", 24, 60, 392, 22, 15, 400, kOwnerDraw},
      {E, 1009, "", 24, 85, 392, 31, 15, 400, edit},
      {S, 0, "密碼", 24, 130, 392, 22, 15, 400, kOwnerDraw},
      {E, 1010, "", 24, 155, 392, 31, 15, 400, edit | kPassword},
  };
  if (invite) {
    rows.push_back({S, 0, "邀請碼", 24, 200, 392, 22, 15, 400, kOwnerDraw});
    rows.push_back({E, 1011, "", 24, 225, 392, 31, 15, 400, edit});
  }
  rows.push_back(
      {S, 1018, "填寫帳號和密碼後按下註冊。", 24, 204 + d, 392, 58, 15, 400, kOwnerDraw});
  rows.push_back({B, 1002, "註冊帳號", 24, 281 + d, 188, 38, 16, 600, kOwnerDraw | kTabStop});
  rows.push_back({B, 1021, "關閉", 228, 281 + d, 188, 38, 15, 400, kOwnerDraw | kTabStop});
  return rows;
}

// Runs all four combinations of invite rows and scale, each with a harness of its own. The main
// window stays disabled for as long as the registration window is open.
TEST(RegistrationWindow, OpensOverTheMainWindowWithItsControlsAndDisablesIt) {
  for (bool invite : {false, true}) {
    for (double scale : {1.0, 1.5}) {
      SCOPED_TRACE(std::string(invite ? "invite" : "no invite") + " " + std::to_string(scale));
      WindowHarness h;
      h.l().cfg.RequireInvite = invite;
      // 144 dpi is 1.5 times the standard 96.
      if (scale == 1.5) h.backend().setScreen(144, Rect{0, 0, 2560, 1400});
      h.run([&](nativeGUI& gui, RecordingWindow& main) {
        // In the main window 1002 opens the registration; inside the registration window the same
        // id is the submit button. Likewise 1009 and 1018 exist in both, so what matters is which
        // window is asked.
        ASSERT_TRUE(main.click(1002));
        auto w = registrationWindow(h);
        ASSERT_TRUE(w);
        EXPECT_TRUE(w->shown());
        EXPECT_EQ(w->spec().owner, &main);
        EXPECT_EQ(w->spec().placement, Placement::CentreOverOwner);
        EXPECT_FALSE(w->spec().minimizeBox);
        EXPECT_EQ(w->spec().clientWidth, px(scale, 440));
        EXPECT_EQ(w->spec().clientHeight, px(scale, invite ? 418 : 348));
        const Rect m = main.frame(), r = w->frame();
        EXPECT_EQ(r.x, m.x + (m.width - r.width) / 2);
        EXPECT_EQ(r.y, m.y + (m.height - r.height) / 2);
        const std::vector<Row> rows = expectedRows(invite);
        const std::vector<ControlRecord> made = w->controls();
        // An ASSERT, because the loop below indexes made by the positions in rows.
        ASSERT_EQ(made.size(), rows.size());
        for (size_t i = 0; i < rows.size(); ++i) {
          const Row& row = rows[i];
          const ControlSpec& c = made[i].spec;
          SCOPED_TRACE(row.text + " " + std::to_string(row.id));
          EXPECT_EQ(c.kind, row.kind);
          EXPECT_EQ(c.id, row.id);
          EXPECT_EQ(c.text, row.text);
          // Each of the four numbers is scaled and rounded by itself: at 1.5 the account box has y
          // 85 -> 128 and height 31 -> 47.
          EXPECT_EQ(c.rect,
                    (Rect{px(scale, row.x), px(scale, row.y), px(scale, row.w), px(scale, row.h)}));
          EXPECT_EQ(c.style, row.style);
          EXPECT_EQ(c.font, (Font{"Microsoft YaHei UI", px(scale, row.fontSize), row.weight}));
          // The boxes carry no typing limit of their own; the 3 to 11 character rule is applied on
          // submit.
          EXPECT_EQ(made[i].limit, 0);
        }
        EXPECT_FALSE(main.windowEnabled());
        EXPECT_EQ(w->focused(), 1009);
        EXPECT_EQ(gui.registration->requireInvite, invite);

        // A second open only focuses the account box of the one that is open.
        ASSERT_TRUE(w->type(1010, "x"));
        EXPECT_EQ(w->focused(), 1010);
        // Called directly, because the main window is disabled and would refuse a click.
        gui.openRegistration();
        EXPECT_EQ(w->focused(), 1009);
        size_t registrations = 0;
        for (const auto& any : h.backend().windows())
          if (any->spec().title == kRegistrationTitle) ++registrations;
        EXPECT_EQ(registrations, 1u);
      });
    }
  }
}

// Lengths are counted in characters: 密碼一二 is four characters and passes, though its 12 UTF-8 bytes
// would be over 11. The account is taken with its spaces, but the invite code counts as missing if
// it holds nothing but blanks, the full-width space U+3000 included.
TEST(RegistrationWindow, LengthAndInviteRulesKeepTheRequestLocal) {
  struct Case {
    std::string account, password, invite;
    std::string result;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"abcdefghijk", "secret", "  code ", ""},
      {"abcdefghijkl", "secret", "code", "帳號和密碼都需要 3–11 個字元。"},
      {"ab", "secret", "code", "帳號和密碼都需要 3–11 個字元。"},
      {"player", "123456789012", "code", "帳號和密碼都需要 3–11 個字元。"},
      {"玩家一", "密碼一二", "code", ""},
      {" ab", "secret", "code", ""},  // not trimmed: three characters
      {"player", "secret", " \t\u3000 ", "本次測試需要填寫邀請碼。"},
      {"player", "secret", "", "本次測試需要填寫邀請碼。"},
  };
  // A fresh harness for each case, so that a request left pending by one cannot block the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account + "/" + c.password + "/" + c.invite);
    WindowHarness h;
    h.l().cfg.RequireInvite = true;
    h.run([&](nativeGUI& gui, RecordingWindow& main) {
      ASSERT_TRUE(main.click(1002));
      auto w = registrationWindow(h);
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->type(1009, c.account));
      ASSERT_TRUE(w->type(1010, c.password));
      ASSERT_TRUE(w->type(1011, c.invite));
      ASSERT_TRUE(w->click(1002));
      // A refused input is answered within the click itself, so the message can be read at once
      // and nothing is pending.
      if (!c.result.empty()) {
        EXPECT_EQ(w->text(1018), c.result);
        EXPECT_FALSE(gui.registration->pending);
        EXPECT_EQ(w->text(1010), c.password);  // nothing typed is lost
        return;
      }
      EXPECT_EQ(w->text(1018), "正在註冊帳號，請稍候…");
      EXPECT_TRUE(gui.registration->pending);
      // Takes the worker's reply before the harness is torn down.
      ASSERT_TRUE(h.backend().waitPosted());
    });
  }
}

// Follows one request through its states: submit locks both windows' controls, closing is refused
// meanwhile, and the reply unlocks them and is written to both windows.
TEST(RegistrationWindow, PendingRefusesClosingAndTheReplyGoesToBothResultLines) {
  WindowHarness h;
  h.run([&](nativeGUI& gui, RecordingWindow& main) {
    ASSERT_TRUE(main.click(1002));
    auto w = registrationWindow(h);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->type(1009, "player01"));
    ASSERT_TRUE(w->type(1010, "secret"));
    ASSERT_TRUE(w->click(1002));

    // Pending until the worker's reply is taken on this thread.
    EXPECT_TRUE(gui.actionPending);
    EXPECT_EQ(w->text(1002), "正在註冊…");
    for (int id : {1009, 1010, 1002, 1021}) EXPECT_FALSE(w->enabled(id)) << id;
    EXPECT_FALSE(main.enabled(1001));
    // True means the request reached the window, not that it closed. The window answers with a
    // message on its result line and stays.
    ASSERT_TRUE(w->requestClose());
    EXPECT_FALSE(w->destroyed());
    EXPECT_EQ(w->text(1018), "正在提交註冊，請稍候…");
    w->pressEscape();
    EXPECT_FALSE(w->destroyed());

    ASSERT_TRUE(h.backend().waitPosted());
    // The expected text is obtained by asking the launcher the same thing again, so the test does
    // not depend on the wording. It does rely on both calls giving the same reply.
    duskgate::loginInput same{"player01", "secret"};
    const std::string reply = h.l().register_(gui.ctx, same);
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(w->text(1018), reply);
    EXPECT_EQ(main.text(1018), reply);
    EXPECT_EQ(w->text(1002), "註冊帳號");
    for (int id : {1009, 1010, 1002, 1021}) EXPECT_TRUE(w->enabled(id)) << id;
    EXPECT_FALSE(gui.actionPending);
    // The window stays open after a reply, and keeps what was typed.
    EXPECT_FALSE(w->destroyed());
    EXPECT_EQ(w->text(1009), "player01");
    // The reply unlocks the controls, but the main window itself stays disabled until the
    // registration window is closed.
    EXPECT_FALSE(main.windowEnabled());
  });
}

// Closing clears gui.registration at once and hands focus back to the main window's account box.
// The closed object waits in gui.retired until the main window's next tick frees it.
TEST(RegistrationWindow, EscapeAndTheCloseButtonCloseItAndGiveTheMainWindowBack) {
  for (bool escape : {true, false}) {
    SCOPED_TRACE(escape ? "escape" : "close button");
    WindowHarness h;
    h.run([&](nativeGUI& gui, RecordingWindow& main) {
      ASSERT_TRUE(main.click(1002));
      auto w = registrationWindow(h);
      ASSERT_TRUE(w);
      ASSERT_TRUE(escape ? w->pressEscape() : w->click(1021));
      EXPECT_TRUE(w->destroyed());
      EXPECT_FALSE(gui.registration);
      EXPECT_FALSE(gui.actionPending);
      EXPECT_TRUE(main.windowEnabled());
      EXPECT_EQ(main.focused(), 1009);
      EXPECT_TRUE(gui.registration == nullptr);
      tick(main);  // frees the retired window
      EXPECT_TRUE(gui.retired.empty());
      // It opens again afresh.
      ASSERT_TRUE(main.click(1002));
      // w still holds the first window, so the new one cannot share its address and the comparison
      // is meaningful.
      EXPECT_NE(registrationWindow(h), w);
      EXPECT_FALSE(registrationWindow(h)->destroyed());
    });
  }
}

// Both fields hold acceptable values, so a submit would have gone through; the unchanged hint
// shows that Enter did nothing, not that a rule refused it.
TEST(RegistrationWindow, EnterDoesNotSubmit) {
  WindowHarness h;
  h.run([&](nativeGUI& gui, RecordingWindow& main) {
    ASSERT_TRUE(main.click(1002));
    auto w = registrationWindow(h);
    ASSERT_TRUE(w->type(1009, "player01"));
    ASSERT_TRUE(w->type(1010, "secret"));
    w->pressEnter();
    EXPECT_FALSE(gui.registration->pending);
    EXPECT_EQ(w->text(1018), "填寫帳號和密碼後按下註冊。");
  });
}

// The first block covers the two busy states, the other two a window and a control that cannot be
// created. In all of them the main window must end up enabled, or the user would be left with
// nothing to click.
TEST(RegistrationWindow, DoesNotOpenWhileBusyAndReportsFailuresOnTheMainWindow) {
  {
    WindowHarness h;
    h.run([&](nativeGUI& gui, RecordingWindow& main) {
      gui.actionPending = true;
      gui.openRegistration();
      {
        // running is set under the launcher's mutex. actionPending is then cleared so that the
        // second attempt is stopped by running alone.
        std::lock_guard lock(h.l().mu);
        h.l().running = true;
      }
      gui.actionPending = false;
      gui.openRegistration();
      EXPECT_FALSE(registrationWindow(h));
      EXPECT_TRUE(main.windowEnabled());
    });
  }
  {
    WindowHarness h;
    h.run([&](nativeGUI& gui, RecordingWindow& main) {
      // Set once the main window is already open, so the failure hits the registration window.
      h.backend().failNextWindow(base::newError("no room"));
      ASSERT_TRUE(main.click(1002));
      EXPECT_EQ(main.text(1018), "無法開啟註冊視窗: no room");
      EXPECT_FALSE(gui.registration);
      EXPECT_TRUE(main.windowEnabled());
    });
  }
  {
    WindowHarness h;
    h.run([&](nativeGUI& gui, RecordingWindow& main) {
      // 1021 is the last control made, so the window and its other controls already exist when
      // this fails. The half-built window must be destroyed and not left open.
      h.backend().failControl(1021, base::newError("no button"));
      ASSERT_TRUE(main.click(1002));
      EXPECT_EQ(main.text(1018), "無法建立登入器控制項 1021: no button");
      auto w = registrationWindow(h);
      ASSERT_TRUE(w);
      EXPECT_TRUE(w->destroyed());
      EXPECT_FALSE(gui.registration);
      EXPECT_TRUE(main.windowEnabled());
    });
  }
}

// Cancelling the launcher's context reaches the registration form's context immediately, but the
// windows close on the main window's next tick. Ending this way counts as a normal exit, so run()
// returns no error.
TEST(RegistrationWindow, TheRootContextClosesBothWindows) {
  WindowHarness h;
  const base::Error err = h.run([&](nativeGUI& gui, RecordingWindow& main) {
    ASSERT_TRUE(main.click(1002));
    auto w = registrationWindow(h);
    ASSERT_TRUE(w);
    h.l().ctx.cancel();
    EXPECT_TRUE(gui.registration->form.ctx.done());
    tick(main);
    EXPECT_TRUE(w->destroyed());
    EXPECT_TRUE(main.destroyed());
  });
  EXPECT_FALSE(err) << err.message();
}

}  // namespace
}  // namespace ui
