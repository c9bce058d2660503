// The resumable download of one digest-named object into .chunks/<digest>.
// Bytes already received survive in .chunks/.resume-<digest> (0600) and are
// continued with range requests; a watchdog per transfer cancels one that
// stalls or stays too slow; a route that fails moves behind the others for
// the rest of its job; the object is published only once its size and
// SHA-256 match. The partial file outlives failed transfers on purpose.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "clientdist/chunk_download.h"
#include "clientdist/install_store.h"
#include "net/https_client.h"
#include "net/url.h"

namespace clientdist {

// Causes of a watchdog cancellation, found with base::is.
inline const base::Error errResumeIdle = base::newError("等待分塊回應或資料逾時");
inline const base::Error errResumeSlow = base::newError("分塊傳輸持續低於切線速度");

// Waits of the resumable path that are not download options; tests shorten
// them.
struct ResumeTimings {
  // Before the second and the third pass over the routes.
  std::chrono::nanoseconds secondPassWait = std::chrono::seconds(1);
  std::chrono::nanoseconds thirdPassWait = std::chrono::seconds(2);
  // The watchdog looks at least this often.
  std::chrono::nanoseconds maxTick = std::chrono::milliseconds(250);
};

// With fewer bytes than this left in a body, its rate is not judged: the
// tail of a transfer is allowed to be slow.
inline constexpr int64_t kResumeSlowTail = 512 * 1024;

// Told (done, total) bytes of the object as they arrive; may be empty.
using ObjectProgressFunc = std::function<void(int64_t done, int64_t total)>;

// The watchdog period: the smallest of idle/5, maxTick and slowWindow/10,
// at least 1 ms.
std::chrono::nanoseconds resumeTick(const DownloadOptions& options,
                                    std::chrono::nanoseconds maxTick);

// The watchdog of one transfer: a context derived from parent and a task of
// its own that cancels it with errResumeIdle when no sign of life came for
// IdleTimeout (connecting and waiting for the head included), or with
// errResumeSlow when the body, with at least kResumeSlowTail bytes left,
// moved slower than MinBytesPerSecond over SlowWindow. Used by one transfer
// thread; only the task runs beside it.
class resumeWatch {
 public:
  resumeWatch(const base::Context& parent, const DownloadOptions& options,
              std::chrono::nanoseconds maxTick);
  ~resumeWatch() { stop(); }
  resumeWatch(const resumeWatch&) = delete;
  resumeWatch& operator=(const resumeWatch&) = delete;

  // The context the transfer runs under.
  const base::Context& context() const { return ctx_; }
  // The body starts with expected bytes to read.
  void beginBody(int64_t expected);
  // A read returned n > 0 bytes.
  void noteRead(size_t n);
  // Acts once: ends the task, waits for it, then cancels the context
  // without a cause.
  void stop();
  // A transfer failure as obtainObject needs it: an error holding a file
  // error unchanged; a source error (retried) with the watchdog's cause when
  // it fired; else chunkTransferError's verdict.
  base::Error transferError(base::Error err) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct resumeSample {
    Clock::time_point at;
    int64_t bytes;
  };
  void monitor(std::stop_token stop);
  // The watchdog's cause for time t, or none. Caller holds mu_.
  base::Error judgeLocked(Clock::time_point t, std::deque<resumeSample>& samples) const;

  base::Context ctx_;
  const DownloadOptions options_;
  const std::chrono::nanoseconds tick_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  Clock::time_point last_;
  std::optional<Clock::time_point> bodyStarted_;
  int64_t size_ = 0;
  int64_t received_ = 0;
  bool stopped_ = false;  // transfer thread only
  std::jthread monitor_;  // last: starts once everything above is set
};

// Brings .chunks/<digest> in, present and verified when it returns none. A
// valid cached object ends the call; an invalid one is removed first. Then
// up to three passes over the shared route order (waits from timings), each
// route tried once per pass as `next` gives it: onSource is told its key
// first; URL = the route with its path's trailing "/" removed and pathSuffix
// appended. Returns: none; ctx.err() once ctx ends (never a source error);
// unsafe-path and local file errors at once; else a ChunkDownloadError whose
// cause is "<host[:port]>：<last failure>". progress (may be empty) is told
// (bytes held, size) as each transfer starts and the running count after each
// write, never above size; a transfer that starts again from zero takes it
// back. A transfer that completes the object hands it over (handOverChunk;
// published at once when handOver is empty); a handOver that took it
// returns none and the object may not be there yet. Blocks.
base::Error obtainObject(const installStore& store, const base::Context& ctx,
                         net::HttpsClient& client, resumeRoutes& routes, int64_t size,
                         std::string_view digest, const ChunkSourceLabelFunc& onSource,
                         std::string_view pathSuffix, const ObjectProgressFunc& progress,
                         const ResumeTimings& timings = {}, const ChunkHandOver& handOver = {});

// One transfer from url into the partial file, published to objectPath
// (.chunks/<digest>) when complete and verified. Continues the partial file
// with a Range request unless noRange; retryPass adds "Cache-Control:
// no-cache". Errors: chunkSourceError (retry tells whether the route may be
// asked again), resumeRangeError, ctx.err() once ctx ends, local file and
// path errors unchanged, ErrChunkDestinationAppeared, handOver's errors.
// progress and handOver as for obtainObject. Blocks.
base::Error downloadResumeChunk(const installStore& store, const base::Context& ctx,
                                net::HttpsClient& client, const std::string& url,
                                std::string_view objectPath, bool noRange, int64_t size,
                                std::string_view digest, bool retryPass,
                                const DownloadOptions& options, const ObjectProgressFunc& progress,
                                const ResumeTimings& timings = {},
                                const ChunkHandOver& handOver = {});

// Verifies the partial file's size and SHA-256 (hashFileProgress's errors),
// then commitResumeChunk. The caller has flushed the partial file. Blocks.
base::Error publishResumeChunk(const installStore& store, const base::Context& ctx,
                               std::string_view partialPath, std::string_view objectPath,
                               int64_t size, std::string_view digest);

// Renames the partial file to objectPath inside the root without replacing
// anything. Both paths pass the root's check first; when anything is at
// objectPath (or it cannot be examined): ErrChunkDestinationAppeared. The
// folder is not synced: a move lost in a crash only means a refetch.
base::Error commitResumeChunk(const installStore& store, std::string_view partialPath,
                              std::string_view objectPath);

// The resumable hook of obtainChunks with other timings; it publishes each
// chunk itself, without the finisher.
ResumableChunkFunc resumableChunks(ResumeTimings timings);

}  // namespace clientdist
