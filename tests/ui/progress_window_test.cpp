// The update progress window on the recording backend: its text for the
// counters, its window, and stopping it on every way out.
#include "ui/progress_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ui/recording.h"

namespace ui {
namespace {

// A zero total means the size is not known yet, so the text says "connecting" whatever has
// arrived. Otherwise megabytes are rounded to one decimal while the percentage is cut: 1048575 of
// 1048576 bytes reads 1.0 / 1.0 MB but 99%, so an unfinished download doesn't show 100%. The 2^62
// case breaks if the percentage is computed as done * 100 in 64 bits.
TEST(UpdateProgressText, ShowsMegabytesAndWholePercents) {
  struct Case {
    int64_t done, total;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "正在連線至更新伺服器……"},
      {5, 0, "正在連線至更新伺服器……"},
      {52428800, 104857600,
       "正在下載登入器：50.0 / 100.0 MB（50%）\n下載完成後自動校驗並重新開啟。"},
      {0, 1048576, "正在下載登入器：0.0 / 1.0 MB（0%）\n下載完成後自動校驗並重新開啟。"},
      {1048575, 1048576, "正在下載登入器：1.0 / 1.0 MB（99%）\n下載完成後自動校驗並重新開啟。"},
      {157286, 104857600, "正在下載登入器：0.1 / 100.0 MB（0%）\n下載完成後自動校驗並重新開啟。"},
      {int64_t(1) << 62, int64_t(1) << 62,
       "正在下載登入器：4398046511104.0 / 4398046511104.0 MB（100%）\n"
       "下載完成後自動校驗並重新開啟。"},
  };
  for (const Case& c : cases) EXPECT_EQ(updateProgressText210(c.done, c.total), c.text);
}

// Waits (without a time limit of its own beyond the generous one) until the
// window's text reads `text`.
bool waitForText(RecordingBackend& backend, const std::string& text) {
  // At least 20 seconds in all, since each round sleeps a millisecond or more. The window is
  // looked up afresh each time because it may not exist yet.
  for (int i = 0; i < 20000; ++i) {
    if (auto w = backend.window("QJ 登入器正在升級"); w && w->text(100) == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(UpdateProgressWindow, ShowsTheCountersUntilStoppedOnce) {
  auto backend = std::make_shared<RecordingBackend>();
  UpdateProgress p = beginUpdateProgress210(
      {.open = [&]() -> base::Result<std::shared_ptr<Backend>> { return backend; },
       .tick = std::chrono::milliseconds(1)});
  ASSERT_TRUE(waitForText(*backend, "正在連線至更新伺服器……"));
  std::shared_ptr<RecordingWindow> w = backend->window("QJ 登入器正在升級");
  EXPECT_TRUE(w->shown());
  EXPECT_FALSE(w->spec().closeBox);
  EXPECT_EQ(w->frame(), (Rect{250, 220, 540, 110}));
  std::vector<ControlRecord> controls = w->controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].spec.kind, ControlClass::Static);
  EXPECT_EQ(controls[0].spec.rect, (Rect{20, 20, 495, 45}));
  EXPECT_EQ(controls[0].spec.text, "正在下載並校驗登入器更新，請稍候……");
  EXPECT_EQ(controls[0].spec.style & kOwnerDraw, 0u);
  EXPECT_FALSE(w->requestClose()) << "no close box";

  p.set(52428800, 104857600);
  EXPECT_TRUE(waitForText(
      *backend, "正在下載登入器：50.0 / 100.0 MB（50%）\n下載完成後自動校驗並重新開啟。"));
  // The window must already be destroyed when stop() returns, as the next check does not wait. w
  // keeps the object alive so that it can still be asked.
  p.stop();
  EXPECT_TRUE(w->destroyed());
  p.stop();
  p.set(1, 2);  // after the stop: harmless
}

// Two ways to end up without a window: the opener fails, or it succeeds and the backend refuses to
// create one. In both, stop() must not wait for a window that never comes.
TEST(UpdateProgressWindow, WithoutAWindowStopReturnsAtOnce) {
  auto failing = beginUpdateProgress210({.open = []() -> base::Result<std::shared_ptr<Backend>> {
    return base::newError("no display");
  }});
  failing.stop();
  failing.stop();

  auto backend = std::make_shared<RecordingBackend>();
  backend->failNextWindow(base::newError("refused"));
  // Atomic because the opener may run on another thread than this one.
  std::atomic<bool> opened{false};
  auto refused = beginUpdateProgress210({.open = [&]() -> base::Result<std::shared_ptr<Backend>> {
    opened = true;
    return backend;
  }});
  refused.stop();
  // Passes only if the opener has run by the time stop() returns.
  EXPECT_TRUE(opened);
  EXPECT_TRUE(backend->windows().empty());
}

TEST(UpdateProgressWindow, DroppingTheFunctionsUnstoppedEndsTheTask) {
  auto backend = std::make_shared<RecordingBackend>();
  {
    UpdateProgress p = beginUpdateProgress210(
        {.open = [&]() -> base::Result<std::shared_ptr<Backend>> { return backend; },
         .tick = std::chrono::milliseconds(1)});
    ASSERT_TRUE(waitForText(*backend, "正在連線至更新伺服器……"));
  }
  // Checked without waiting: destroying p, with no stop() call, has to leave the window destroyed.
  EXPECT_TRUE(backend->window("QJ 登入器正在升級")->destroyed());
}

}  // namespace
}  // namespace ui
