// Getting every chunk a release needs into the chunk cache: four workers over
// one feed, the plain download of one chunk with repeated passes over the
// mirrors, and the errors that tell the caller which chunk failed and why.
// A chunk lands in .chunks/<digest> only after its size and SHA-256 match.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "net/https_client.h"
#include "net/url.h"

namespace clientdist {

// The body ended before the chunk's size was reached.
inline const base::Error ErrUnexpectedEOF = base::ErrUnexpectedEOF;

// A chunk the install needs, with the path of the first manifest file that
// lists it (for error texts and progress).
struct wantedChunk {
  Chunk chunk;
  std::string file;
};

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

// Classifies a transfer error. One that carries a file-system error
// (base::SystemError: writing the temporary file failed) comes back
// unchanged, so it stops the chunk at once. Anything else becomes a
// chunkSourceError, retryable when it is or wraps ErrUnexpectedEOF, a
// deadline (base::ErrDeadlineExceeded, the net Err*Timeout sentinels) or a
// failed socket operation (net::IoError: dial, read, write, end of stream).
base::Error chunkTransferError(base::Error err);

// What a resumable download job starts from: the routes in the caller's
// order and the store's options with the defaults applied (idle 15 s and
// slow window 25 s when zero or negative, minimum rate 262,144 bytes per
// second when zero or negative). One per obtainChunks run, shared by its
// workers: whoever changes `order` holds `mu`.
struct resumeRouteState {
  resumeRouteState(std::vector<net::HttpsUrl> routes, const DownloadOptions& opts);

  std::mutex mu;
  std::vector<net::HttpsUrl> order;
  DownloadOptions options;
};

// Called with a route's base URL when a resumable download starts using it.
using chunkSourceLabelFunc = std::function<void(const std::string& route)>;

// The resumable download of one chunk into .chunks/<digest>, used when the
// store's download options ask for resume. objectPath is "/chunks/" + digest.
// Returns none once the chunk is in the cache and verified.
using resumableChunkFunc = std::function<base::Error(
    const installStore& store, const base::Context& ctx,
    const std::shared_ptr<net::HttpsClient>& client, resumeRouteState& routes,
    const std::string& objectPath, const Chunk& chunk, const chunkSourceLabelFunc& onSource)>;

// The real resumable download (clientdist/resumable_download.h) with its
// own waits: obtainObject for the chunk with this objectPath suffix.
base::Error obtainResumableChunk(const installStore& store, const base::Context& ctx,
                                 const std::shared_ptr<net::HttpsClient>& client,
                                 resumeRouteState& routes, const std::string& objectPath,
                                 const Chunk& chunk, const chunkSourceLabelFunc& onSource);

// Timers and waits of the plain download, and the resumable path. Tests
// shorten the durations; production uses the defaults.
struct chunkDownloadSettings {
  // From sending a request until its status and headers are in.
  std::chrono::nanoseconds responseTimeout = std::chrono::seconds(45);
  // Longest wait for any one read of a response body.
  std::chrono::nanoseconds bodyIdleTimeout = std::chrono::seconds(45);
  // Waits before the second and the third pass over the mirrors.
  std::chrono::nanoseconds secondPassWait = std::chrono::seconds(1);
  std::chrono::nanoseconds thirdPassWait = std::chrono::seconds(2);
  // Used when store.download.Resume is set; empty means the default.
  resumableChunkFunc resumable = obtainResumableChunk;
};

// "<prefix><cause text>" with the cause kept reachable (the transfer texts
// join with a full-width colon or none at all, so base::wrap's ": " won't do).
base::Error wrapWith(std::string_view prefix, const base::Error& cause);

// Streams at most limit bytes of body into out and hash through one copy
// buffer, adding to copied; onCopied (may be empty) sees the count after each
// write. The body's and the file's errors come back unchanged.
base::Error copyInto(base::Reader& body, const platform::Fd& out, int64_t limit, base::Sha256& hash,
                     int64_t& copied, const std::function<void(int64_t)>& onCopied = {});

// Statuses a route may answer differently on a later pass: 408, 429, 500,
// 502, 503, 504.
bool retryableStatus(int status);

// The HTTP client of one install attempt: a copy of base (the default
// options when null) without an overall, header or read time-out, the timers above being
// the limits. Like every client here it returns redirects, never follows
// them. Fails only when the TLS options do.
base::Result<std::shared_ptr<net::HttpsClient>> newInstallClient(const net::ClientOptions* base);

// Brings every wanted chunk (unique, in manifest order) into the cache, or
// finds it readable through store.local214. Creates .chunks first. Four
// workers take chunks from one feed: a chunk served by local reuse needs
// nothing; one in verifiedCache (digest -> stamp from the space plan) must
// still carry that stamp, else "verified cache changed after disk preflight;
// retry installation"; the rest are downloaded (resumable when
// store.download.Resume is set, else obtainChunk). The first failure, as
// "chunk for <file>: <failure>", cancels the others and is returned;
// otherwise ctx's error (none after success). Progress events ("download"
// or "local-reuse") go to progress one at a time, from the workers. Blocks
// until every worker has stopped.
base::Error obtainChunks(const installStore& store, const base::Context& ctx,
                         const std::shared_ptr<net::HttpsClient>& client,
                         const std::vector<net::HttpsUrl>& mirrors,
                         const std::map<std::string, fileStamp>& verifiedCache, int64_t totalBytes,
                         const std::vector<wantedChunk>& wanted, const ProgressFunc& progress,
                         const chunkDownloadSettings& settings = {});

// One chunk by plain download. A valid .chunks/<digest> is kept; an invalid
// one is removed (its removal failure returned). Then up to three passes over
// the mirrors in order, waiting before the second and third; a mirror whose
// failure is not retryable is dropped after it, so at most three requests
// per mirror. Returns: none; ctx.err() once ctx ends; unsafe-path and local
// file errors unchanged; else a ChunkDownloadError. Blocks.
base::Error obtainChunk(const installStore& store, const base::Context& ctx,
                        const std::shared_ptr<net::HttpsClient>& client,
                        const std::vector<net::HttpsUrl>& mirrors, int64_t size,
                        std::string_view digest, const chunkDownloadSettings& settings = {});

// One GET of url into cachePath (.chunks/<digest>): streamed to a temporary
// .chunks/.part-<nonce> (0600) while hashed, published by a non-replacing
// rename only when size and digest match; the temporary name never
// outlives the call. retry adds "Cache-Control: no-cache". Source failures
// are chunkSourceErrors; local file errors and "chunk cache destination
// appeared" are not. A zero or negative time-out means no such timer.
// Blocks.
base::Error downloadChunk(const installStore& store, const base::Context& ctx,
                          net::HttpsClient& client, const std::string& url,
                          std::string_view cachePath, bool retry, int64_t size,
                          std::string_view digest, std::chrono::nanoseconds responseTimeout,
                          std::chrono::nanoseconds bodyIdleTimeout);

// The chunk URL of a mirror: its path without trailing "/", then "/chunks/"
// and the digest; no query.
std::string chunkURL(const net::HttpsUrl& mirror, std::string_view digest);

}  // namespace clientdist
