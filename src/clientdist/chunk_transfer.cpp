/*
 * Carries one chunk from a route to its cache name. obtainFromRoutes first looks for a valid
 * cached copy, then runs the caller's attempt over the routes in up to three passes, and the kind
 * of error an attempt returns decides whether the route is kept, dropped or the whole chunk given
 * up. Attempts build on the other pieces: copyInto streams and hashes the body, and an
 * IncomingChunk owns the temporary file until publish flushes it and renames it into place.
 */
#include "clientdist/chunk_transfer.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "clientdist/file_hash.h"
#include "net/errors.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;

constexpr int kPasses = 3;
// The most one piece of the body is asked for.
constexpr int64_t kMaxPiece = 4 << 20;
// The most one write takes. A larger write makes the page cache allocate
// large folios, which measured several times slower to fill (fresh
// high-order pages) than the small ones of 64 KiB writes.
constexpr size_t kWriteSlice = 64 << 10;

// Drops a cached copy that fails verification; true when a valid one is
// already there.
base::Result<bool> checkCached(const installStore& store, const base::Context& ctx,
                               const std::string& rel, int64_t size, std::string_view digest) {
  auto verified = hashFileProgress(store, ctx, rel, size, digest, nullptr);
  if (verified) return true;
  // Cancellation is tested before the failure is judged, because an interrupted hash says nothing
  // about the file and must not lead to its deletion. An unsafe path is also left alone; what
  // remains is treated as a bad copy and unlinked.
  if (ctx.done()) return ctx.err();
  if (base::is(verified.error(), ErrUnsafeClientInstallPath)) return verified.error();
  if (platform::isNotFound(verified.error())) return false;
  base::Error err = platform::unlinkAt(store.r, rel);
  if (err && !platform::isNotFound(err)) return err;
  return false;
}

}  // namespace

std::string ChunkDownloadError::message() const {
  return fmt::format("分塊 {}，嘗試 {} 次，{}", Digest, Attempts, Cause.message());
}

// The chunkSourceError type marks a failure as the route's own, which lets obtainFromRoutes go on
// to another route; retry decides whether this one is used in a later pass.
base::Error sourceError(base::Error err, bool retry) {
  return base::Error::make<chunkSourceError>(std::move(err), retry);
}

base::Error chunkTransferError(base::Error err) {
  // A system error stays unwrapped, so obtainFromRoutes stops at once: another mirror would not
  // cure a local failure such as a failed write.
  if (base::as<base::SystemError>(err)) return err;
  bool retry =
      base::is(err, ErrUnexpectedEOF) || net::isTimeout(err) || net::isTransportFailure(err);
  return sourceError(std::move(err), retry);
}

base::Error wrapWith(std::string_view prefix, const base::Error& cause) {
  return base::withCause(fmt::format("{}{}", prefix, cause.message()), cause);
}

// copied is both input and output: it starts at the bytes already counted and stays correct when
// an error ends the copy. Reaching the end of the body early is not an error here, so the caller
// must compare copied with the size it expects. Passing size + 1 as limit exposes an overlong
// body: for a 100-byte chunk, copied becomes 101.
base::Error copyInto(chunkIdleReader& body, const platform::Fd& out, int64_t offset, int64_t limit,
                     base::Sha256& hash, int64_t& copied,
                     const std::function<void(int64_t)>& onCopied) {
  int64_t behind = copied;  // written but not yet handed to write-back
  while (copied < limit) {
    auto piece = body.next(static_cast<size_t>(std::min<int64_t>(kMaxPiece, limit - copied)));
    if (!piece) return piece.error();
    if (piece->empty()) return {};
    // A 150 KiB piece goes out as writes of 64, 64 and 22 KiB, yet is hashed and counted once as a
    // whole.
    for (size_t at = 0; at < piece->size(); at += kWriteSlice) {
      std::string_view slice(piece->data() + at, std::min(kWriteSlice, piece->size() - at));
      if (base::Error err = platform::writeAll(out, slice)) return err;
    }
    hash.update(piece->data(), piece->size());
    copied += static_cast<int64_t>(piece->size());
    if (copied - behind >= kWriteBehindStep) {
      // Only a hint: the flush before publishing reports any write error.
      (void)platform::startWriteBack(out, offset + behind, copied - behind);
      behind = copied;
    }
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

base::Error statusError(int status) {
  return sourceError(base::errorf("HTTP {}", status), retryableStatus(status));
}

base::Error encodingError(const net::ResponseStream& s) {
  std::string enc = s.header("Content-Encoding");
  if (enc.empty() || base::equalFold(enc, "identity")) return {};
  return sourceError(base::errorf("不支援的分塊編碼 {}", base::quote(enc)), false);
}

base::Error lengthError(uint64_t declared, int64_t size, bool retry) {
  return sourceError(base::errorf("線路回傳的長度 {}，應為 {} 位元組", declared, size), retry);
}

// The span returned without onBytes_ comes straight from the body; with it, the data sits in buf_
// and is overwritten by the next call. In that second mode idle_ is not applied, and onBytes_
// hears of each non-empty read. An empty span is what copyInto takes as the end of the body.
base::Result<std::span<const char>> chunkIdleReader::next(size_t max) {
  if (!onBytes_) {
    auto piece =
        idle_ > 0ns ? body_.readBlock(request_, max, idle_) : body_.readBlock(request_, max);
    if (!piece && idle_ > 0ns && base::is(piece.error(), net::ErrReadTimeout))
      return wrapWith("等待分塊資料逾時：", base::ErrDeadlineExceeded);
    return piece;
  }
  buf_.resize(kCopyBufferSize);
  auto n = body_.read(request_, std::span<char>(buf_.data(), std::min(max, buf_.size())));
  if (!n) return n.error();
  if (*n > 0) onBytes_(*n);
  return std::span<const char>(buf_.data(), *n);
}

std::string chunkCachePath(std::string_view digest) {
  return fmt::format("{}/{}", kChunksDir, digest);
}

base::Error moveIntoCache(const installStore& store, std::string_view from, std::string_view to) {
  // The rename itself refuses an existing target, which covers a file that appears between
  // commitChunk's stat and this call.
  base::Error err = platform::renameNoReplaceUnsyncedAt(store.r, from, store.r, to);
  return platform::isExists(err) ? ErrChunkDestinationAppeared : err;
}

base::Error commitChunk(const installStore& store, std::string_view from, std::string_view to) {
  if (base::Error err = store.check(from, false)) return err;
  if (base::Error err = store.check(to, true)) return err;
  auto there = platform::statAt(store.r, to);
  if (there || !platform::isNotFound(there.error())) return ErrChunkDestinationAppeared;
  return moveIntoCache(store, from, to);
}

IncomingChunk::IncomingChunk(const installStore& store, platform::Fd file, std::string from,
                             std::string to, bool keep)
    : store_(&store),
      file_(std::move(file)),
      from_(std::move(from)),
      to_(std::move(to)),
      keep_(keep) {}

// The source is marked settled, otherwise its destructor would unlink the temporary file that now
// belongs to the new object.
IncomingChunk::IncomingChunk(IncomingChunk&& o) noexcept
    : store_(o.store_),
      file_(std::move(o.file_)),
      from_(std::move(o.from_)),
      to_(std::move(o.to_)),
      keep_(o.keep_),
      settled_(std::exchange(o.settled_, true)) {}

IncomingChunk::~IncomingChunk() {
  file_.reset();
  if (!settled_ && !keep_) (void)platform::unlinkAt(store_->r, from_);
}

// The order matters: the data is flushed and the file closed before the cache name exists, so a
// failed flush never leaves a chunk under that name. On any failure settled_ stays false, and the
// destructor removes the temporary file unless keep_ is set.
base::Error IncomingChunk::publish(const ChunkFlushFunc& flush) {
  base::Error flushed = flush ? flush(file_, to_) : platform::syncFile(file_);
  if (flushed) return flushed;
  if (base::Error err = platform::closeFile(file_)) return err;
  if (base::Error err = commitChunk(*store_, from_, to_)) return err;
  settled_ = true;
  return {};
}

base::Error handOverChunk(const ChunkHandOver& handOver, IncomingChunk chunk) {
  return handOver ? handOver(std::move(chunk)) : chunk.publish();
}

std::string resumeRouteKey(const net::HttpsUrl& route) {
  return fmt::format("https://{}{}", route.hostHeader(), route.target);
}

resumeRoutes::resumeRoutes(std::vector<net::HttpsUrl> routes, const DownloadOptions& opts)
    : order(std::move(routes)), options(opts) {
  if (options.IdleTimeout <= 0ns) options.IdleTimeout = 15s;
  if (options.SlowWindow <= 0ns) options.SlowWindow = 25s;
  if (options.MinBytesPerSecond <= 0) options.MinBytesPerSecond = 262144;
}

std::optional<net::HttpsUrl> resumeRoutes::next(const std::set<std::string>& remaining) {
  std::lock_guard lock(mu);
  for (const net::HttpsUrl& r : order) {
    if (remaining.contains(resumeRouteKey(r))) return r;
  }
  return std::nullopt;
}

// Only the route now in front is moved, so several workers reporting the same one rotate the list
// once: A, B, C becomes B, C, A, and a second report of A changes nothing.
void resumeRoutes::deferPreferred(const net::HttpsUrl& route) {
  std::lock_guard lock(mu);
  if (order.size() < 2 || resumeRouteKey(order.front()) != resumeRouteKey(route)) return;
  std::rotate(order.begin(), order.begin() + 1, order.end());
}

base::Error obtainFromRoutes(const installStore& store, const base::Context& ctx, int64_t size,
                             std::string_view digest, const PassWaits& waits, PassRoutes& routes,
                             const RouteAttemptFunc& attempt) {
  auto cached = checkCached(store, ctx, chunkCachePath(digest), size, digest);
  if (!cached) return cached.error();
  if (*cached) return {};

  int attempts = 0;
  base::Error cause;
  const std::chrono::nanoseconds before[kPasses] = {0ns, waits.second, waits.third};
  for (int pass = 0; pass < kPasses; ++pass) {
    if (pass > 0) {
      // The next pass is set up before the wait, so no time is spent sleeping when no route was
      // kept.
      if (!routes.nextPass()) break;
      if (base::sleepFor(ctx, before[pass])) return ctx.err();
    }
    while (auto route = routes.take()) {
      if (ctx.done()) return ctx.err();
      ++attempts;
      base::Error err = attempt(*route, pass);
      if (!err) return {};
      if (ctx.done()) return ctx.err();
      if (base::as<resumeRangeError>(err)) {
        routes.rangeFailed(*route);
        routes.keep(*route);
      } else if (const auto* source = base::as<chunkSourceError>(err)) {
        // Suppose A answers 503 each time and B answers 404: both are tried in the first pass,
        // only A in the next two, and the final error reports 4 attempts with A's last failure as
        // its cause.
        if (source->retry()) routes.keep(*route);
        routes.sourceFailed(*route);
      } else {
        return err;
      }
      cause = wrapWith(fmt::format("{}：", route->hostHeader()), err);
    }
  }
  return base::Error::make<ChunkDownloadError>(std::string(digest), attempts, std::move(cause));
}

}  // namespace clientdist
