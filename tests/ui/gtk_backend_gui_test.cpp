// The GTK backend on a real X server (scripts/test runs these under Xvfb):
// a themed window with a few controls is driven with synthesized X input
// (XTest) and its screenshot, saved under the build folder, is checked by
// pixel probes. Skipped without a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "ui/gtk_backend.h"
#include "ui/lsan_suppressions.h"
#include "ui/theme.h"

namespace ui {
namespace {

struct Command {
  int id;
  int code;
  bool operator==(const Command&) const = default;
};

// Opens the backend for one test and offers ways to act like a player. Test and GUI share one
// thread: what an X event causes does not happen until a helper pumps, so after such an action a
// test must pump or settle before it looks.
class GtkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
    // GDK's synthesized input arrives as core X events, which GDK reads only
    // with the core device manager.
    g_setenv("GDK_CORE_DEVICE_EVENTS", "1", TRUE);
    // The environment variable has to be in place before GDK is opened here. Log messages become
    // fatal only afterwards, so trouble in opening leads to a skip and not to an abort.
    base::Result<std::unique_ptr<Backend>> b = openGtkBackend();
    if (!b) GTEST_SKIP() << b.error().message();
    backend = std::move(*b);
    // A critical or a warning from GTK means we used it wrongly (a bad style
    // sheet, a widget call on the wrong type).
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
  }
  // Runs after a skipped SetUp too, where both pointers are still empty. The window goes before
  // the backend that made it.
  void TearDown() override {
    window.reset();
    backend.reset();
  }

  // Handles events until done() holds; false after a generous wait.
  bool pumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 10000; ++i) {
      backend->pump();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // For effects with no condition to wait on, above all to show that something does not happen.
  // The sync makes the X server handle the requests sent so far; 50 rounds of 2 ms then give
  // events at least 100 ms to arrive.
  void settle() {
    gdk_display_sync(gdk_display_get_default());
    for (int i = 0; i < 50; ++i) {
      backend->pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  GdkWindow* gdkWindowOf(int id) { return gtk_widget_get_window(gtkControlOf(*window, id)); }

  // A press and release at the middle of a control, through the X server.
  void clickOn(int id) {
    GtkWidget* w = gtkControlOf(*window, id);
    ASSERT_TRUE(w);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(w, gtkWindowOf(*window), gtk_widget_get_allocated_width(w) / 2,
                                     gtk_widget_get_allocated_height(w) / 2, &x, &y);
    GdkWindow* top = gtk_widget_get_window(gtkWindowOf(*window));
    // The pointer goes there first, as a player's would: GDK learns which
    // window is under it from the crossing events.
    int rootX = 0, rootY = 0;
    gdk_window_get_root_coords(top, x, y, &rootX, &rootY);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    // The warp takes unscaled coordinates, so it comes before the multiplication: at scale 2 a
    // middle at (100, 50) becomes (200, 100) only for the button events.
    gdk_device_warp(pointer, gdk_screen_get_default(), rootX, rootY);
    settle();
    // The X server takes device pixels.
    x *= gdk_window_get_scale_factor(top);
    y *= gdk_window_get_scale_factor(top);
    ASSERT_TRUE(gdk_test_simulate_button(top, x, y, 1, GdkModifierType(0), GDK_BUTTON_PRESS));
    settle();
    ASSERT_TRUE(gdk_test_simulate_button(top, x, y, 1, GdkModifierType(0), GDK_BUTTON_RELEASE));
    settle();
  }
  // Returns void because the ASSERT macros need that; the caller has to look at HasFatalFailure.
  // The paint handler keeps painted by reference, so the variable must outlive the painting.
  void themedWindow(bool& painted);
  void key(guint keyval, GdkModifierType mods = GdkModifierType(0)) {
    GdkWindow* top = gtk_widget_get_window(gtkWindowOf(*window));
    ASSERT_TRUE(gdk_test_simulate_key(top, 5, 5, keyval, mods, GDK_KEY_PRESS));
    ASSERT_TRUE(gdk_test_simulate_key(top, 5, 5, keyval, mods, GDK_KEY_RELEASE));
    settle();
  }

  std::unique_ptr<Backend> backend;
  std::shared_ptr<Window> window;
  std::vector<Command> commands;
};

// The main window's scene and a few of its controls, as the launcher lays
// them out at scale 1.
void GtkFixture::themedWindow(bool& painted) {
  WindowSpec spec;
  spec.title = "QJ 測試區 · 遊戲登入器";
  spec.clientWidth = 1100;
  spec.clientHeight = 700;
  spec.background = kThemeBackground;
  spec.controlText = kThemeText;
  spec.controlBackground = kThemeField;
  spec.events.command = [&](int id, int code) { commands.push_back({id, code}); };
  spec.events.paint = [&](cairo_t* cr) {
    themeScene208(cr, 1);
    painted = true;
  };
  spec.events.drawItem = [](const DrawItem& item) {
    drawThemeItem208(&item, {.mainWindow = true, .scale = 1, .ready = false});
  };
  base::Result<std::shared_ptr<Window>> w = backend->createWindow(std::move(spec));
  ASSERT_TRUE(w.has_value());
  window = *w;
  const Font body{.height = 15, .weight = 400}, small{.height = 12, .weight = 400};
  // The order matters: Tab follows creation, so the stops are 1012, 1006, 1003, 1009, 1010 and
  // 1001, while 1013 has no kTabStop. The pixel probes of the first test rely on these rectangles
  // too.
  const std::vector<ControlSpec> controls = {
      {ControlClass::Static,
       0,
       "VH-QJ",
       {28, 20, 540, 53},
       kOwnerDraw,
       Font{.height = 42, .weight = 700}},
      {ControlClass::Static, 1015, "準備中", {730, 83, 338, 25}, kOwnerDraw, body},
      {ControlClass::Edit,
       1012,
       "/home/player/Veyrholm-QJ版",
       {56, 243, 462, 26},
       kReadOnly | kAutoHScroll | kTabStop,
       body},
      {ControlClass::ComboBox,
       1006,
       "",
       {48, 327, 598, 200},
       kDropDownList | kVScroll | kTabStop,
       body},
      {ControlClass::Static, 1016, "", {48, 378, 598, 7}, kOwnerDraw, std::nullopt},
      {ControlClass::Static, 1017, "50% · 正在下載", {48, 397, 598, 39}, kOwnerDraw, small},
      {ControlClass::Button, 1003, "暫停下載", {48, 447, 190, 40}, kOwnerDraw | kTabStop, body},
      {ControlClass::Edit,
       1013,
       "暫無公告。",
       {56, 553, 580, 52},
       kMultiLine | kReadOnly | kAutoVScroll | kVScroll,
       small},
      {ControlClass::Edit, 1009, "", {730, 243, 302, 26}, kAutoHScroll | kTabStop, body},
      {ControlClass::Edit,
       1010,
       "",
       {730, 335, 302, 26},
       kPassword | kAutoHScroll | kTabStop,
       body},
      {ControlClass::Button,
       1001,
       "登入並啟動",
       {720, 490, 326, 54},
       kOwnerDraw | kTabStop,
       Font{.height = 21, .weight = 700}},
  };
  for (const ControlSpec& c : controls) ASSERT_FALSE(window->addControl(c)) << c.id;
  window->addItem(1006, "台灣主線路");
  window->addItem(1006, "台灣備用線路");
  window->selectItem(1006, 0);
}

std::filesystem::path screenshotPath(const std::string& name) {
  std::filesystem::path dir = DG_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  return dir / name;
}

struct Screenshot {
  GdkPixbuf* pixbuf = nullptr;
  ~Screenshot() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  // Rows are rowstride bytes apart, which may be more than the pixels need, and an alpha byte may
  // follow red, green and blue. x and y are device pixels and must lie inside the picture, as
  // nothing checks them here.
  Colour at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    return Colour{p[0], p[1], p[2]};
  }
};

int distance(Colour a, Colour b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

TEST_F(GtkFixture, ThemedWindowOpensPaintsAndTakesInput) {
  loadTheme208();
  // The progress belongs to the theme and not to this window, so the end of the test sets it back
  // to 0.
  setThemeProgress208(50);
  bool painted = false;
  themedWindow(painted);
  if (HasFatalFailure()) return;
  window->setTimer(7, std::chrono::milliseconds(10));
  window->show();
  window->focus(1009);
  ASSERT_TRUE(pumpUntil([&] { return painted; }));
  settle();

  // Under GDK_SCALE the layer's pixels are still device pixels.
  GdkWindow* top = gtk_widget_get_window(gtkWindowOf(*window));
  const int gdkScale = gdk_window_get_scale_factor(top);
  EXPECT_EQ(backend->systemDpi(), 96 * gdkScale);
  ASSERT_TRUE(backend->workArea());

  // The screenshot, with probes of the panels, the bar and the text.
  Screenshot shot;
  // GDK takes unscaled sizes and returns device pixels: at scale 2 it is asked for 550 by 350 and
  // gives 1100 by 700, so the probes below can use the same coordinates.
  shot.pixbuf = gdk_pixbuf_get_from_window(top, 0, 0, 1100 / gdkScale, 700 / gdkScale);
  ASSERT_TRUE(shot.pixbuf);
  const std::filesystem::path path = screenshotPath("gtk_themed_window.png");
  ASSERT_TRUE(gdk_pixbuf_save(shot.pixbuf, path.c_str(), "png", nullptr, nullptr)) << path;
  // The points avoid the controls: y 300 lies between the path box ending at 269 and the list
  // starting at 327, and y 501 between the button ending at 487 and the notice starting at 553.
  EXPECT_EQ(shot.at(100, 300), rgb(0x0D131C)) << "left panel";
  EXPECT_EQ(shot.at(880, 135), rgb(0x756850)) << "right panel border";
  EXPECT_EQ(shot.at(300, 501), rgb(0x26303A)) << "separator";
  int filled = 0;
  // Row 381 is the middle of the bar's 7 rows, which start at 378. At 50 percent, half of its 598
  // columns are filled, 299; each comparison adds 0 or 1.
  for (int x = 48; x < 48 + 598; ++x) filled += distance(shot.at(x, 381), rgb(0xEDCB80)) < 40;
  EXPECT_EQ(filled, 299) << "half the bar";
  int gold = 0;
  for (int y = 20; y < 73; ++y)
    for (int x = 28; x < 28 + 540; ++x) gold += distance(shot.at(x, y), rgb(0xEDCB80)) < 30;
  EXPECT_GT(gold, 200) << "the logo's text";
  int light = 0;
  for (int y = 490; y < 544; ++y)
    for (int x = 720; x < 1046; ++x) light += distance(shot.at(x, y), rgb(0x0A1219)) < 30;
  EXPECT_GT(light, 50) << "the sign-in button's caption";

  // Typing goes to the focused box and stops at its limit.
  window->setLimit(1009, 4);
  // Five letters against a limit of 4: the e is dropped.
  for (guint k : {GDK_KEY_a, GDK_KEY_b, GDK_KEY_c, GDK_KEY_d, GDK_KEY_e}) key(k);
  EXPECT_EQ(window->text(1009), "abcd");
  window->setText(1009, "logic-set text is not cut");
  EXPECT_EQ(window->text(1009), "logic-set text is not cut");

  // Tab follows creation order over enabled tab stops.
  window->setEnabled(1003, false);
  std::vector<int> visited;
  // From 1009 the stops are 1010 and 1001, then the round starts again with 1012 and 1006. The
  // disabled 1003 would be next in creation order; Shift+Tab goes back from 1006 to 1012.
  for (int i = 0; i < 4; ++i) {
    key(GDK_KEY_Tab);
    visited.push_back(window->focused().value_or(-1));
  }
  EXPECT_EQ(visited, (std::vector<int>{1010, 1001, 1012, 1006}));
  key(GDK_KEY_Tab, GDK_SHIFT_MASK);
  EXPECT_EQ(window->focused(), 1012);

  // Clicks, keys, the disabled button and the disabled window.
  clickOn(1001);
  clickOn(1003);
  key(GDK_KEY_Escape);
  key(GDK_KEY_Return);
  window->setDefaultId(1003);
  key(GDK_KEY_Return);  // a disabled default sends nothing
  window->setEnabled(1003, true);
  clickOn(1003);
  window->setWindowEnabled(false);
  clickOn(1001);
  key(GDK_KEY_Escape);
  window->setWindowEnabled(true);
  // Eight clicks and keys give four commands: nothing comes from the disabled 1003, from Return
  // while it is the default, or from the two inputs to the disabled window. With no default set,
  // Return gives kIdOk.
  EXPECT_EQ(commands,
            (std::vector<Command>{
                {1001, kClicked}, {kIdCancel, kClicked}, {kIdOk, kClicked}, {1003, kClicked}}));

  // The list: only the player's pick is a command.
  commands.clear();
  window->selectItem(1006, 1);
  EXPECT_EQ(window->text(1006), "台灣備用線路");
  // Acts on the GTK widget directly, which emits its changed signal as a player's pick would. The
  // single command also proves that selectItem above sent none.
  gtk_combo_box_set_active(GTK_COMBO_BOX(gtkControlOf(*window, 1006)), 0);
  EXPECT_EQ(commands, (std::vector<Command>{{1006, kSelectionChanged}}));
  EXPECT_EQ(window->selectedItem(1006), 0);
  setThemeProgress208(0);
}

TEST_F(GtkFixture, TimersPostsCloseAndDestroyRunOnTheGuiThread) {
  int ticks = 0, closes = 0, destroyed = 0;
  WindowSpec spec;
  spec.title = "t";
  spec.clientWidth = 200;
  spec.clientHeight = 100;
  spec.events.timer = [&](int id) { ticks += id == 3; };
  spec.events.close = [&] { ++closes; };
  spec.events.destroyed = [&] {
    ++destroyed;
    backend->quit();
  };
  base::Result<std::shared_ptr<Window>> w = backend->createWindow(std::move(spec));
  ASSERT_TRUE(w.has_value());
  window = *w;
  window->show();
  window->setTimer(3, std::chrono::milliseconds(5));
  ASSERT_TRUE(pumpUntil([&] { return ticks >= 2; }));
  window->killTimer(3);
  const int stopped = ticks;
  // At least 100 ms pass, enough for many more 5 ms ticks if the timer still ran.
  settle();
  EXPECT_EQ(ticks, stopped);

  // Makes the request a close button would, and it is handled later from the event loop, hence the
  // pumping.
  gtk_window_close(GTK_WINDOW(gtkWindowOf(*window)));
  ASSERT_TRUE(pumpUntil([&] { return closes == 1; }));
  EXPECT_FALSE(window->destroyed()) << "the logic decides";

  const std::thread::id gui = std::this_thread::get_id();
  std::thread::id ranOn;
  // The closure is posted from another thread and waits, as nothing pumps before run(). Joining
  // first means it is already queued when run() starts. run() then executes it on the GUI thread,
  // destroy() fires the destroyed handler, and the quit() in there lets run() return.
  std::jthread worker([&] {
    backend->post([&] {
      ranOn = std::this_thread::get_id();
      window->destroy();
    });
  });
  worker.join();
  EXPECT_FALSE(backend->run());
  EXPECT_EQ(ranOn, gui);
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(window->destroyed());
  // The Window object outlives its GTK window, and the lookup gives null from then on.
  EXPECT_EQ(gtkWindowOf(*window), nullptr);
}

TEST_F(GtkFixture, AnOwnedWindowSitsOverItsDisabledOwnerAndGoesFirst) {
  std::vector<std::string> order;
  WindowSpec mainSpec{.title = "main", .clientWidth = 600, .clientHeight = 400};
  mainSpec.events.command = [&](int id, int code) { commands.push_back({id, code}); };
  mainSpec.events.destroyed = [&] { order.push_back("main"); };
  window = backend->createWindow(std::move(mainSpec)).value();
  ASSERT_FALSE(window->addControl({.kind = ControlClass::Button,
                                   .id = 1002,
                                   .text = "註冊帳號",
                                   .rect = {10, 10, 128, 34},
                                   .style = kOwnerDraw | kTabStop}));
  window->show();
  settle();
  WindowSpec ownedSpec{.title = "註冊帳號",
                       .clientWidth = 440,
                       .clientHeight = 348,
                       .placement = Placement::CentreOverOwner,
                       .owner = window.get()};
  ownedSpec.events.destroyed = [&] { order.push_back("owned"); };
  std::shared_ptr<Window> owned = backend->createWindow(std::move(ownedSpec)).value();
  const Rect outer = window->frame(), inner = owned->frame();
  // With an outer frame of 600 by 400 the offsets are (600 - 440) / 2 = 80 and (400 - 348) / 2 =
  // 26.
  EXPECT_EQ(inner.x, outer.x + (outer.width - 440) / 2);
  EXPECT_EQ(inner.y, outer.y + (outer.height - 348) / 2);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(gtkWindowOf(*owned))),
            GTK_WINDOW(gtkWindowOf(*window)));
  owned->show();
  window->setWindowEnabled(false);
  settle();
  // With those offsets the button's middle, (74, 27), lies just left of the owned window, which
  // starts at x 80. The click therefore reaches the owner, and it is the disabling that stops it.
  clickOn(1002);
  EXPECT_TRUE(commands.empty()) << "a disabled window takes no clicks";
  window->setWindowEnabled(true);
  clickOn(1002);
  EXPECT_EQ(commands, (std::vector<Command>{{1002, kClicked}}));
  // Destroying the owner takes the owned window with it, the owned one first. The test's own
  // shared_ptr keeps that object alive to be asked.
  window->destroy();
  EXPECT_EQ(order, (std::vector<std::string>{"owned", "main"}));
  EXPECT_TRUE(owned->destroyed());
}

TEST_F(GtkFixture, AWindowWithoutACloseBoxIgnoresCloseRequests) {
  int closes = 0;
  WindowSpec spec;
  spec.title = "QJ 登入器正在升級";
  spec.placement = Placement::At;
  spec.x = 250;
  spec.y = 220;
  spec.clientWidth = 540;
  spec.clientHeight = 110;
  spec.closeBox = false;
  spec.events.close = [&] { ++closes; };
  base::Result<std::shared_ptr<Window>> w = backend->createWindow(std::move(spec));
  ASSERT_TRUE(w.has_value());
  window = *w;
  ASSERT_FALSE(window->addControl({.kind = ControlClass::Static,
                                   .id = 100,
                                   .text = "正在下載並校驗登入器更新，請稍候……",
                                   .rect = {20, 20, 495, 45}}));
  window->show();
  settle();
  gtk_window_close(GTK_WINDOW(gtkWindowOf(*window)));
  // There is no event to wait for, so the request simply gets time to be handled before closes is
  // checked.
  settle();
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE(window->destroyed());
  EXPECT_EQ(window->frame().x, 250);
  EXPECT_EQ(window->frame().y, 220);
  Screenshot shot;
  shot.pixbuf =
      gdk_pixbuf_get_from_window(gtk_widget_get_window(gtkWindowOf(*window)), 0, 0, 540, 110);
  ASSERT_TRUE(shot.pixbuf);
  ASSERT_TRUE(gdk_pixbuf_save(shot.pixbuf, screenshotPath("gtk_progress_window.png").c_str(), "png",
                              nullptr, nullptr));
}

}  // namespace
}  // namespace ui
