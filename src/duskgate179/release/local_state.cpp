#include "duskgate179/release/local_state.h"

namespace duskgate {

ownedTasks::~ownedTasks() {
  // A task may start another before it ends (a run's end step starts the
  // next run), so take turns until none is left; joining happens outside
  // mu_, which start() needs.
  for (;;) {
    std::vector<task> ending;
    {
      std::lock_guard lock(mu_);
      ending.swap(tasks_);
    }
    if (ending.empty()) return;
    for (task& t : ending) {
      if (t.cancel) t.cancel();
    }
    ending.clear();
  }
}

void ownedTasks::start(std::function<void()> cancel, std::function<void()> body) {
  std::vector<task> finished;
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
