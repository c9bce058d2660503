#include "clientdist/file_pool.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

#include "clientdist/file_hash.h"

namespace clientdist {

SharedProgress::SharedProgress(fileProgress* progress)
    : progress_(progress && progress->active() ? progress : nullptr),
      start_(progress_ ? progress_->processedBytes() : 0) {}

void SharedProgress::add(int64_t n) {
  if (!progress_ || n <= 0) return;
  std::unique_lock lock(mu_);
  counted_ += n;
  // The thread already handing counts over takes this one along.
  if (delivering_) return;
  delivering_ = true;
  while (delivered_ != counted_) {
    const int64_t at = counted_;
    lock.unlock();
    progress_->reach(start_ + at);
    lock.lock();
    delivered_ = at;
  }
  delivering_ = false;
}

base::Result<size_t> SharedProgressReader::read(std::span<char> buf) {
  auto n = inner_.read(buf);
  if (n && *n > 0) progress_.add(static_cast<int64_t>(*n));
  return n;
}

namespace {

constexpr size_t kIdle = std::numeric_limits<size_t>::max();

const base::Error ErrNeverReady = base::newError("file never became ready");

size_t clampWorkers(size_t workers, size_t count) {
  return std::clamp<size_t>(workers, 1, std::max<size_t>(count, 1));
}

}  // namespace

// Workers take the lowest ready index. runFilePool announces every index at
// once; ReadyFilePool announces them as they come.
class FilePool {
 public:
  FilePool(const base::Context& ctx, size_t count, size_t workers, const FileWork& work)
      : ctx_(ctx),
        count_(count),
        work_(work),
        settled_(count, 0),
        failure_{count, {}},
        running_(workers, kIdle) {
    slots_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) slots_.push_back(ctx.withCancel());
  }

  // Every index at once, and nothing more to come.
  void allReady() {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < count_; ++i) ready_.push(i);
    closed_ = true;
  }

  void ready(size_t index) {
    {
      std::lock_guard lock(mu_);
      if (index >= count_) return;
      ready_.push(index);
    }
    more_.notify_one();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    more_.notify_all();
  }

  // Nothing more is taken, and what runs is cancelled.
  void stop() {
    {
      std::lock_guard lock(mu_);
      closed_ = stopped_ = true;
    }
    for (const base::Context& c : slots_) c.cancel();
    more_.notify_all();
  }

  void runSlot(size_t slot) {
    auto buf = std::make_unique<char[]>(kCopyBufferSize);
    for (;;) {
      size_t index = 0;
      {
        std::unique_lock lock(mu_);
        more_.wait(lock, [&] { return takeable() || closed_ || ctx_.done(); });
        if (!takeable()) {
          running_[slot] = kIdle;
          // Without more to come, a cancelled run leaves the rest undone.
          if (closed_ || ctx_.done()) return;
          continue;
        }
        index = ready_.top();
        ready_.pop();
        running_[slot] = index;
      }
      // Checked once the index is taken, so a file already taken runs into
      // the cancellation itself, as it would one after another.
      base::Error ended = ctx_.err();
      base::Error err = ended ? ended : work_(index, slots_[slot], {buf.get(), kCopyBufferSize});
      {
        std::lock_guard lock(mu_);
        settled_[index] = 1;
      }
      if (err) fail(index, err);
    }
  }

  // Call once no worker runs.
  FileFailure result() {
    std::lock_guard lock(mu_);
    // An index that never ran before the failure, or at all: the run ended
    // first, or it was never announced.
    const size_t upTo = failure_.err ? failure_.index : count_;
    for (size_t i = 0; i < upTo; ++i) {
      if (settled_[i]) continue;
      base::Error why = ctx_.err();
      return {i, why ? why : ErrNeverReady};
    }
    return failure_;
  }

 private:
  // The lowest ready index unless an earlier index failed.
  bool takeable() const {
    return !stopped_ && !ready_.empty() && (!failure_.err || ready_.top() < failure_.index);
  }

  void fail(size_t index, const base::Error& err) {
    std::vector<base::Context> later;
    {
      std::lock_guard lock(mu_);
      if (failure_.err && failure_.index < index) return;
      failure_ = {index, err};
      for (size_t slot = 0; slot < running_.size(); ++slot)
        if (running_[slot] != kIdle && running_[slot] > index) later.push_back(slots_[slot]);
    }
    // Their outcome no longer matters; cancelling outside the lock keeps
    // cancellation callbacks away from it.
    for (const base::Context& c : later) c.cancel();
    more_.notify_all();
  }

  const base::Context ctx_;
  const size_t count_;
  const FileWork work_;
  std::vector<base::Context> slots_;  // one child of ctx_ per worker
  std::mutex mu_;
  std::condition_variable more_;  // an index became ready, the feed closed or a failure came
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready_;  // guarded by mu_
  std::vector<char> settled_;    // guarded by mu_: per index, taken and run
  bool closed_ = false;          // guarded by mu_
  bool stopped_ = false;         // guarded by mu_
  FileFailure failure_;          // guarded by mu_
  std::vector<size_t> running_;  // guarded by mu_: the index each worker is on, or kIdle
  // Taking mu_ before notifying closes the window between a waiter's
  // predicate check and its sleep.
  base::CancelRegistration wake_ = ctx_.onCancel([this] {
    std::lock_guard lock(mu_);
    more_.notify_all();
  });
};

FileFailure runFilePool(const base::Context& ctx, size_t count, size_t workers,
                        const FileWork& work) {
  workers = clampWorkers(workers, count);
  FilePool pool(ctx, count, workers, work);
  pool.allReady();
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (size_t slot = 1; slot < workers; ++slot) {
      // Too few threads only means less at once; the caller's slot does the rest.
      try {
        threads.emplace_back([&pool, slot] { pool.runSlot(slot); });
      } catch (const std::system_error&) {
        break;
      }
    }
    pool.runSlot(0);
  }
  return pool.result();
}

ReadyFilePool::ReadyFilePool(const base::Context& ctx, size_t count, size_t workers,
                             const FileWork& work) {
  workers = clampWorkers(workers, count);
  pool_ = std::make_unique<FilePool>(ctx, count, workers, work);
  threads_.reserve(workers);
  for (size_t slot = 0; slot < workers; ++slot) {
    try {
      threads_.emplace_back([pool = pool_.get(), slot] { pool->runSlot(slot); });
    } catch (const std::system_error&) {
      // Too few threads only means less at once, but none would run nothing.
      if (slot == 0) throw;
      break;
    }
  }
}

ReadyFilePool::~ReadyFilePool() {
  if (threads_.empty()) return;
  pool_->stop();
  threads_.clear();
}

void ReadyFilePool::ready(size_t index) { pool_->ready(index); }

FileFailure ReadyFilePool::finish() {
  pool_->close();
  threads_.clear();  // joins
  return pool_->result();
}

}  // namespace clientdist
