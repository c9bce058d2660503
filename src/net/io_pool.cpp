#include "net/io_pool.h"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <vector>

namespace net {

namespace {

class IoPool {
 public:
  IoPool() : guard_(boost::asio::make_work_guard(ioc_)) {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  // Operations still pending at exit are abandoned: nobody waits for them.
  ~IoPool() {
    guard_.reset();
    ioc_.stop();
    threads_.clear();  // joins
  }

  boost::asio::io_context& ioc() { return ioc_; }

 private:
  // TLS decryption runs in the handlers, so the four download workers of an
  // install need a thread each to receive at full speed.
  static constexpr int kThreads = 4;
  boost::asio::io_context ioc_{kThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::jthread> threads_;
};

IoPool& pool() {
  static IoPool p;
  return p;
}

}  // namespace

boost::asio::io_context& sharedIoContext() { return pool().ioc(); }

bool onSharedIoThread() { return pool().ioc().get_executor().running_in_this_thread(); }

}  // namespace net
