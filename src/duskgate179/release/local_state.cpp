#include "duskgate179/release/local_state.h"

namespace duskgate {

ownedTasks::~ownedTasks() {
  std::vector<task> all;
  {
    std::lock_guard lock(mu_);
    all = std::move(tasks_);
  }
  for (task& t : all) {
    if (t.cancel) t.cancel();
  }
  // The jthreads join as `all` goes.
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
