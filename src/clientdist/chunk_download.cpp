#include "clientdist/chunk_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/queue.h"
#include "clientdist/file_hash.h"
#include "clientdist/resumable_download.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;

constexpr int kWorkers = 4;

// A child context that ends after d; the context itself when d is no limit.
base::Context timerFor(const base::Context& ctx, std::chrono::nanoseconds d) {
  return d > 0ns ? ctx.withTimeout(d) : ctx;
}

// Sends the request and waits for its head under the response timer.
base::Result<std::unique_ptr<net::ResponseStream>> openChunk(
    const base::Context& request, net::HttpsClient& client, const std::string& url, bool retry,
    std::chrono::nanoseconds responseTimeout) {
  net::Request req{.url = url, .headers = {{"Accept-Encoding", "identity"}}};
  if (retry) req.headers.emplace_back("Cache-Control", "no-cache");
  base::Context timer = timerFor(request, responseTimeout);
  auto stream = client.open(timer, req);
  if (timer.done() && !request.done()) {
    // The stream, if any, closes its connection as it goes.
    return sourceError(wrapWith("等待分塊回應逾時：", base::ErrDeadlineExceeded), true);
  }
  if (!stream) return chunkTransferError(stream.error());
  return stream;
}

// Refuses a head that cannot carry the chunk as it is: the status first,
// then the encoding, then a declared length (retried when it is the shorter).
base::Error checkHead(const net::ResponseStream& s, int64_t size) {
  if (s.status() != 200) return statusError(s.status());
  if (base::Error err = encodingError(s)) return err;
  if (auto declared = s.contentLength(); declared && *declared != static_cast<uint64_t>(size))
    return lengthError(*declared, size, *declared < static_cast<uint64_t>(size));
  return {};
}

}  // namespace

base::Result<std::shared_ptr<net::HttpsClient>> newInstallClient(const net::ClientOptions* base) {
  net::ClientOptions opts = base ? *base : net::ClientOptions{};
  // The chunk timers bound the wait for headers and each body read; the
  // client's own limits for those would cut in first and be misread.
  opts.totalTimeout = std::chrono::milliseconds(0);
  opts.headerTimeout = std::chrono::milliseconds(0);
  opts.readTimeout = std::chrono::milliseconds(0);
  return net::HttpsClient::create(std::move(opts));
}

std::string chunkURL(const net::HttpsUrl& mirror, std::string_view digest) {
  std::string_view path = mirror.target;
  path = path.substr(0, path.find('?'));
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return fmt::format("https://{}{}/chunks/{}", mirror.hostHeader(), path, digest);
}

base::Error downloadChunk(const installStore& store, const base::Context& ctx,
                          net::HttpsClient& client, const std::string& url,
                          std::string_view cachePath, bool retry, int64_t size,
                          std::string_view digest, std::chrono::nanoseconds responseTimeout,
                          std::chrono::nanoseconds bodyIdleTimeout, const ChunkHandOver& handOver) {
  base::Context request = ctx.withCancel();
  base::CancelOnExit cancelRequest(request);

  auto stream = openChunk(request, client, url, retry, responseTimeout);
  if (!stream) return stream.error();
  if (base::Error err = checkHead(**stream, size)) return err;

  auto nonce = installNonce();
  if (!nonce) return nonce.error();
  std::string rel = fmt::format("{}/{}{}", kChunksDir, kPartPrefix, *nonce);
  auto opened =
      store.openRegular(rel, platform::kWriteOnly | platform::kCreate | platform::kExclusive, 0600);
  if (!opened) {
    // The open may fail after creating the name; with a fresh nonce the
    // name can only be ours unless it already existed.
    if (!platform::isExists(opened.error())) (void)platform::unlinkAt(store.r, rel);
    return opened.error();
  }
  IncomingChunk part(store, std::move(opened->File), rel, std::string(cachePath), false);

  chunkIdleReader body(**stream, request, bodyIdleTimeout);
  base::Sha256 hash;
  int64_t received = 0;
  if (base::Error err = copyInto(body, part.file(), 0, size + 1, hash, received)) {
    return chunkTransferError(wrapWith(fmt::format("已接收 {}/{} 位元組：", received, size), err));
  }
  if (received < size) {
    return sourceError(
        wrapWith(fmt::format("已接收 {}/{} 位元組：", received, size), ErrUnexpectedEOF), true);
  }
  if (received > size || base::sha256Hex(hash.finish()) != digest)
    return sourceError(base::newError("分塊大小或 SHA-256 與簽名清單不符"), false);
  if (request.done()) return request.err();
  return handOverChunk(handOver, std::move(part));
}

namespace {

// The mirrors in their given order, each pass over the ones kept from the
// pass before.
class MirrorPasses : public PassRoutes {
 public:
  explicit MirrorPasses(const std::vector<net::HttpsUrl>& mirrors) : pass_(mirrors) {}

  std::optional<net::HttpsUrl> take() override {
    if (at_ == pass_.size()) return std::nullopt;
    return pass_[at_++];
  }
  void keep(const net::HttpsUrl& route) override { kept_.push_back(route); }
  bool nextPass() override {
    pass_ = std::exchange(kept_, {});
    at_ = 0;
    return !pass_.empty();
  }

 private:
  std::vector<net::HttpsUrl> pass_;
  std::vector<net::HttpsUrl> kept_;
  size_t at_ = 0;
};

}  // namespace

base::Error obtainChunk(const installStore& store, const base::Context& ctx,
                        const std::shared_ptr<net::HttpsClient>& client,
                        const std::vector<net::HttpsUrl>& mirrors, int64_t size,
                        std::string_view digest, const ChunkDownloadSettings& settings,
                        const ChunkHandOver& handOver) {
  const std::string rel = chunkCachePath(digest);
  MirrorPasses passes(mirrors);
  return obtainFromRoutes(
      store, ctx, size, digest, {settings.secondPassWait, settings.thirdPassWait}, passes,
      [&](const net::HttpsUrl& mirror, int pass) {
        return downloadChunk(store, ctx, *client, chunkURL(mirror, digest), rel, pass > 0, size,
                             digest, settings.responseTimeout, settings.bodyIdleTimeout, handOver);
      });
}

namespace {

// Flushes downloaded chunks and moves them to their cache names beside the
// workers, kChunkFinishers at a time: the flush waits for the disk, and a
// worker that waited for it would leave its connection idle. Once the run
// has ended, what is still queued is dropped unpublished and done is not
// called for it; a chunk already begun is finished.
class ChunkFinisher {
 public:
  // Told the outcome of a chunk's publish, on the finisher thread, with no
  // lock of the finisher held.
  using DoneFunc = std::function<void(const base::Error&)>;

  ChunkFinisher(const base::Context& run, const ChunkFlushFunc& flush) : run_(run), flush_(flush) {
    for (int i = 0; i < kChunkFinishers; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~ChunkFinisher() { join(); }
  ChunkFinisher(const ChunkFinisher&) = delete;
  ChunkFinisher& operator=(const ChunkFinisher&) = delete;

  // Waits for room, then queues chunk; the run's error when it ends first
  // (chunk dropped).
  base::Error submit(IncomingChunk chunk, DoneFunc done) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return held_ < kChunkFinishers || run_.done(); });
    if (run_.done()) return run_.err();
    ++held_;
    queue_.push_back(Job{std::move(chunk), std::move(done)});
    work_.notify_one();
    return {};
  }

  // Lets the threads empty the queue, then waits for them.
  void join() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_.notify_all();
    threads_.clear();
  }

 private:
  struct Job {
    IncomingChunk chunk;
    DoneFunc done;
  };

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty() || closed_ || run_.done(); });
      if (run_.done()) {
        std::deque<Job> dropped = std::exchange(queue_, {});
        held_ -= static_cast<int>(dropped.size());
        lock.unlock();
        dropped.clear();  // removes their temporary files outside the lock
        return;
      }
      if (queue_.empty()) return;  // closed and drained
      run(lock);
      --held_;
      room_.notify_one();
    }
  }

  // Publishes the first queued job with lock released; the job is gone
  // when lock is taken again.
  void run(std::unique_lock<std::mutex>& lock) {
    {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job.done(job.chunk.publish(flush_));
    }
    lock.lock();
  }

  const base::Context run_;
  const ChunkFlushFunc& flush_;
  std::mutex mu_;
  std::condition_variable room_;  // held_ went down, or the run ended
  std::condition_variable work_;  // a job came, the queue closed, or the run ended
  std::deque<Job> queue_;
  int held_ = 0;  // queued or being published
  bool closed_ = false;
  // Taking mu_ before notifying closes the window between a waiter's
  // predicate check and its sleep.
  base::CancelRegistration wake_ = run_.onCancel([this] {
    std::lock_guard lock(mu_);
    room_.notify_all();
    work_.notify_all();
  });
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// The shared state of one obtainChunks run. mu_ guards every member below
// it up to the finisher. Progress events wait in events_ and one thread at
// a time (a worker or a finisher) hands them to the callback, in the order
// they were made, with mu_ released: a callback that blocks or takes locks
// of its own never holds up a thread that only needs mu_.
class ChunkRun {
 public:
  ChunkRun(const installStore& store, const base::Context& ctx,
           const std::shared_ptr<net::HttpsClient>& client,
           const std::vector<net::HttpsUrl>& mirrors,
           const std::map<std::string, fileStamp>& verifiedCache, int64_t totalBytes,
           const ProgressFunc& progress, const ChunkDownloadSettings& settings)
      : store_(store),
        ctx_(ctx),
        client_(client),
        mirrors_(mirrors),
        verified_(verifiedCache),
        total_(totalBytes),
        progress_(progress),
        settings_(settings),
        finisher_(ctx, settings.flush) {
    if (store.download.Resume) routes_.emplace(mirrors, store.download);
  }

  void work(base::BoundedQueue<const wantedChunk*>& feed) {
    for (;;) {
      auto next = feed.pop(ctx_);
      if (!next || ctx_.done()) return;
      const wantedChunk& w = **next;
      bool local = store_.local214.count(w.chunk.SHA256.hex()) > 0;
      bool handed = false;  // the finisher reports it
      base::Error err = local ? base::Error() : obtain(w, handed);
      if ((err || !handed) && !finish(w, local, err)) return;
    }
  }

  // Waits for the finisher once the workers have stopped; then the first
  // error, else the context's own.
  base::Error result() {
    finisher_.join();
    std::lock_guard lock(mu_);
    return first_ ? first_ : ctx_.err();
  }

 private:
  base::Error obtain(const wantedChunk& w, bool& handed) {
    const Chunk& c = w.chunk;
    if (auto it = verified_.find(c.SHA256.hex()); it != verified_.end()) {
      auto f = store_.openRegular(chunkCachePath(c.SHA256.hex()), platform::kReadOnly, 0);
      if (!f) return f.error();
      if (f->Stamp != it->second)
        return base::newError("verified cache changed after disk preflight; retry installation");
      return {};
    }
    const ChunkHandOver handOver = [this, &w, &handed](IncomingChunk chunk) {
      base::Error err = finisher_.submit(
          std::move(chunk), [this, &w](const base::Error& err) { finish(w, false, err); });
      handed = !err;
      return err;
    };
    if (!routes_)
      return obtainChunk(store_, ctx_, client_, mirrors_, c.Size, c.SHA256.hex(), settings_,
                         handOver);
    const std::string objectPath = "/chunks/" + c.SHA256.hex();
    const auto onSource = [this](const std::string& route) { setSource(route); };
    if (settings_.resumable)
      return settings_.resumable(store_, ctx_, client_, *routes_, objectPath, c, onSource);
    return obtainObject(store_, ctx_, *client_, *routes_, c.Size, c.SHA256.hex(), onSource,
                        objectPath, nullptr, ResumeTimings{}, handOver);
  }

  // Records the outcome of one chunk; false when the worker must stop.
  bool finish(const wantedChunk& w, bool local, const base::Error& err) {
    std::unique_lock lock(mu_);
    if (err) {
      if (!first_) {
        first_ = base::wrap(err, fmt::format("chunk for {}", w.file));
        ctx_.cancel();
      }
      return false;
    }
    completed_ += w.chunk.Size;
    queueLocked(w.file, local ? phaseLocalReuse : phaseDownload);
    deliver(lock);
    lock.unlock();
    if (settings_.onReady) settings_.onReady(w.chunk);
    return true;
  }

  void setSource(const std::string& route) {
    std::unique_lock lock(mu_);
    if (route == source_) return;
    source_ = route;
    queueLocked("", phaseDownload);
    deliver(lock);
  }

  void queueLocked(const std::string& file, std::string_view phase) {
    if (!progress_) return;
    events_.push(Progress{.Completed = completed_,
                          .Total = total_,
                          .File = file,
                          .Source = source_,
                          .ProcessedBytes = 0,
                          .ProcessTotal = 0,
                          .Phase = std::string(phase)});
  }

  void deliver(std::unique_lock<std::mutex>& lock) { events_.deliver(lock, progress_); }

  const installStore& store_;
  const base::Context ctx_;
  const std::shared_ptr<net::HttpsClient>& client_;
  const std::vector<net::HttpsUrl>& mirrors_;
  const std::map<std::string, fileStamp>& verified_;
  const int64_t total_;
  const ProgressFunc& progress_;
  const ChunkDownloadSettings& settings_;
  std::optional<resumeRoutes> routes_;

  std::mutex mu_;
  base::Error first_;
  int64_t completed_ = 0;
  std::string source_;
  ProgressQueue events_;

  ChunkFinisher finisher_;  // last: its threads call finish()
};

}  // namespace

base::Error obtainChunks(const installStore& store, const base::Context& ctx,
                         const std::shared_ptr<net::HttpsClient>& client,
                         const std::vector<net::HttpsUrl>& mirrors,
                         const std::map<std::string, fileStamp>& verifiedCache, int64_t totalBytes,
                         const std::vector<wantedChunk>& wanted, const ProgressFunc& progress,
                         const ChunkDownloadSettings& settings) {
  base::Context run = ctx.withCancel();
  base::CancelOnExit cancelRun(run);
  // Workers publish into .chunks, so it exists before the first one starts.
  if (base::Error err = store.mkdirAll(kChunksDir)) return err;

  ChunkRun state(store, run, client, mirrors, verifiedCache, totalBytes, progress, settings);
  // Capacity 1 is the nearest to an unbuffered hand-over; push also ends
  // with the run, so the feeder never waits on workers that have stopped.
  base::BoundedQueue<const wantedChunk*> feed(1);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kWorkers; ++i) workers.emplace_back([&] { state.work(feed); });
    for (const wantedChunk& w : wanted) {
      if (feed.push(run, &w)) break;
    }
    feed.close();
  }
  // The workers have stopped, so nothing more comes to the finisher.
  return state.result();
}

}  // namespace clientdist
