// The small window shown while the launcher downloads and checks a new copy
// of itself: a title, one line of text and the download's progress, on a
// thread of its own so that the download runs on the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "ui/window.h"

namespace ui {

struct UpdateProgress {
  // Stores bytes done and bytes in total; any thread, never blocks.
  std::function<void(int64_t done, int64_t total)> set;
  // Closes the window and returns once the window's thread has finished;
  // later calls return at once.
  std::function<void()> stop;
};

struct UpdateProgressOptions {
  // Opens the backend on the window's thread (default: GTK). A failure means
  // no window; the update goes on without one.
  std::function<base::Result<std::shared_ptr<Backend>>()> open;
  // How often the text is refreshed and events handled.
  std::chrono::milliseconds tick{100};
};

// Starts the window's thread and returns the two functions.
UpdateProgress beginUpdateProgress210(UpdateProgressOptions options = {});

// The window's text for these counters.
std::string updateProgressText210(int64_t done, int64_t total);

}  // namespace ui
