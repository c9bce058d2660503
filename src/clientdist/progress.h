// Install progress: the event record handed to the caller's callback, the
// phase names, and the throttled publisher that counted phases feed while
// they read.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io.h"

namespace clientdist {

// One progress event; passed by value, never kept.
struct Progress {
  int64_t Completed = 0;       // bytes of unique chunks obtained so far
  int64_t Total = 0;           // bytes of all unique chunks of the release
  std::string File;            // manifest path of the chunk's file, when there is one
  std::string Source;          // base URL of the route in use, when there is one
  int64_t ProcessedBytes = 0;  // units done in a counted phase
  int64_t ProcessTotal = 0;    // units the counted phase will do
  std::string Phase;
};

// Install attempt, once, after the unique chunks are listed; Total only.
inline constexpr std::string_view phasePrepare = "prepare";
// Install attempt: verifying an existing release folder, and assembling a new one.
inline constexpr std::string_view phaseVerify = "verify";
// Local chunk reuse, while it checks candidate files.
inline constexpr std::string_view phaseLocalVerify = "local-verify";
// Space plan, while it checks chunks already in the cache.
inline constexpr std::string_view phaseCacheVerify = "cache-verify";
// Install attempt before obtaining chunks, then once per chunk and route change.
inline constexpr std::string_view phaseDownload = "download";
// Once per chunk that local reuse serves.
inline constexpr std::string_view phaseLocalReuse = "local-reuse";
// Install attempt, re-verifying a folder that failed its first check.
inline constexpr std::string_view phaseRecheck = "recheck";
// Install attempt, at success; Completed equals Total.
inline constexpr std::string_view phaseReady = "ready";
// Delta update, while it verifies the files it starts from.
inline constexpr std::string_view phaseDeltaVerify = "delta-verify";
// Delta update, while it assembles the changed files.
inline constexpr std::string_view phaseDeltaAssemble = "delta-assemble";
// Delta commit, counted in held files.
inline constexpr std::string_view phaseDeltaReuse = "delta-reuse";

// The caller's callback. An empty function means nobody listens, and then no
// event is built at all. It may be called from several tasks in turn, never
// twice at once within one install.
using ProgressFunc = std::function<void(const Progress&)>;

// Events from several threads handed to one callback one at a time, in the
// order they were queued, with the owner's lock released while it runs. The
// owner's mutex guards the queue: hold it for every call.
class ProgressQueue {
 public:
  void push(Progress p) { pending_.push_back(std::move(p)); }
  // Hands out what is queued unless another thread already does; that one
  // then hands out this thread's events too before it returns.
  void deliver(std::unique_lock<std::mutex>& lock, const ProgressFunc& out);

 private:
  std::deque<Progress> pending_;
  bool delivering_ = false;  // a thread is inside deliver()
};

// Publishes one counted phase, at most about ten events a second whatever
// the read size, and never skipping the final value.
class fileProgress {
 public:
  // An inactive publisher: reach() does nothing.
  fileProgress() = default;

  bool active() const { return static_cast<bool>(callback_); }
  // Units counted so far; 0 on an inactive publisher.
  int64_t processedBytes() const { return event_.ProcessedBytes; }

  // Advances to min(position, ProcessTotal). A position at or below the
  // current count does nothing, so the count never goes back and the final
  // value is published once. An advance publishes when it reaches
  // ProcessTotal, when it is the first advance, or when at least 100 ms have
  // passed since this publisher last published; only an actual publication
  // restarts that interval. Calls the callback synchronously.
  void reach(int64_t position);

 private:
  friend fileProgress newFileProgress(ProgressFunc, std::string_view, int64_t, int64_t,
                                      const base::Clock&);

  ProgressFunc callback_;
  Progress event_;
  const base::Clock* clock_ = nullptr;
  // The creation event leaves this unset, so the first advance always
  // publishes however soon it comes.
  std::optional<base::Clock::Steady> lastPublished_;
};

// Starts a counted phase and publishes its first event at once (nothing
// processed, Completed 0, no File or Source). Without a callback it returns
// an inactive publisher and publishes nothing. `clock` must outlive the
// result.
fileProgress newFileProgress(ProgressFunc callback, std::string_view phase, int64_t total,
                             int64_t processTotal, const base::Clock& clock = base::systemClock());

// Counts what passes through it into a fileProgress. Holds both by
// reference; they must outlive it. Errors of the inner reader come back
// unchanged and count nothing.
class progressFileReader : public base::Reader {
 public:
  progressFileReader(base::Reader& inner, fileProgress& progress)
      : inner_(inner), progress_(progress) {}
  base::Result<size_t> read(std::span<char> buf) override;

 private:
  base::Reader& inner_;
  fileProgress& progress_;
};

}  // namespace clientdist
