// What the plain and the resumable chunk download share: the errors that
// tell which chunk failed and why, the checks of a response head, the body
// reader with its idle timer, the move into the cache, and the passes over
// the routes of one object with the cached-copy check before them. Each
// download keeps only its own request and its own way of picking routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/io.h"
#include "clientdist/install_store.h"
#include "net/https_client.h"
#include "net/url.h"

namespace clientdist {

// The body ended before the chunk's size was reached.
inline const base::Error ErrUnexpectedEOF = base::ErrUnexpectedEOF;

// Something else put a file at the cache name while the chunk was on its
// way; a cache name is never replaced. Not a source error: the chunk stops.
inline const base::Error ErrChunkDestinationAppeared =
    base::newError("chunk cache destination appeared");

// The final failure of one chunk: "分塊 <digest>，嘗試 <n> 次，<cause>". Cause is
// the last source failure, prefixed with its mirror's host; it is what
// causes() yields. Found by type (base::as) in a failed install's error.
class ChunkDownloadError : public base::ErrorImpl {
 public:
  ChunkDownloadError(std::string digest, int attempts, base::Error cause)
      : Digest(std::move(digest)), Attempts(attempts), Cause(std::move(cause)) {}
  std::string message() const override;
  std::vector<base::Error> causes() const override { return {Cause}; }

  std::string Digest;
  int Attempts = 0;  // requests made for this chunk
  base::Error Cause;
};

// A failure the source caused (mirror, network, HTTP). retry tells whether
// the same mirror may be asked again in a later pass. Its text and cause are
// those of the error it holds.
class chunkSourceError : public base::ErrorImpl {
 public:
  chunkSourceError(base::Error err, bool retry) : err_(std::move(err)), retry_(retry) {}
  std::string message() const override { return err_.message(); }
  std::vector<base::Error> causes() const override { return {err_}; }
  bool retry() const { return retry_; }

 private:
  base::Error err_;
  bool retry_;
};

// A route that mishandled a range request: asked again without a Range
// header in the next pass, its place in the order kept.
class resumeRangeError : public base::ErrorImpl {
 public:
  explicit resumeRangeError(std::string status) : status_(std::move(status)) {}
  std::string message() const override { return status_; }

 private:
  std::string status_;
};

// err as a chunkSourceError.
base::Error sourceError(base::Error err, bool retry);

// Classifies a transfer error. One that carries a file-system error
// (base::SystemError: writing the temporary file failed) comes back
// unchanged, so it stops the chunk at once. Anything else becomes a
// chunkSourceError, retryable when it is or wraps ErrUnexpectedEOF, a
// deadline (base::ErrDeadlineExceeded, the net Err*Timeout sentinels) or a
// failed socket operation (net::IoError: dial, read, write, end of stream).
base::Error chunkTransferError(base::Error err);

// "<prefix><cause text>" with the cause kept reachable (the transfer texts
// join with a full-width colon or none at all, so base::wrap's ": " won't do).
base::Error wrapWith(std::string_view prefix, const base::Error& cause);

// Streams at most limit bytes of body into out and hash, adding to copied;
// onCopied (may be empty) sees the count after each write. out is written at its position, which is
// offset; what was written is handed to the disk's write-back every kWriteBehindStep bytes, so the
// flush before publishing finds little left. The body's and the file's
// errors come back unchanged.
class chunkIdleReader;
base::Error copyInto(chunkIdleReader& body, const platform::Fd& out, int64_t offset, int64_t limit,
                     base::Sha256& hash, int64_t& copied,
                     const std::function<void(int64_t)>& onCopied = {});

// Bytes written between two starts of write-back during a copy.
inline constexpr int64_t kWriteBehindStep = 1 << 20;

// ---- response head ----------------------------------------------------------
// Each download checks these in its own order.

// Statuses a route may answer differently on a later pass: 408, 429, 500,
// 502, 503, 504.
bool retryableStatus(int status);
// "HTTP <status>", retried when retryableStatus says so.
base::Error statusError(int status);
// "不支援的分塊編碼 <quoted value>" (not retried) for a Content-Encoding other
// than none or "identity" in any case; else none.
base::Error encodingError(const net::ResponseStream& s);
// "線路回傳的長度 <declared>，應為 <size> 位元組".
base::Error lengthError(uint64_t declared, int64_t size, bool retry);

// ---- response body ----------------------------------------------------------

// The response body, piece by piece. Without onBytes it comes in the
// stream's blocks (net::ResponseStream::readBlock: one hand-off and no copy
// per block, the next block read while the caller writes this one); with
// idle above zero a body that brings no byte for idle ends with
// "等待分塊資料逾時：context deadline exceeded" while a slow but moving one
// goes on, and with idle zero or less the reads wait as long as request
// allows. With onBytes, for a watch that takes every arrival as a sign of
// life, each read hands over what has arrived and onBytes sees its size;
// idle is then not used. Non-owning.
class chunkIdleReader {
 public:
  chunkIdleReader(net::ResponseStream& body, const base::Context& request,
                  std::chrono::nanoseconds idle, std::function<void(size_t)> onBytes = {})
      : body_(body), request_(request), idle_(idle), onBytes_(std::move(onBytes)) {}

  // The next at most max bytes, valid until the next call; empty at the end.
  base::Result<std::span<const char>> next(size_t max);

 private:
  net::ResponseStream& body_;
  base::Context request_;
  std::chrono::nanoseconds idle_;
  std::function<void(size_t)> onBytes_;
  std::vector<char> buf_;  // with onBytes only
};

// ---- the cache ---------------------------------------------------------------

// .chunks/<digest>.
std::string chunkCachePath(std::string_view digest);

// Renames from to the cache name to inside the root without replacing
// anything; ErrChunkDestinationAppeared when something is there. Neither path
// is checked here, and the folder is not synced: a move lost in a crash
// leaves a temporary or partial file and a chunk to fetch again.
base::Error moveIntoCache(const installStore& store, std::string_view from, std::string_view to);

// Moves from to the cache name to inside the root without replacing
// anything, once both paths pass the root's check (to may be missing); when
// anything is at to (or it cannot be examined): ErrChunkDestinationAppeared.
base::Error commitChunk(const installStore& store, std::string_view from, std::string_view to);

// Flushes a finished chunk's file to disk before it is published.
using ChunkFlushFunc =
    std::function<base::Error(const platform::Fd& file, std::string_view cachePath)>;

// A chunk's file on its way into the cache: the temporary or partial file
// being written, then verified, then flushed and moved to its cache name.
// Dropped unpublished, it closes the file and removes a temporary one; a
// partial file (keep) stays to be continued. Move-only; used by one thread
// at a time.
class IncomingChunk {
 public:
  IncomingChunk(const installStore& store, platform::Fd file, std::string from, std::string to,
                bool keep);
  ~IncomingChunk();
  IncomingChunk(IncomingChunk&& o) noexcept;
  IncomingChunk& operator=(IncomingChunk&&) = delete;

  const platform::Fd& file() const { return file_; }
  const std::string& cachePath() const { return to_; }

  // Flushes the file (flush, or platform::syncFile when empty), closes it
  // and moves it to its cache name (commitChunk), in that order, so no
  // unflushed byte is ever under the cache name. Blocks; call once.
  base::Error publish(const ChunkFlushFunc& flush = {});

 private:
  const installStore* store_;
  platform::Fd file_;
  std::string from_;
  std::string to_;
  bool keep_;
  bool settled_ = false;  // published, or moved from
};

// How a download hands over a chunk it has verified: the call returns once
// the chunk is published, or once a finisher has taken it to publish later
// (then whoever gave the function learns the outcome). An error means the
// chunk was not taken and is dropped. Empty: publish at once.
using ChunkHandOver = std::function<base::Error(IncomingChunk chunk)>;

// handOver(chunk), or chunk.publish() when handOver is empty.
base::Error handOverChunk(const ChunkHandOver& handOver, IncomingChunk chunk);

// ---- routes of a resumable job ------------------------------------------------

// A route's text, as given to a source label and used as its key in route
// sets: "https://" + host header + target.
std::string resumeRouteKey(const net::HttpsUrl& route);

// The route order of one resumable download job (one install's chunks, or one
// package fetch), shared by its workers: the routes in the caller's order and
// the options with the defaults applied (idle 15 s and slow window 25 s when
// zero or negative, minimum rate 262,144 bytes per second when zero or
// negative; Resume as given). mu guards order; whoever reads or changes it
// holds mu, for a lookup or a move only.
struct resumeRoutes {
  resumeRoutes(std::vector<net::HttpsUrl> routes, const DownloadOptions& opts);

  // Under mu: the first route of the current order whose key is in
  // remaining; none when no such route is left.
  std::optional<net::HttpsUrl> next(const std::set<std::string>& remaining);
  // Under mu: when route is first and there are at least two routes, it
  // moves to the end; otherwise nothing changes. A demoted route stays behind
  // for every later object of the job.
  void deferPreferred(const net::HttpsUrl& route);

  std::mutex mu;
  std::vector<net::HttpsUrl> order;
  DownloadOptions options;
};

// ---- passes over the routes ---------------------------------------------------

// How one object's download picks its routes, pass by pass. Used by one
// thread.
class PassRoutes {
 public:
  virtual ~PassRoutes() = default;
  // The next route of this pass, taken out of it; none when the pass is over.
  virtual std::optional<net::HttpsUrl> take() = 0;
  // route is asked again in the next pass.
  virtual void keep(const net::HttpsUrl& route) = 0;
  // Starts the next pass; false when no route was kept for it.
  virtual bool nextPass() = 0;
  // route failed with a source error (after keep, when it was kept).
  virtual void sourceFailed(const net::HttpsUrl&) {}
  // route mishandled a range request (before keep).
  virtual void rangeFailed(const net::HttpsUrl&) {}
};

// One request for the object from route in pass 0, 1 or 2.
using RouteAttemptFunc = std::function<base::Error(const net::HttpsUrl& route, int pass)>;

// Waits before the second and the third pass.
struct PassWaits {
  std::chrono::nanoseconds second;
  std::chrono::nanoseconds third;
};

// Brings .chunks/<digest> in. A cached copy that verifies ends the call; one
// that does not is removed (a removal failure is returned). Then up to three
// passes, each only while a route is left, with the waits before the second
// and the third; every request counts one attempt. A resumeRangeError keeps
// the route for the next pass, a chunkSourceError keeps it when it allows a
// retry; either becomes the cause "<host[:port]>：<failure>". Returns: none
// once the object is there; ctx.err() once ctx ends (never a source error);
// unsafe-path and any other error of attempt at once, unchanged; else a
// ChunkDownloadError with the attempts and the last cause. Blocks.
base::Error obtainFromRoutes(const installStore& store, const base::Context& ctx, int64_t size,
                             std::string_view digest, const PassWaits& waits, PassRoutes& routes,
                             const RouteAttemptFunc& attempt);

}  // namespace clientdist
