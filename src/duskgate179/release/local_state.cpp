#include "duskgate179/release/local_state.h"

namespace duskgate {

OwnedTasks::~OwnedTasks() {
  // A task may start another before it ends (a run's end step starts the
  // next run), so take turns until none is left; joining happens outside
  // mu_, which start() needs.
  for (;;) {
    std::vector<Task> ending;
    {
      std::lock_guard lock(mu_);
      ending.swap(tasks_);
    }
    if (ending.empty()) return;
    for (Task& t : ending) {
      if (t.cancel) t.cancel();
    }
    ending.clear();
  }
}

void OwnedTasks::start(std::function<void()> cancel, std::function<void()> body) {
  std::vector<Task> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished->load()) {
      finished.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back({std::move(cancel), done, std::jthread([body = std::move(body), done] {
                      body();
                      done->store(true);
                    })});
  // `finished` joins here: those threads have returned from their bodies.
}

}  // namespace duskgate
