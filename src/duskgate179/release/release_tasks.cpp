// launcher::releaseTaskSet: the work tasks the launcher owns.
#include <utility>

#include "duskgate179/launcher.h"

namespace duskgate {

void launcher::releaseTaskSet::start(std::function<void()> cancel, std::function<void()> body) {
  std::lock_guard lock(m_);
  // A finished task only returns from its body; joining it here is brief.
  std::erase_if(tasks_, [](task& t) { return t.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(
      task{std::move(cancel), finished, std::jthread([finished, body = std::move(body)] {
             body();
             finished->store(true);
           })});
}

launcher::releaseTaskSet::~releaseTaskSet() {
  // A task's end step may start the next run, so take turns until none is
  // left; joining happens outside m_, which start() needs.
  for (;;) {
    std::vector<task> ending;
    {
      std::lock_guard lock(m_);
      ending.swap(tasks_);
    }
    if (ending.empty()) return;
    for (task& t : ending)
      if (t.cancel) t.cancel();
    ending.clear();
  }
}

}  // namespace duskgate
