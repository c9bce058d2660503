// A bounded multi-producer, multi-consumer queue: the channel between
// background tasks. Every blocking operation also ends when its Context does,
// so a producer never blocks on a consumer that has stopped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/result.h"

namespace base {

inline const Error ErrQueueClosed = newError("queue closed");

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Waits for room; fails with ctx's cause when ctx ends first, or with
  // ErrQueueClosed once closed.
  Error push(const Context& ctx, T value) {
    CancelRegistration reg = wakeOnCancel(ctx);  // before the lock: it may run at once
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.done(); });
    if (closed_) return ErrQueueClosed;
    if (ctx.done()) return ctx.cause();
    items_.push_back(std::move(value));
    cv_.notify_all();
    return {};
  }

  // Adds without waiting; false when full or closed.
  bool tryPush(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Waits for an item; once closed, drains what is left and then fails with
  // ErrQueueClosed; fails with ctx's cause when ctx ends first.
  Result<T> pop(const Context& ctx) {
    CancelRegistration reg = wakeOnCancel(ctx);  // before the lock: it may run at once
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.done(); });
    if (!items_.empty()) {
      T v = std::move(items_.front());
      items_.pop_front();
      cv_.notify_all();
      return v;
    }
    if (closed_) return ErrQueueClosed;
    return ctx.cause();
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  // Wakes every waiter; later pushes fail, pops drain the rest.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  CancelRegistration wakeOnCancel(const Context& ctx) {
    // Taking mu_ before notifying closes the window between the waiter's
    // predicate check and its sleep.
    return ctx.onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace base
