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
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "clientdist/chunk_transfer.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "net/https_client.h"
#include "net/url.h"

namespace clientdist {

// A chunk the install needs, with the path of the first manifest file that
// lists it (for error texts and progress).
struct wantedChunk {
  Chunk chunk;
  std::string file;
};

// Called with a route's base URL when a resumable download starts using it.
using ChunkSourceLabelFunc = std::function<void(const std::string& route)>;

// The resumable download of one chunk into .chunks/<digest>, used when the
// store's download options ask for resume. objectPath is "/chunks/" + digest.
// Returns none once the chunk is in the cache and verified.
using ResumableChunkFunc = std::function<base::Error(
    const installStore& store, const base::Context& ctx,
    const std::shared_ptr<net::HttpsClient>& client, resumeRoutes& routes,
    const std::string& objectPath, const Chunk& chunk, const ChunkSourceLabelFunc& onSource)>;

// Timers and waits of the plain download, and the resumable path. Tests
// shorten the durations; production uses the defaults.
struct ChunkDownloadSettings {
  // From sending a request until its status and headers are in.
  std::chrono::nanoseconds responseTimeout = std::chrono::seconds(45);
  // Longest wait for any one read of a response body.
  std::chrono::nanoseconds bodyIdleTimeout = std::chrono::seconds(45);
  // Waits before the second and the third pass over the mirrors.
  std::chrono::nanoseconds secondPassWait = std::chrono::seconds(1);
  std::chrono::nanoseconds thirdPassWait = std::chrono::seconds(2);
  // Replaces the resumable download (used when store.download.Resume is
  // set) and publishes its chunks itself. Empty: the real one, whose chunks
  // go through the finisher like the plain download's.
  ResumableChunkFunc resumable;
  // Flushes a finished chunk's file before it is published; empty means
  // platform::syncFile. Runs on the finisher; tests make it fail or wait.
  ChunkFlushFunc flush;
  // Told of each chunk once it is counted (in the cache under its name, or
  // served by local reuse), on a worker or the finisher with no lock of the
  // run held, so that assembly can start on what is there. Empty: nobody.
  std::function<void(const Chunk&)> onReady;
};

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
// store.download.Resume is set, else obtainChunk). A downloaded chunk's
// flush and move to its cache name run on a finisher of kChunkFinishers
// threads, so the workers stay on the network; a worker waits to hand over
// while kChunkFinishers chunks are with it. A chunk is counted and reported
// only once it is flushed and under its cache name. The first failure of a
// worker or the finisher, as "chunk for <file>: <failure>", cancels the
// rest and is returned; otherwise ctx's error (none after success). Once
// the run has ended, a chunk the finisher has not begun is dropped: its
// temporary file removed, a partial file kept. Progress events ("download"
// or "local-reuse") go to progress one at a time and in the order they
// happened, from the workers and the finisher, with no lock of the run
// held: the callback may block or take its own locks, though the thread
// calling it waits. None comes after the call returns. Blocks until every
// worker and finisher thread has stopped.
// Chunks with the finisher at once, being flushed or waiting for it.
inline constexpr int kChunkFinishers = 4;

base::Error obtainChunks(const installStore& store, const base::Context& ctx,
                         const std::shared_ptr<net::HttpsClient>& client,
                         const std::vector<net::HttpsUrl>& mirrors,
                         const std::map<std::string, fileStamp>& verifiedCache, int64_t totalBytes,
                         const std::vector<wantedChunk>& wanted, const ProgressFunc& progress,
                         const ChunkDownloadSettings& settings = {});

// One chunk by plain download. A valid .chunks/<digest> is kept; an invalid
// one is removed (its removal failure returned). Then up to three passes over
// the mirrors in order (obtainFromRoutes), waiting before the second and
// third; a mirror whose failure is not retryable is dropped after it, so at
// most three requests per mirror. A downloaded chunk goes to handOver
// (published at once when empty). Returns: none; ctx.err() once ctx ends;
// unsafe-path and local file errors unchanged; else a ChunkDownloadError.
// Blocks.
base::Error obtainChunk(const installStore& store, const base::Context& ctx,
                        const std::shared_ptr<net::HttpsClient>& client,
                        const std::vector<net::HttpsUrl>& mirrors, int64_t size,
                        std::string_view digest, const ChunkDownloadSettings& settings = {},
                        const ChunkHandOver& handOver = {});

// One GET of url into cachePath (.chunks/<digest>): streamed to a temporary
// .chunks/.part-<nonce> (0600) while hashed and, only when size and digest
// match, handed over (handOverChunk) to be flushed and published by a
// non-replacing rename; the temporary name outlives the call only in the
// hands of a finisher. retry adds "Cache-Control: no-cache". Source failures
// are chunkSourceErrors; local file errors, handOver's errors and
// ErrChunkDestinationAppeared are not. A zero or negative time-out means no
// such timer. Blocks.
base::Error downloadChunk(const installStore& store, const base::Context& ctx,
                          net::HttpsClient& client, const std::string& url,
                          std::string_view cachePath, bool retry, int64_t size,
                          std::string_view digest, std::chrono::nanoseconds responseTimeout,
                          std::chrono::nanoseconds bodyIdleTimeout,
                          const ChunkHandOver& handOver = {});

// The chunk URL of a mirror: its path without trailing "/", then "/chunks/"
// and the digest; no query.
std::string chunkURL(const net::HttpsUrl& mirror, std::string_view digest);

}  // namespace clientdist
