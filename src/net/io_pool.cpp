#include "net/io_pool.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace net {

namespace {

// One io_context per thread rather than one run by all of them: in a shared
// one, every completion of a busy connection woke another thread to run the
// next step, and those wake-ups cost more than the TLS decryption itself.
class IoPool {
 public:
  IoPool() {
    for (int i = 0; i < kThreads; ++i) loops_.push_back(std::make_unique<Loop>());
    for (auto& l : loops_) l->thread = std::jthread([loop = l.get()] { loop->ioc.run(); });
  }

  // Operations still pending at exit are abandoned: nobody waits for them.
  ~IoPool() {
    for (auto& l : loops_) {
      l->guard.reset();
      l->ioc.stop();
    }
    for (auto& l : loops_) l->thread = {};  // joins
  }

  boost::asio::io_context& next() {
    return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->ioc;
  }

  bool onThread() const {
    for (const auto& l : loops_) {
      if (l->ioc.get_executor().running_in_this_thread()) return true;
    }
    return false;
  }

 private:
  // TLS decryption runs in the handlers, so the four download workers of an
  // install need a thread each to receive at full speed.
  static constexpr int kThreads = 4;
  struct Loop {
    boost::asio::io_context ioc{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
        boost::asio::make_work_guard(ioc);
    std::jthread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

IoPool& pool() {
  static IoPool p;
  return p;
}

}  // namespace

boost::asio::io_context& sharedIoContext() { return pool().next(); }

bool onSharedIoThread() { return pool().onThread(); }

}  // namespace net
