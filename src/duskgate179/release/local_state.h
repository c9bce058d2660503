// What the launcher's discovery of existing installs reads from the system,
// and the tasks it owns for version maintenance. Kept apart from launcher.h
// so tests can replace the sources without a real mount table or registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/mounts.h"
#include "platform/registry.h"

namespace duskgate {

// The bounds of the drive scan.
struct VhmScanLimits {
  std::chrono::milliseconds budget{750};
  size_t totalFolders = 192;
  size_t folderPerDrive = 64;
  size_t roots = 16;
  size_t entriesPerFolder = 40;
  int depth = 3;
  const base::Clock* clock = nullptr;  // none: the system clock
};

// Where discovery looks. Empty members mean the system's own.
struct VhmDiscoverySources {
  // The mount table (the fixed drives are its local block mounts).
  std::function<std::vector<platform::MountPoint>()> mounts;
  // Read for the installers' folders.
  std::shared_ptr<const platform::RegistryReader> registry;
  // The per-user cache folder; empty text when it cannot be determined.
  std::function<std::string()> localAppData;
  VhmScanLimits scan;
};

// Background tasks owned by the launcher, each with the cancel function of
// its context. The destructor cancels every task and joins it; finished
// tasks are joined when the next one starts. Safe from any thread; start
// may be called with the launcher's mu held, since it joins only tasks that
// have already finished.
class OwnedTasks {
 public:
  OwnedTasks() = default;
  OwnedTasks(const OwnedTasks&) = delete;
  OwnedTasks& operator=(const OwnedTasks&) = delete;
  ~OwnedTasks();

  void start(std::function<void()> cancel, std::function<void()> body);

 private:
  struct Task {
    std::function<void()> cancel;
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace duskgate
