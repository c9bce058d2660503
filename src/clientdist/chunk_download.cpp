#include "clientdist/chunk_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/queue.h"
#include "base/text.h"
#include "clientdist/file_hash.h"
#include "net/errors.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;

constexpr int kWorkers = 4;
constexpr int kPasses = 3;

std::string cacheName(std::string_view digest) { return fmt::format("{}/{}", kChunksDir, digest); }

base::Error sourceError(base::Error err, bool retry) {
  return base::Error::make<chunkSourceError>(std::move(err), retry);
}

// A child context that ends after d; the context itself when d is no limit.
base::Context timerFor(const base::Context& ctx, std::chrono::nanoseconds d) {
  return d > 0ns ? ctx.withTimeout(d) : ctx;
}

// The response body with its idle timer re-armed for every read, so a
// stalled body ends while a slow but moving one goes on.
class chunkIdleReader : public base::Reader {
 public:
  chunkIdleReader(net::ResponseStream& body, const base::Context& request,
                  std::chrono::nanoseconds idle)
      : body_(body), request_(request), idle_(idle) {}

  base::Result<size_t> read(std::span<char> buf) override {
    base::Context timer = timerFor(request_, idle_);
    auto n = body_.read(timer, buf);
    if (!n && timer.done() && !request_.done())
      return wrapWith("等待分塊資料逾時：", base::ErrDeadlineExceeded);
    return n;
  }

 private:
  net::ResponseStream& body_;
  base::Context request_;
  std::chrono::nanoseconds idle_;
};

// The temporary file of one request: closed and its name removed on every
// way out unless it was published.
struct partFile {
  const installStore& store;
  std::string rel;
  platform::Fd fd;
  bool published = false;

  ~partFile() {
    fd.reset();
    if (!published) (void)platform::unlinkAt(store.r, rel);
  }
};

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

// Refuses a head that cannot carry the chunk as it is.
base::Error checkHead(const net::ResponseStream& s, int64_t size) {
  int status = s.status();
  if (status != 200) return sourceError(base::errorf("HTTP {}", status), retryableStatus(status));
  std::string enc = s.header("Content-Encoding");
  if (!enc.empty() && !base::equalFold(enc, "identity"))
    return sourceError(base::errorf("不支援的分塊編碼 {}", base::quote(enc)), false);
  if (auto declared = s.contentLength(); declared && *declared != static_cast<uint64_t>(size)) {
    return sourceError(base::errorf("線路回傳的長度 {}，應為 {} 位元組", *declared, size),
                       *declared < static_cast<uint64_t>(size));
  }
  return {};
}

// Flushes the verified temporary file and moves it to its cache name
// without replacing anything. The folder is not synced: a move lost in a
// crash leaves a temporary file for the clean-up and a chunk to fetch again.
base::Error publishChunk(const installStore& store, partFile& part, std::string_view cachePath) {
  if (base::Error err = platform::syncFile(part.fd)) return err;
  part.fd.reset();
  if (base::Error err = store.check(cachePath, true)) return err;
  base::Error err = platform::renameNoReplaceUnsyncedAt(store.r, part.rel, store.r, cachePath);
  if (platform::isExists(err)) return base::newError("chunk cache destination appeared");
  if (err) return err;
  part.published = true;
  return {};
}

}  // namespace

base::Error wrapWith(std::string_view prefix, const base::Error& cause) {
  return base::withCause(fmt::format("{}{}", prefix, cause.message()), cause);
}

base::Error copyInto(base::Reader& body, const platform::Fd& out, int64_t limit, base::Sha256& hash,
                     int64_t& copied, const std::function<void(int64_t)>& onCopied) {
  std::vector<char> buf(kCopyBufferSize);
  while (copied < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), limit - copied));
    auto n = body.read(std::span<char>(buf.data(), want));
    if (!n) return n.error();
    if (*n == 0) return {};
    if (base::Error err = platform::writeAll(out, std::string_view(buf.data(), *n))) return err;
    hash.update(buf.data(), *n);
    copied += static_cast<int64_t>(*n);
    if (onCopied) onCopied(copied);
  }
  return {};
}

bool retryableStatus(int status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::string ChunkDownloadError::message() const {
  return fmt::format("分塊 {}，嘗試 {} 次，{}", Digest, Attempts, Cause.message());
}

base::Error chunkTransferError(base::Error err) {
  if (base::as<base::SystemError>(err)) return err;
  bool retry =
      base::is(err, ErrUnexpectedEOF) || net::isTimeout(err) || net::isTransportFailure(err);
  return sourceError(std::move(err), retry);
}

resumeRouteState::resumeRouteState(std::vector<net::HttpsUrl> routes, const DownloadOptions& opts)
    : order(std::move(routes)), options(opts) {
  if (options.IdleTimeout <= 0ns) options.IdleTimeout = 15s;
  if (options.SlowWindow <= 0ns) options.SlowWindow = 25s;
  if (options.MinBytesPerSecond <= 0) options.MinBytesPerSecond = 262144;
}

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
                          std::chrono::nanoseconds bodyIdleTimeout) {
  base::Context request = ctx.withCancel();
  struct cancelOnExit {
    base::Context& c;
    ~cancelOnExit() { c.cancel(); }
  } cancelRequest{request};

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
  partFile part{store, rel, std::move(opened->File)};

  chunkIdleReader body(**stream, request, bodyIdleTimeout);
  base::Sha256 hash;
  int64_t received = 0;
  if (base::Error err = copyInto(body, part.fd, size + 1, hash, received)) {
    return chunkTransferError(wrapWith(fmt::format("已接收 {}/{} 位元組：", received, size), err));
  }
  if (received < size) {
    return sourceError(
        wrapWith(fmt::format("已接收 {}/{} 位元組：", received, size), ErrUnexpectedEOF), true);
  }
  if (received > size || base::sha256Hex(hash.finish()) != digest)
    return sourceError(base::newError("分塊大小或 SHA-256 與簽名清單不符"), false);
  if (request.done()) return request.err();
  return publishChunk(store, part, cachePath);
}

namespace {

// Drops a cached copy that failed verification; true in ok when a valid one
// is already there.
base::Error checkCachedChunk(const installStore& store, const base::Context& ctx,
                             const std::string& rel, int64_t size, std::string_view digest,
                             bool& ok) {
  auto verified = hashFileProgress(store, ctx, rel, size, digest, nullptr);
  ok = verified.has_value();
  if (ok) return {};
  if (ctx.done()) return ctx.err();
  if (base::is(verified.error(), ErrUnsafeClientInstallPath)) return verified.error();
  if (platform::isNotFound(verified.error())) return {};
  base::Error err = platform::unlinkAt(store.r, rel);
  return platform::isNotFound(err) ? base::Error() : err;
}

}  // namespace

base::Error obtainChunk(const installStore& store, const base::Context& ctx,
                        const std::shared_ptr<net::HttpsClient>& client,
                        const std::vector<net::HttpsUrl>& mirrors, int64_t size,
                        std::string_view digest, const chunkDownloadSettings& settings) {
  const std::string rel = cacheName(digest);
  bool cached = false;
  if (base::Error err = checkCachedChunk(store, ctx, rel, size, digest, cached)) return err;
  if (cached) return {};

  int attempts = 0;
  base::Error cause;
  std::vector<const net::HttpsUrl*> candidates;
  for (const net::HttpsUrl& m : mirrors) candidates.push_back(&m);
  const std::chrono::nanoseconds waits[] = {0ns, settings.secondPassWait, settings.thirdPassWait};
  for (int pass = 0; pass < kPasses && !candidates.empty(); ++pass) {
    if (pass > 0 && base::sleepFor(ctx, waits[pass])) return ctx.err();
    std::vector<const net::HttpsUrl*> again;
    for (const net::HttpsUrl* m : candidates) {
      if (ctx.done()) return ctx.err();
      ++attempts;
      base::Error err =
          downloadChunk(store, ctx, *client, chunkURL(*m, digest), rel, pass > 0, size, digest,
                        settings.responseTimeout, settings.bodyIdleTimeout);
      if (!err) return {};
      if (ctx.done()) return ctx.err();
      const chunkSourceError* source = base::as<chunkSourceError>(err);
      if (!source) return err;
      cause = wrapWith(fmt::format("{}：", m->hostHeader()), err);
      if (source->retry()) again.push_back(m);
    }
    candidates = std::move(again);
  }
  return base::Error::make<ChunkDownloadError>(std::string(digest), attempts, std::move(cause));
}

namespace {

// The shared state of one obtainChunks run. mu guards every member below it
// and every call of the progress callback.
class chunkRun {
 public:
  chunkRun(const installStore& store, const base::Context& ctx,
           const std::shared_ptr<net::HttpsClient>& client,
           const std::vector<net::HttpsUrl>& mirrors,
           const std::map<std::string, fileStamp>& verifiedCache, int64_t totalBytes,
           const ProgressFunc& progress, const chunkDownloadSettings& settings)
      : store_(store),
        ctx_(ctx),
        client_(client),
        mirrors_(mirrors),
        verified_(verifiedCache),
        total_(totalBytes),
        progress_(progress),
        settings_(settings) {
    if (store.download.Resume) routes_.emplace(mirrors, store.download);
  }

  void work(base::BoundedQueue<const wantedChunk*>& feed) {
    for (;;) {
      auto next = feed.pop(ctx_);
      if (!next || ctx_.done()) return;
      const wantedChunk& w = **next;
      bool local = store_.local214.count(w.chunk.SHA256) > 0;
      base::Error err = local ? base::Error() : obtain(w.chunk);
      if (!finish(w, local, err)) return;
    }
  }

  // The first error, else the context's own.
  base::Error result() {
    std::lock_guard lock(mu_);
    return first_ ? first_ : ctx_.err();
  }

 private:
  base::Error obtain(const Chunk& c) {
    if (auto it = verified_.find(c.SHA256); it != verified_.end()) {
      auto f = store_.openRegular(cacheName(c.SHA256), platform::kReadOnly, 0);
      if (!f) return f.error();
      if (f->Stamp != it->second)
        return base::newError("verified cache changed after disk preflight; retry installation");
      return {};
    }
    if (!routes_) return obtainChunk(store_, ctx_, client_, mirrors_, c.Size, c.SHA256, settings_);
    const resumableChunkFunc resumable =
        settings_.resumable ? settings_.resumable : obtainResumableChunk;
    return resumable(store_, ctx_, client_, *routes_, "/chunks/" + c.SHA256, c,
                     [this](const std::string& route) { setSource(route); });
  }

  // Records the outcome of one chunk; false when the worker must stop.
  bool finish(const wantedChunk& w, bool local, const base::Error& err) {
    std::lock_guard lock(mu_);
    if (err) {
      if (!first_) {
        first_ = base::wrap(err, fmt::format("chunk for {}", w.file));
        ctx_.cancel();
      }
      return false;
    }
    completed_ += w.chunk.Size;
    publishLocked(w.file, local ? phaseLocalReuse : phaseDownload);
    return true;
  }

  void setSource(const std::string& route) {
    std::lock_guard lock(mu_);
    if (route == source_) return;
    source_ = route;
    publishLocked("", phaseDownload);
  }

  void publishLocked(const std::string& file, std::string_view phase) {
    if (!progress_) return;
    progress_(Progress{.Completed = completed_,
                       .Total = total_,
                       .File = file,
                       .Source = source_,
                       .ProcessedBytes = 0,
                       .ProcessTotal = 0,
                       .Phase = std::string(phase)});
  }

  const installStore& store_;
  const base::Context ctx_;
  const std::shared_ptr<net::HttpsClient>& client_;
  const std::vector<net::HttpsUrl>& mirrors_;
  const std::map<std::string, fileStamp>& verified_;
  const int64_t total_;
  const ProgressFunc& progress_;
  const chunkDownloadSettings& settings_;
  std::optional<resumeRouteState> routes_;

  std::mutex mu_;
  base::Error first_;
  int64_t completed_ = 0;
  std::string source_;
};

}  // namespace

base::Error obtainChunks(const installStore& store, const base::Context& ctx,
                         const std::shared_ptr<net::HttpsClient>& client,
                         const std::vector<net::HttpsUrl>& mirrors,
                         const std::map<std::string, fileStamp>& verifiedCache, int64_t totalBytes,
                         const std::vector<wantedChunk>& wanted, const ProgressFunc& progress,
                         const chunkDownloadSettings& settings) {
  base::Context run = ctx.withCancel();
  struct cancelOnExit {
    base::Context& c;
    ~cancelOnExit() { c.cancel(); }
  } cancelRun{run};
  // Workers publish into .chunks, so it exists before the first one starts.
  if (base::Error err = store.mkdirAll(kChunksDir)) return err;

  chunkRun state(store, run, client, mirrors, verifiedCache, totalBytes, progress, settings);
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
  return state.result();
}

}  // namespace clientdist
