// The layer's rules (navigation, disabled windows and controls, timers, the
// posted-closure queue) as the recording backend applies them.
#include "ui/recording.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ui/navigation.h"

namespace ui {
namespace {

// The defaulted comparison lets a test compare the whole recorded sequence, order included, with
// one EXPECT_EQ.
struct Command {
  int id;
  int code;
  bool operator==(const Command&) const = default;
};

// A window with a label, an edit, two buttons, a list and a read-only edit
// without a tab stop; every command is recorded.
class RecordingFixture : public ::testing::Test {
 protected:
  // The callbacks write into the fixture's own members, so the tests read what the window sent
  // from commands, timers and destroyedEvents. The window is fetched again by title to get the
  // recording type, which has the simulated input such as click() and pressTab().
  void SetUp() override {
    WindowSpec spec;
    spec.title = "t";
    spec.clientWidth = 400;
    spec.clientHeight = 300;
    spec.events.command = [this](int id, int code) { commands.push_back({id, code}); };
    spec.events.timer = [this](int id) { timers.push_back(id); };
    spec.events.destroyed = [this] { ++destroyedEvents; };
    auto w = backend.createWindow(std::move(spec));
    ASSERT_TRUE(w.has_value());
    window = backend.window("t");
    ASSERT_TRUE(window);
    add({ControlClass::Static, 0, "label", {0, 0, 10, 10}, kOwnerDraw});
    add({ControlClass::Edit, 10, "", {0, 0, 10, 10}, kTabStop});
    add({ControlClass::Button, 11, "a", {0, 0, 10, 10}, kTabStop | kOwnerDraw});
    add({ControlClass::Button, 12, "b", {0, 0, 10, 10}, kTabStop | kOwnerDraw});
    add({ControlClass::ComboBox, 13, "", {0, 0, 10, 10}, kTabStop | kDropDownList});
    add({ControlClass::Edit, 14, "notice", {0, 0, 10, 10}, kReadOnly | kMultiLine});
  }
  // addControl() returns an error that tests false on success.
  void add(ControlSpec c) { ASSERT_FALSE(window->addControl(c)); }

  RecordingBackend backend;
  std::shared_ptr<RecordingWindow> window;
  std::vector<Command> commands;
  std::vector<int> timers;
  int destroyedEvents = 0;
};

// The first Tab, with nothing focused, lands on 10. Then 12 is passed over as disabled, and after
// 13 the order wraps to 10. A backward Tab from 10 wraps the other way, to 13.
TEST_F(RecordingFixture, TabFollowsCreationOrderSkippingDisabledAndUnstopped) {
  EXPECT_EQ(window->tabOrder(), (std::vector<int>{10, 11, 12, 13}));
  window->setEnabled(12, false);
  std::vector<int> visited;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(window->pressTab());
    visited.push_back(window->focused().value());
  }
  EXPECT_EQ(visited, (std::vector<int>{10, 11, 13, 10}));
  ASSERT_TRUE(window->pressTab(true));
  EXPECT_EQ(window->focused(), 13);
}

// Only the candidates at 1 and 3 have both flags set, so only they can be chosen. With no start
// the search takes the first or last of them, and from either end it wraps round. If none
// qualifies the result is empty.
TEST(Navigation, NextTabStopFromNothingAndWithNone) {
  const std::vector<TabCandidate> c = {{false, true}, {true, true}, {true, false}, {true, true}};
  EXPECT_EQ(nextTabStop(c, std::nullopt, false), 1u);
  EXPECT_EQ(nextTabStop(c, std::nullopt, true), 3u);
  EXPECT_EQ(nextTabStop(c, 3, false), 1u);
  EXPECT_EQ(nextTabStop(c, 1, true), 3u);
  EXPECT_EQ(nextTabStop({{false, true}, {true, false}}, std::nullopt, false), std::nullopt);
}

// Enter sends kIdOk until a default id is set, although no control here has that id. Once the
// default is 11 and that button is disabled, Enter sends nothing and does not fall back to kIdOk,
// which is why three commands are recorded for four key presses.
TEST_F(RecordingFixture, EscapeSendsCancelAndEnterTheDefaultId) {
  ASSERT_TRUE(window->pressEscape());
  ASSERT_TRUE(window->pressEnter());
  window->setDefaultId(11);
  ASSERT_TRUE(window->pressEnter());
  window->setEnabled(11, false);
  EXPECT_FALSE(window->pressEnter());
  EXPECT_EQ(commands,
            (std::vector<Command>{{kIdCancel, kClicked}, {kIdOk, kClicked}, {11, kClicked}}));
}

// Disabling one control blocks just that control, while disabling the window blocks clicks,
// typing, keys and closing together. The single recorded command is the click on 12 made before
// the window was disabled.
TEST_F(RecordingFixture, DisabledControlsAndWindowsTakeNoInput) {
  window->setEnabled(11, false);
  EXPECT_FALSE(window->click(11));
  EXPECT_TRUE(window->click(12));
  EXPECT_FALSE(window->type(14, "x")) << "read-only";
  window->setWindowEnabled(false);
  EXPECT_FALSE(window->click(12));
  EXPECT_FALSE(window->type(10, "x"));
  EXPECT_FALSE(window->pressEscape());
  EXPECT_FALSE(window->pressTab());
  EXPECT_FALSE(window->requestClose());
  EXPECT_EQ(commands, (std::vector<Command>{{12, kClicked}}));
  EXPECT_FALSE(window->destroyed());
}

// The limit counts characters, not bytes: 帳號a is three characters but seven bytes of UTF-8. Typing
// past the limit still succeeds and drops the rest, whereas setText() ignores the limit.
TEST_F(RecordingFixture, TypingStopsAtTheLimitButTheLogicsTextIsKept) {
  window->setLimit(10, 3);
  ASSERT_TRUE(window->type(10, "帳號abc"));
  EXPECT_EQ(window->text(10), "帳號a");
  window->setText(10, "abcdef");
  EXPECT_EQ(window->text(10), "abcdef");
}

// selectItem() is the program's own change and stays silent; choose() stands for the user and
// sends kSelectionChanged. Index 2 is out of range for two items, so it is refused and adds no
// command.
TEST_F(RecordingFixture, OnlyThePlayersSelectionSendsACommand) {
  window->addItem(13, "one");
  window->addItem(13, "two");
  window->selectItem(13, 1);
  EXPECT_EQ(window->text(13), "two");
  EXPECT_TRUE(commands.empty());
  ASSERT_TRUE(window->choose(13, 0));
  EXPECT_EQ(window->selectedItem(13), 0);
  EXPECT_FALSE(window->choose(13, 2));
  EXPECT_EQ(commands, (std::vector<Command>{{13, kSelectionChanged}}));
}

// The timer is set again before destroy() so that the last fireTimer() shows destruction ending a
// live timer, not one already killed. The second destroy() must not send the destroyed event
// again.
TEST_F(RecordingFixture, TimersFireUntilKilledAndDestroyEndsThemOnce) {
  window->setTimer(1, std::chrono::milliseconds(400));
  EXPECT_TRUE(window->fireTimer(1));
  window->killTimer(1);
  EXPECT_FALSE(window->fireTimer(1));
  window->setTimer(1, std::chrono::milliseconds(400));
  window->destroy();
  window->destroy();
  EXPECT_FALSE(window->fireTimer(1));
  EXPECT_EQ(timers, (std::vector<int>{1}));
  EXPECT_EQ(destroyedEvents, 1);
  EXPECT_FALSE(window->click(12));
}

// The odd sizes pin the rounding, which goes down: (1281 - 1100) / 2 gives 90 and (901 - 700) / 2
// gives 100. The owned window lands at 90 + (1100 - 441) / 2 = 419 and 100 + (700 - 348) / 2 =
// 276, relative to its owner and not to the screen.
TEST(RecordingBackendPlacement, CentresInTheWorkAreaAndOverTheOwner) {
  RecordingBackend backend;
  backend.setScreen(96, Rect{0, 0, 1281, 901});
  WindowSpec main{.title = "main", .clientWidth = 1100, .clientHeight = 700};
  auto w = backend.createWindow(main);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->frame(), (Rect{90, 100, 1100, 700}));
  WindowSpec owned{.title = "owned",
                   .clientWidth = 441,
                   .clientHeight = 348,
                   .placement = Placement::CentreOverOwner,
                   .owner = w->get()};
  auto o = backend.createWindow(owned);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ((*o)->frame(), (Rect{419, 276, 441, 348}));
  backend.setScreen(std::nullopt, std::nullopt);
  auto f = backend.createWindow(main);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->frame(), (Rect{90, 100, 1100, 700})) << "1280 x 900 when the screen is unknown";
}

TEST(RecordingBackendOwnership, DestroyingAnOwnerDestroysItsWindowsFirst) {
  RecordingBackend backend;
  std::vector<std::string> order;
  auto make = [&](std::string title, Window* owner) {
    WindowSpec spec{.title = title, .clientWidth = 10, .clientHeight = 10};
    spec.owner = owner;
    // The title is captured by value because the parameter is gone by the time the event fires;
    // order outlives the windows' destruction and is shared.
    spec.events.destroyed = [&order, title] { order.push_back(title); };
    return backend.createWindow(std::move(spec)).value();
  };
  std::shared_ptr<Window> main = make("main", nullptr);
  // Weak pointers, so that the backend alone keeps these two windows alive.
  std::weak_ptr<Window> owned = make("owned", main.get());
  std::weak_ptr<Window> grandchild = make("grandchild", owned.lock().get());
  make("other", nullptr);
  main->destroy();
  EXPECT_EQ(order, (std::vector<std::string>{"grandchild", "owned", "main"}));
  EXPECT_TRUE(owned.lock()->destroyed())
      << "windows live on in the backend without the logic's pointer";
  EXPECT_FALSE(backend.window("other")->destroyed());
}

// The closures must run in the order posted: if quit() came first, ran could still be 0. The
// counter needs no lock because it is changed inside run(), on this thread. The worker is declared
// last, so it is joined before the objects it refers to are destroyed.
TEST(RecordingBackendPost, ClosuresFromOtherThreadsRunInsideRun) {
  RecordingBackend backend;
  int ran = 0;
  std::jthread worker([&] {
    backend.post([&] { ++ran; });
    backend.post([&] { backend.quit(); });
  });
  EXPECT_FALSE(backend.run());
  EXPECT_EQ(ran, 1);
}

TEST(NativeString, DropsNulAndReplacesBrokenBytes) {
  // The explicit length keeps the bytes after the NUL, where a plain literal would end at it.
  EXPECT_EQ(nativeString(std::string("a\0b", 3)), "ab");
  // The lone 0xFF is not valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(nativeString("x\xffy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(nativeString("登入"), "登入");
}

// 1.5 * 25 = 37.5 becomes 38 and 0.5 * 3 = 1.5 becomes 2, while 1.394 * 700 = 975.8 goes to the
// nearest whole, 976.
TEST(Px, RoundsHalfUp) {
  EXPECT_EQ(px(1, 598), 598);
  EXPECT_EQ(px(1.5, 25), 38);
  EXPECT_EQ(px(1.394, 700), 976);
  EXPECT_EQ(px(0.5, 3), 2);
}

}  // namespace
}  // namespace ui
