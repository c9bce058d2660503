#include "clientdist/file_pool.h"

#include <algorithm>
#include <limits>
#include <memory>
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

class FilePool {
 public:
  FilePool(const base::Context& ctx, size_t count, size_t workers, const FileWork& work)
      : ctx_(ctx), count_(count), work_(work), failure_{count, {}}, running_(workers, kIdle) {
    slots_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) slots_.push_back(ctx.withCancel());
  }

  void runSlot(size_t slot) {
    auto buf = std::make_unique<char[]>(kCopyBufferSize);
    for (;;) {
      // Checked before the index is taken, so a file already taken runs
      // into the cancellation itself, as it would one after another.
      base::Error ended = ctx_.err();
      size_t index = 0;
      {
        std::lock_guard lock(mu_);
        if (next_ == count_ || failure_.err) {
          running_[slot] = kIdle;
          return;
        }
        index = next_++;
        running_[slot] = index;
      }
      base::Error err = ended ? ended : work_(index, slots_[slot], {buf.get(), kCopyBufferSize});
      if (err) fail(index, err);
    }
  }

  FileFailure result() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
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
  }

  const base::Context& ctx_;
  const size_t count_;
  const FileWork& work_;
  std::vector<base::Context> slots_;  // one child of ctx_ per worker
  std::mutex mu_;
  size_t next_ = 0;              // guarded by mu_
  FileFailure failure_;          // guarded by mu_
  std::vector<size_t> running_;  // guarded by mu_: the index each worker is on, or kIdle
};

}  // namespace

FileFailure runFilePool(const base::Context& ctx, size_t count, size_t workers,
                        const FileWork& work) {
  workers = std::clamp<size_t>(workers, 1, std::max<size_t>(count, 1));
  FilePool pool(ctx, count, workers, work);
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

}  // namespace clientdist
