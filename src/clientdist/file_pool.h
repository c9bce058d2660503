// Work that is independent per file (assembly, full verification) run by a
// few workers at once, each with its own copy buffer. The outcome is the one
// the manifest order gives: the failure of the first file in that order,
// whichever worker failed first in time. Waiting for one flush or read after
// another is what makes a single worker slow, not the disk's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "clientdist/progress.h"

namespace clientdist {

// Counts one phase's bytes from several workers into one fileProgress.
// add() may be called from any thread. The callback runs on one of the
// adding threads, never twice at once and never with a lock held; the count
// it is given never goes back, and the fileProgress's own rate limit holds.
// When every add() has returned, the fileProgress has been given all of them.
class SharedProgress {
 public:
  // Counts nothing when progress is null or inactive; progress must outlive
  // this and is touched only through it meanwhile.
  explicit SharedProgress(fileProgress* progress);
  SharedProgress(const SharedProgress&) = delete;
  SharedProgress& operator=(const SharedProgress&) = delete;

  bool active() const { return progress_ != nullptr; }
  void add(int64_t n);

 private:
  fileProgress* const progress_;
  const int64_t start_;
  std::mutex mu_;
  int64_t counted_ = 0;      // guarded by mu_
  int64_t delivered_ = 0;    // guarded by mu_
  bool delivering_ = false;  // guarded by mu_: some thread is handing counts over
};

// Counts what passes through it into a SharedProgress; both by reference.
// Errors of the inner reader come back unchanged and count nothing.
class SharedProgressReader : public base::Reader {
 public:
  SharedProgressReader(base::Reader& inner, SharedProgress& progress)
      : inner_(inner), progress_(progress) {}
  base::Result<size_t> read(std::span<char> buf) override;

 private:
  base::Reader& inner_;
  SharedProgress& progress_;
};

// The first failing index in index order and its error; index is the count
// and err null when nothing failed.
struct FileFailure {
  size_t index = 0;
  base::Error err;
};

// One file's work: its index, the context to honour (a child of the
// pool's) and the worker's own buffer of kCopyBufferSize bytes.
using FileWork =
    std::function<base::Error(size_t index, const base::Context& ctx, std::span<char> buf)>;

// Runs work for every index below count on up to `workers` workers (the
// calling thread is one of them; 0 counts as 1; threads are std::jthread
// owned by the call). Indexes are taken in increasing order; before taking
// one a worker checks ctx, and once ctx ended that index fails with
// ctx.err(). After a failure no further index is taken and the work of later
// indexes in progress is cancelled through its context (their errors are
// dropped); earlier ones run to their end, and the earliest failure wins.
// Returns once every worker has returned. Blocks; never throws.
FileFailure runFilePool(const base::Context& ctx, size_t count, size_t workers,
                        const FileWork& work);

class FilePool;

// The same pool for files that become ready one by one (an assembly that
// runs while the chunks still arrive): indexes are announced with ready(),
// each once, and a worker takes the lowest one announced. After a failure at
// index k, ready indexes above k are no longer taken but those below still
// are, so the earliest failure in index order wins as in runFilePool. The
// workers are threads of their own; the caller's thread stays free.
class ReadyFilePool {
 public:
  // Starts up to `workers` threads (0 counts as 1), each with its own
  // copy buffer; keeps copies of ctx and work.
  ReadyFilePool(const base::Context& ctx, size_t count, size_t workers, const FileWork& work);
  // Unless finished: takes nothing more, cancels what runs, waits for the
  // workers.
  ~ReadyFilePool();
  ReadyFilePool(const ReadyFilePool&) = delete;
  ReadyFilePool& operator=(const ReadyFilePool&) = delete;

  // index (below count) may be worked on now. Any thread.
  void ready(size_t index);
  // Nothing more will be announced: waits until every announced index has
  // run or been passed over, then for the workers. The failure is the
  // earliest in index order; an index never announced counts as failing
  // with ctx's error, or with "file never became ready" while ctx is live.
  FileFailure finish();

 private:
  std::unique_ptr<FilePool> pool_;
  std::vector<std::jthread> threads_;
};

}  // namespace clientdist
