/*
 * Publishes progress in two ways: a throttled count fed by reads, and a queue that passes events
 * from several threads to one callback without overlapping calls.
 */
#include "clientdist/progress.h"

#include <algorithm>
#include <chrono>

namespace clientdist {

fileProgress newFileProgress(ProgressFunc callback, std::string_view phase, int64_t total,
                             int64_t processTotal, const base::Clock& clock) {
  fileProgress fp;
  if (!callback) return fp;
  fp.callback_ = std::move(callback);
  fp.clock_ = &clock;
  fp.event_.Phase = std::string(phase);
  fp.event_.Total = total;
  fp.event_.ProcessTotal = processTotal;
  fp.callback_(fp.event_);
  return fp;
}

void fileProgress::reach(int64_t position) {
  if (!callback_) return;
  int64_t p = std::min(position, event_.ProcessTotal);
  if (p <= event_.ProcessedBytes) return;
  event_.ProcessedBytes = p;
  auto now = clock_->now();
  // The comparison is strict, so a gap of 99,999,999 ns is held back and one of 100,000,000 ns
  // publishes.
  bool due = !lastPublished_ || now - *lastPublished_ > std::chrono::nanoseconds(99'999'999);
  if (p != event_.ProcessTotal && !due) return;
  lastPublished_ = now;
  callback_(event_);
}

base::Result<size_t> progressFileReader::read(std::span<char> buf) {
  auto n = inner_.read(buf);
  if (n && *n > 0) progress_.reach(progress_.processedBytes() + static_cast<int64_t>(*n));
  return n;
}

void ProgressQueue::deliver(std::unique_lock<std::mutex>& lock, const ProgressFunc& out) {
  if (delivering_) return;
  delivering_ = true;
  // The queue is tested again after each relock, so an event pushed while out ran unlocked goes
  // out in this same loop.
  while (!pending_.empty()) {
    Progress p = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    out(p);
    lock.lock();
  }
  delivering_ = false;
}

}  // namespace clientdist
