// The launcher's window on the real toolkit (scripts/test runs the gui label
// under Xvfb): a launcher with a verified client, the window as runNative
// opens it, screenshots of the confirm, installing and ready pages and of
// the registration window saved under the build folder and checked by pixel
// probes, and the window closing when the launcher's root context ends.
// Skipped without a display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/gtk_backend.h"
#include "ui/native_window.h"
#include "ui/native_window_fixture.h"
#include "ui/registration_window.h"
#include "ui/theme.h"

namespace ui {
namespace {

struct Shot {
  GdkPixbuf* pixbuf = nullptr;
  explicit Shot(Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(gtkWindowOf(w));
    pixbuf = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk),
                                        gdk_window_get_height(gdk));
  }
  ~Shot() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;

  Colour at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) +
                      x * gdk_pixbuf_get_n_channels(pixbuf);
    return Colour{p[0], p[1], p[2]};
  }
  // Pixels of the design rectangle within `near` of c.
  int count(double scale, double x, double y, double w, double h, Colour c, int near = 30) const {
    int n = 0;
    for (int py = px(scale, y); py < px(scale, y + h); ++py)
      for (int px_ = px(scale, x); px_ < px(scale, x + w); ++px_) {
        const Colour got = at(px_, py);
        n += std::abs(got.r - c.r) + std::abs(got.g - c.g) + std::abs(got.b - c.b) <= near;
      }
    return n;
  }
  // Under GDK_SCALE a window's size is whole logical pixels: an odd device
  // size comes out one pixel short.
  void expectSize(Window& w, int width, int height) const {
    const int slack = gdk_window_get_scale_factor(gtk_widget_get_window(gtkWindowOf(w))) - 1;
    EXPECT_NEAR(gdk_pixbuf_get_width(pixbuf), width, slack);
    EXPECT_NEAR(gdk_pixbuf_get_height(pixbuf), height, slack);
  }
  void save(const std::string& name) const {
    std::filesystem::path dir = DG_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / name;
    EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr)) << path;
  }
};

gboolean noteDrawn(GtkWidget*, cairo_t*, gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return FALSE;
}

// Handles events until the window has been drawn, then a little more so
// the X server holds every control's pixels.
void settleDrawn(Backend& backend, Window& w) {
  bool drawn = false;
  const gulong handler =
      g_signal_connect_after(gtkWindowOf(w), "draw", G_CALLBACK(noteDrawn), &drawn);
  for (int i = 0; i < 10000 && !drawn; ++i) {
    backend.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_signal_handler_disconnect(gtkWindowOf(w), handler);
  EXPECT_TRUE(drawn) << "the window was never drawn";
  gdk_display_sync(gdk_display_get_default());
  for (int i = 0; i < 50; ++i) {
    backend.pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(NativeWindowGui, TheReadyPageAndTheRegistrationWindowOnTheToolkit) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  testing::WindowHarness h;
  h.makeReady();
  h.l().recentAccount = "player01";
  h.l().releaseView.Notice = "本週四 10:00 例行維護。";
  NativeSetup setup;
  bool probed = false;
  setup.shown = [&](nativeGUI& gui) {
    // However the probes end, the next refresh closes the window for good.
    struct CancelAtEnd {
      base::Context root;
      ~CancelAtEnd() { root.cancel(); }
    } end{h.l().ctx};
    Window& main = *gui.window;
    settleDrawn(*gui.backend, main);
    const double s = gui.scale;
    {
      Shot shot(main);
      ASSERT_TRUE(shot.pixbuf);
      shot.save("native_window_ready.png");
      shot.expectSize(main, px(s, 1100), px(s, 700));
      EXPECT_EQ(shot.at(px(s, 400), px(s, 145)), rgb(0x0D131C)) << "left panel";
      EXPECT_EQ(shot.at(px(s, 1050), px(s, 145)), rgb(0x091018)) << "right panel";
      // Ready and idle: the bar is full.
      EXPECT_GE(shot.count(s, 48, 379, 598, 1, rgb(0xEDCB80), 40), px(s, 598) - 2) << "full bar";
      // The sign-in button is enabled in its accent colour, with its caption.
      EXPECT_GT(shot.count(s, 720, 490, 326, 54, rgb(0xD5AC65)), px(s, 326) * px(s, 54) / 2);
      EXPECT_GT(shot.count(s, 720, 490, 326, 54, rgb(0x0A1219)), 50) << "caption";
      // The status line is green when ready.
      EXPECT_GT(shot.count(s, 730, 83, 338, 25, rgb(0x9CC69B)), 20) << "green status";
      // The logo, the version and the result line carry text.
      EXPECT_GT(shot.count(s, 28, 20, 540, 53, rgb(0xEDCB80)), 200) << "logo";
      EXPECT_GT(shot.count(s, 730, 51, 338, 25, rgb(0xD2DDE6), 60), 20) << "version";
      EXPECT_GT(shot.count(s, 720, 560, 326, 54, rgb(0xD2DDE6), 60), 20) << "result line";
    }
    EXPECT_EQ(main.text(1014), "版本  1.2.3");
    EXPECT_EQ(main.text(1009), "player01");
    EXPECT_EQ(main.focused(), 1009);

    gui.command(kIdRegister, kClicked);
    ASSERT_TRUE(gui.registration);
    Window& reg = *gui.registration->form.window;
    settleDrawn(*gui.backend, reg);
    {
      Shot shot(reg);
      ASSERT_TRUE(shot.pixbuf);
      shot.save("native_window_registration.png");
      shot.expectSize(reg, px(s, 440), px(s, 348));
      EXPECT_EQ(shot.at(px(s, 430), px(s, 10)), rgb(0x0D131C)) << "background";
      EXPECT_GT(shot.count(s, 24, 281, 188, 38, rgb(0xD5AC65)), px(s, 188) * px(s, 38) / 2)
          << "register button";
      EXPECT_GT(shot.count(s, 228, 281, 188, 38, rgb(0x0F1924)), px(s, 188) * px(s, 38) / 2)
          << "close button";
      EXPECT_GT(shot.count(s, 24, 204, 392, 58, rgb(0xD2DDE6), 60), 50) << "result line";
    }
    EXPECT_FALSE(main.windowEnabled());
    reg.close();
    EXPECT_TRUE(main.windowEnabled());
    probed = true;
  };
  const base::Error err = runNativeWindow(h.l(), setup);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(probed);
}

// The two pages before a client is ready: the root still to confirm, and an
// install at 50 %, whose bar is filled over half its track.
TEST(NativeWindowGui, TheConfirmAndInstallingPagesOnTheToolkit) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "no display";
  struct Case {
    std::string name;
    std::function<void(duskgate::launcher&)> page;  // with mu held
    int filledPercent;
    std::string pauseCaption, loginCaption, progressText;
  };
  const std::vector<Case> cases = {
      {"confirm",
       [](duskgate::launcher& l) {
         l.installConfirmed = false;
         l.releaseView.Message = "請確認安裝目錄。";
       },
       0, "確認安裝", "請先確認安裝目錄", "請確認安裝目錄。"},
      {"installing",
       [](duskgate::launcher& l) {
         l.releaseView.Busy = true;
         l.releaseView.ProgressKnown = true;
         l.releaseView.ProgressPercent = 50;
         l.releaseView.Progress = "12.5 MB / 25.0 MB";
         l.releaseView.Version = "1.2.3";
       },
       50, "暫停下載", "等待客戶端更新", "50% · 12.5 MB / 25.0 MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WindowHarness h;
    {
      std::lock_guard lock(h.l().mu);
      c.page(h.l());
    }
    NativeSetup setup;
    bool probed = false;
    setup.shown = [&](nativeGUI& gui) {
      struct CancelAtEnd {
        base::Context root;
        ~CancelAtEnd() { root.cancel(); }
      } end{h.l().ctx};
      Window& main = *gui.window;
      settleDrawn(*gui.backend, main);
      const double s = gui.scale;
      Shot shot(main);
      ASSERT_TRUE(shot.pixbuf);
      shot.save("native_window_" + c.name + ".png");
      shot.expectSize(main, px(s, 1100), px(s, 700));
      EXPECT_EQ(shot.at(px(s, 400), px(s, 145)), rgb(0x0D131C)) << "left panel";
      EXPECT_EQ(shot.at(px(s, 1050), px(s, 145)), rgb(0x091018)) << "right panel";
      // The bar's middle row: the filled part, then the track.
      const int track = px(s, 598);
      const int filled = track * c.filledPercent / 100;
      const int gold = shot.count(s, 48, 381, 598, 1, rgb(0xEDCB80), 40);
      EXPECT_NEAR(gold, filled, 2) << "filled part";
      EXPECT_NEAR(shot.count(s, 48, 381, 598, 1, rgb(0x2A3844), 20), track - filled, 2) << "track";
      // The pause button takes clicks in its plain colours; sign-in does not.
      EXPECT_GT(shot.count(s, 48, 447, 190, 40, rgb(0x0F1924), 8), px(s, 190) * px(s, 40) / 2);
      EXPECT_GT(shot.count(s, 48, 447, 190, 40, rgb(0xD2DDE6), 60), 30) << "pause caption";
      EXPECT_GT(shot.count(s, 720, 490, 326, 54, rgb(0x242A30), 8), px(s, 326) * px(s, 54) / 2);
      EXPECT_GT(shot.count(s, 720, 490, 326, 54, rgb(0x768491), 30), 30) << "disabled caption";
      EXPECT_GT(shot.count(s, 48, 397, 598, 39, rgb(0xD2DDE6), 60), 20) << "progress text";
      EXPECT_GT(shot.count(s, 730, 83, 338, 25, rgb(0xD2DDE6), 60), 20) << "status";
      EXPECT_EQ(main.text(kIdPause), c.pauseCaption);
      EXPECT_EQ(main.text(kIdLogin), c.loginCaption);
      EXPECT_EQ(main.text(kIdProgress), c.progressText);
      EXPECT_TRUE(main.enabled(kIdPause));
      EXPECT_FALSE(main.enabled(kIdLogin));
      probed = true;
    };
    const base::Error err = runNativeWindow(h.l(), setup);
    EXPECT_FALSE(err) << err.message();
    EXPECT_TRUE(probed);
  }
}

}  // namespace
}  // namespace ui
