#include "ui/progress_window.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "ui/gtk_backend.h"

namespace ui {

namespace {

constexpr int kTextId = 100;

struct ProgressState {
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  std::mutex mu;
  std::condition_variable_any wake;
  std::once_flag stopped;
  std::jthread task;  // last: joined before the rest goes
};

base::Result<std::shared_ptr<Backend>> openDefault() {
  base::Result<std::unique_ptr<Backend>> b = openGtkBackend();
  if (!b) return b.error();
  return std::shared_ptr<Backend>(std::move(*b));
}

// The window's whole life, on its own thread: without a window (no display,
// creation refused) it ends at once and the update goes on.
void windowTask(std::stop_token stop, ProgressState& s, const UpdateProgressOptions& options) {
  base::Result<std::shared_ptr<Backend>> backend = options.open ? options.open() : openDefault();
  if (!backend) return;
  WindowSpec spec;
  spec.title = "QJ 登入器正在升級";
  spec.placement = Placement::At;
  spec.x = 250;
  spec.y = 220;
  spec.clientWidth = 540;
  spec.clientHeight = 110;
  spec.closeBox = false;
  base::Result<std::shared_ptr<Window>> window = (*backend)->createWindow(std::move(spec));
  if (!window) return;
  Window& w = **window;
  (void)w.addControl({.kind = ControlClass::Static,
                      .id = kTextId,
                      .text = "正在下載並校驗登入器更新，請稍候……",
                      .rect = {20, 20, 495, 45}});
  w.show();
  (*backend)->pump();
  std::unique_lock lock(s.mu);
  while (!stop.stop_requested()) {
    lock.unlock();
    w.setText(kTextId, updateProgressText210(s.done.load(), s.total.load()));
    (*backend)->pump();
    lock.lock();
    s.wake.wait_for(lock, stop, options.tick, [] { return false; });
  }
  lock.unlock();
  w.destroy();
  (*backend)->pump();
}

}  // namespace

std::string updateProgressText210(int64_t done, int64_t total) {
  if (total <= 0) return "正在連線至更新伺服器……";
  constexpr double kMiB = 1 << 20;
  const auto percent = static_cast<int64_t>(static_cast<__int128>(done) * 100 / total);
  return fmt::format("正在下載登入器：{:.1f} / {:.1f} MB（{}%）\n下載完成後自動校驗並重新開啟。",
                     done / kMiB, total / kMiB, percent);
}

UpdateProgress beginUpdateProgress210(UpdateProgressOptions options) {
  auto s = std::make_shared<ProgressState>();
  // The task holds the state by reference: the state owns the task and
  // joins it when the last function goes, stopped or not.
  s->task = std::jthread([&state = *s, options = std::move(options)](std::stop_token stop) {
    windowTask(stop, state, options);
  });
  UpdateProgress p;
  p.set = [s](int64_t done, int64_t total) {
    s->done.store(done);
    s->total.store(total);
  };
  p.stop = [s] {
    std::call_once(s->stopped, [&] {
      s->task.request_stop();
      s->task.join();
    });
  };
  return p;
}

}  // namespace ui
