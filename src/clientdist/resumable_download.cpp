/*
 * Downloads one object over HTTPS into a partial file named after its digest, so an interrupted
 * transfer can continue on the same route or another. An attempt settles what the partial file
 * already holds, hashes that prefix, requests the rest, judges the response head, then copies the
 * body into the same running hash. A watchdog thread shares counters with the copying thread under
 * a mutex and cancels the request when it stalls or crawls; it is stopped before the copy's
 * outcome is judged. Around the attempts, routes are tried in passes, and range trouble is
 * remembered per route.
 */
#include "clientdist/resumable_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "clientdist/file_hash.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;

base::Error rangeError(std::string status) {
  return base::Error::make<resumeRangeError>(std::move(status));
}

// Inserts suffix between the route's path and its query: target "/cdn/?k=1" with suffix "/a" gives
// "/cdn/a?k=1". Trailing slashes of the path are dropped, so suffix must bring its own leading
// one.
std::string objectURL(const net::HttpsUrl& route, std::string_view suffix) {
  std::string_view target = route.target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : target.substr(q);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return fmt::format("https://{}{}{}{}", route.hostHeader(), path, suffix, query);
}

bool isNotFoundOrNone(const base::Error& err) { return !err || platform::isNotFound(err); }

// Writes go to the end, so the file is positioned at its length.
constexpr unsigned kPartialFlags = platform::kReadWrite | platform::kAppend;

// Tries the existing file first so its bytes are kept for resuming. Creation is exclusive: if the
// name appears between the two opens, the second one fails instead of taking over that file.
base::Result<OpenedFile> openPartial(const installStore& store, const std::string& rel) {
  auto f = store.openRegular(rel, kPartialFlags, 0);
  if (f || !platform::isNotFound(f.error())) return f;
  return store.openRegular(rel, kPartialFlags | platform::kCreate | platform::kExclusive, 0600);
}

// Only the partial file's own content disqualifies it; other verification
// failures are the caller's to see.
bool isContentMismatch(const base::Error& err) { return base::is(err, ErrFileContentMismatch); }

// Before any request: a partial file of the object's size is published
// as it is when intact, so no byte travels; one of that size that is not,
// or a longer one, starts afresh. have is the length to continue from.
base::Error settleFullPartial(const installStore& store, const base::Context& ctx,
                              const std::string& partial, std::string_view object, int64_t size,
                              std::string_view digest, platform::Fd& file, int64_t& have,
                              bool& published) {
  published = false;
  if (have < size) return {};
  // Too long to be a prefix of the object: with size 100, a file of 120 bytes is emptied and the
  // whole object is requested.
  if (have > size) {
    have = 0;
    return platform::truncateFile(file, 0);
  }
  // A finished partial file that was dropped before its flush is flushed
  // now: nothing is published unflushed.
  if (base::Error err = platform::syncFile(file)) return err;
  // Publishing works by path and not through this handle, so the handle is closed first. When
  // published comes back true, file stays closed and the caller must not use it again.
  file.reset();
  base::Error err = publishResumeChunk(store, ctx, partial, object, size, digest);
  if (!isContentMismatch(err)) {
    published = !err;
    return err;
  }
  // The content is wrong, so no prefix of it can be relied on. The name is removed and created
  // anew, which also gives the caller an open handle again in place of the one closed above.
  if (err = platform::unlinkAt(store.r, partial); !isNotFoundOrNone(err)) return err;
  auto again =
      store.openRegular(partial, kPartialFlags | platform::kCreate | platform::kExclusive, 0600);
  if (!again) return again.error();
  file = std::move(again->File);
  have = 0;
  return {};
}

// Feeds the first n bytes of the partial file to hash.
base::Error hashPrefix(const base::Context& ctx, const platform::Fd& file, int64_t n,
                       base::Sha256& hash) {
  FileRangeReader range(file, 0, n);
  installContextReader reader(range, ctx);
  std::vector<char> buf(kCopyBufferSize);
  int64_t done = 0;
  while (done < n) {
    auto got = reader.read(buf);
    if (!got) return got.error();
    // No bytes before n is reached means the file became shorter than the length measured at
    // opening; resuming at that offset would leave a gap.
    if (*got == 0) return wrapWith("partial chunk shrank: ", ErrUnexpectedEOF);
    hash.update(buf.data(), *got);
    done += static_cast<int64_t>(*got);
  }
  return {};
}

// What the response head allows: an error, or the body bytes to read and
// whether the partial file starts again from zero.
struct HeadVerdict {
  base::Error err;
  int64_t expected = 0;
  bool restart = false;
};

// Resuming at 60 of 100 bytes requires exactly "bytes 60-99/100", apart from case and outer
// spaces. The header must occur once: a second one fails the check even if both agree, and so does
// an unknown total ("*").
bool contentRangeMatches(const net::ResponseStream& s, int64_t offset, int64_t size) {
  const std::string want = fmt::format("bytes {}-{}/{}", offset, size - 1, size);
  int seen = 0;
  bool match = false;
  for (const auto& [name, value] : s.headers()) {
    if (!base::equalFold(name, "Content-Range")) continue;
    ++seen;
    match = base::equalFold(base::trimSpace(value), want);
  }
  return seen == 1 && match;
}

HeadVerdict judgeHead(const net::ResponseStream& s, int64_t offset, int64_t size) {
  if (base::Error err = encodingError(s)) return {err};
  const auto declared = s.contentLength();
  const int status = s.status();
  // A 200 carries the object from byte zero even when a range was requested, so it is accepted but
  // the partial file has to start again. A missing Content-Length is tolerated here and for 206;
  // the copy counts the bytes itself.
  if (status == 200) {
    if (declared && *declared != static_cast<uint64_t>(size))
      return {lengthError(*declared, size, false)};
    return {.err = {}, .expected = size, .restart = true};
  }
  if (status == 206) {
    const int64_t rest = size - offset;
    if (offset > 0 && contentRangeMatches(s, offset, size) &&
        (!declared || *declared == static_cast<uint64_t>(rest)))
      return {.err = {}, .expected = rest};
    // With an offset the failure is a range error, so the route can still be asked for the whole
    // object; a 206 or 416 to a request without a range is the source's fault.
    if (offset > 0) return {rangeError("續傳範圍或長度與簽名清單不符")};
    return {sourceError(base::newError("線路在完整請求中回傳了部分分塊"), false)};
  }
  if (status == 416) {
    if (offset > 0) return {rangeError("線路拒絕續傳範圍（HTTP 416）")};
    return {sourceError(base::newError("線路拒絕完整分塊請求（HTTP 416）"), false)};
  }
  return {statusError(status)};
}

base::Result<std::unique_ptr<net::ResponseStream>> sendRequest(net::HttpsClient& client,
                                                               resumeWatch& watch,
                                                               const std::string& url,
                                                               int64_t offset, bool retryPass) {
  // Sizes and digest refer to the plain bytes, so no content encoding is requested. An offset of
  // 60 sends "bytes=60-"; an offset of 0 sends no Range header, and judgeHead then expects a 200.
  net::Request req{.url = url, .headers = {{"Accept-Encoding", "identity"}}};
  if (offset > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  if (retryPass) req.headers.emplace_back("Cache-Control", "no-cache");
  return client.open(watch.context(), req);
}

}  // namespace

std::chrono::nanoseconds resumeTick(const DownloadOptions& options,
                                    std::chrono::nanoseconds maxTick) {
  // Samples often enough for both rules: with an idle timeout of 30 s, a slow window of 20 s and a
  // maxTick of 5 s, the tick is min(6, 5, 2) = 2 s. The 1 ms floor keeps tiny timeouts from making
  // the monitor spin.
  auto tick = std::min({options.IdleTimeout / 5, maxTick, options.SlowWindow / 10});
  return tick <= 1ms ? std::chrono::nanoseconds(1ms) : tick;
}

// The monitor thread starts inside this constructor, so every member it uses must be initialised
// before monitor_. Since last_ is set here, the idle timeout also covers the wait for the response
// head.
resumeWatch::resumeWatch(const base::Context& parent, const DownloadOptions& options,
                         std::chrono::nanoseconds maxTick)
    : ctx_(parent.withCancel()),
      options_(options),
      tick_(resumeTick(options, maxTick)),
      last_(Clock::now()),
      monitor_([this](std::stop_token st) { monitor(std::move(st)); }) {}

void resumeWatch::beginBody(int64_t expected) {
  std::lock_guard lock(mu_);
  last_ = Clock::now();
  bodyStarted_ = last_;
  size_ = expected;
}

void resumeWatch::noteRead(size_t n) {
  std::lock_guard lock(mu_);
  last_ = Clock::now();
  received_ += static_cast<int64_t>(n);
}

// Joining before the cancel lets a verdict the monitor has reached be recorded first, so
// transferError can still find it as the cause. Further calls do nothing.
void resumeWatch::stop() {
  if (std::exchange(stopped_, true)) return;
  monitor_.request_stop();
  if (monitor_.joinable()) monitor_.join();
  ctx_.cancel();
}

// A system error is passed on unchanged rather than blamed on the route. If the watchdog ended the
// transfer, its reason replaces err, which would otherwise show only the resulting cancellation.
base::Error resumeWatch::transferError(base::Error err) const {
  if (base::as<base::SystemError>(err)) return err;
  base::Error cause = ctx_.cause();
  if (cause && (base::is(cause, errResumeIdle) || base::is(cause, errResumeSlow)))
    return sourceError(cause, true);
  return chunkTransferError(std::move(err));
}

void resumeWatch::monitor(std::stop_token stop) {
  std::deque<resumeSample> samples;
  std::unique_lock lock(mu_);
  for (;;) {
    // The predicate is constantly false, so the wait ends only at the tick or on a stop request;
    // mu_ is free meanwhile for noteRead.
    wake_.wait_for(lock, stop, tick_, [] { return false; });
    if (stop.stop_requested() || ctx_.done()) return;
    base::Error cause = judgeLocked(Clock::now(), samples);
    if (cause) {
      lock.unlock();
      ctx_.cancel(cause);
      return;
    }
  }
}

// Needs mu_ held. The idle rule applies from construction on; the speed rule only once a body has
// begun and at least kResumeSlowTail bytes are outstanding, so a nearly finished transfer is not
// dropped for being slow.
base::Error resumeWatch::judgeLocked(Clock::time_point t, std::deque<resumeSample>& samples) const {
  if (t - last_ >= options_.IdleTimeout) return errResumeIdle;
  if (!bodyStarted_ || size_ - received_ < kResumeSlowTail) return {};
  if (samples.empty()) samples.push_back({*bodyStarted_, 0});
  samples.push_back({t, received_});
  while (samples.size() > 2 && samples[1].at <= t - options_.SlowWindow) samples.pop_front();
  // The pruning keeps the newest sample that is at least one window old as the front. With a 10 s
  // window and samples at 0, 4, 8 and 12 s, the front stays at 0 and the rate is taken over 12 s;
  // at 16 s it moves to 4. Before a full window has passed there is no verdict.
  const auto span = t - samples.front().at;
  if (span < options_.SlowWindow) return {};
  const double seconds = std::chrono::duration<double>(span).count();
  const double rate = static_cast<double>(received_ - samples.front().bytes) / seconds;
  return rate < static_cast<double>(options_.MinBytesPerSecond) ? errResumeSlow : base::Error();
}

base::Error commitResumeChunk(const installStore& store, std::string_view partialPath,
                              std::string_view objectPath) {
  return commitChunk(store, partialPath, objectPath);
}

base::Error publishResumeChunk(const installStore& store, const base::Context& ctx,
                               std::string_view partialPath, std::string_view objectPath,
                               int64_t size, std::string_view digest) {
  auto verified = hashFileProgress(store, ctx, partialPath, size, digest, nullptr);
  if (!verified) return verified.error();
  return commitResumeChunk(store, partialPath, objectPath);
}

namespace {

// The body of one transfer once the head is accepted: copy, flush, verify,
// publish (steps after the request in downloadResumeChunk).
struct ResumeTransfer {
  const installStore& store;
  const base::Context& ctx;
  resumeWatch& watch;
  const std::string& partial;
  std::string_view object;
  int64_t size;
  std::string_view digest;
  int64_t offset;
  const ChunkHandOver& handOver;

  // have is what the file holds before the body, expected what the body should bring. Success
  // hands the file over; a broken or short transfer leaves it flushed for resuming, and a wrong
  // digest deletes it.
  base::Error run(net::ResponseStream& body, platform::Fd& file, int64_t have, int64_t expected,
                  base::Sha256& hash, const ObjectProgressFunc& progress) {
    watch.beginBody(expected);
    if (progress) progress(have, size);
    // No timer per read: the watchdog's idle rule bounds them, and every
    // read that brings bytes is a sign of life for it.
    chunkIdleReader reader(body, watch.context(), std::chrono::nanoseconds(0),
                           [this](size_t n) { watch.noteRead(n); });
    int64_t got = 0;
    // The copy reads one byte past the expected end to catch a body that is
    // too long; that byte is never reported.
    base::Error copyErr = copyInto(reader, file, have, expected + 1, hash, got, [&](int64_t g) {
      if (progress) progress(std::min(have + g, size), size);
    });
    watch.stop();
    if (got > expected) return overrun(file, have);
    // A copy that completed after the caller's context ended is not handed over; its bytes stay in
    // the partial file for a later attempt.
    const bool whole = !copyErr && got == expected && !ctx.done();
    const bool intact = whole && base::sha256Hex(hash.finish()) == digest;
    if (intact) {
      // Flushed, closed and committed by whoever takes it.
      return handOverChunk(
          handOver, IncomingChunk(store, std::move(file), partial, std::string(object), true));
    }
    base::Error flushed = got > 0 ? platform::syncFile(file) : base::Error();
    base::Error closed = platform::closeFile(file);
    // Local file errors come before the transfer's own, and the caller's cancellation before any
    // blame on the route.
    if (flushed || closed) return flushed ? flushed : closed;
    if (ctx.done()) return ctx.err();
    const std::string received = fmt::format("已接收 {}/{} 位元組：", have + got, size);
    if (copyErr) return watch.transferError(wrapWith(received, copyErr));
    if (got < expected) return watch.transferError(wrapWith(received, ErrUnexpectedEOF));
    // The length is right but the content is not, so resuming would only repeat the mismatch. With
    // have above 0 the bad bytes may stem from an earlier attempt and not from this route.
    if (base::Error err = platform::unlinkAt(store.r, partial); !isNotFoundOrNone(err)) return err;
    return sourceError(base::newError("分塊 SHA-256 與簽名清單不符"), have > 0);
  }

  // More bytes than announced: what was there before stays, the rest goes.
  base::Error overrun(platform::Fd& file, int64_t have) {
    // With 60 bytes present and 40 expected, a 41st body byte leads here and the file is cut back
    // to 60.
    if (base::Error err = platform::truncateFile(file, have)) return err;
    if (base::Error err = platform::syncFile(file)) return err;
    // Tests the requested offset, not have: after a 200 restart have is 0 although a range was
    // asked for.
    if (offset > 0) return rangeError("續傳回應超過聲明範圍");
    return sourceError(base::newError("分塊回應超過簽名大小"), false);
  }
};

}  // namespace

base::Error downloadResumeChunk(const installStore& store, const base::Context& ctx,
                                net::HttpsClient& client, const std::string& url,
                                std::string_view objectPath, bool noRange, int64_t size,
                                std::string_view digest, bool retryPass,
                                const DownloadOptions& options, const ObjectProgressFunc& progress,
                                const ResumeTimings& timings, const ChunkHandOver& handOver) {
  const std::string partial = fmt::format("{}/{}{}", kChunksDir, kResumePrefix, digest);
  auto opened = openPartial(store, partial);
  if (!opened) return opened.error();
  platform::Fd file = std::move(opened->File);
  int64_t have = opened->Stamp.Size;
  bool published = false;
  if (base::Error err =
          settleFullPartial(store, ctx, partial, objectPath, size, digest, file, have, published))
    return err;
  if (published) return {};

  // Without ranges the old bytes are neither hashed nor requested from; they stay in the file
  // until a 200 is accepted and the restart below truncates it.
  const int64_t offset = noRange ? 0 : have;
  base::Sha256 hash;
  if (offset > 0) {
    if (base::Error err = hashPrefix(ctx, file, offset, hash)) return err;
  }
  // Created after the prefix is hashed, so time spent reading the disk does not count as an idle
  // connection.
  resumeWatch watch(ctx, options, timings.maxTick);
  auto stream = sendRequest(client, watch, url, offset, retryPass);
  if (!stream) {
    watch.stop();
    return ctx.done() ? ctx.err() : watch.transferError(stream.error());
  }
  HeadVerdict head = judgeHead(**stream, offset, size);
  if (head.err) return head.err;
  // The file is opened for appending, so it must be emptied before the copy, and the hash must
  // forget the prefix; otherwise the full body would follow the old bytes in both.
  if (head.restart) {
    if (have > 0) {
      if (base::Error err = platform::truncateFile(file, 0)) return err;
    }
    hash.reset();
    have = 0;
  }
  ResumeTransfer t{store, ctx, watch, partial, objectPath, size, digest, offset, handOver};
  return t.run(**stream, file, have, head.expected, hash, progress);
}

namespace {

// The shared order of the job, each pass over the routes kept from the pass
// before. A route that mishandled a range is asked without one from then on.
class ResumePasses : public PassRoutes {
 public:
  explicit ResumePasses(resumeRoutes& routes) : routes_(routes) {
    std::lock_guard lock(routes.mu);
    for (const net::HttpsUrl& r : routes.order) remaining_.insert(resumeRouteKey(r));
  }

  // A route leaves remaining_ as it is handed out, so it is tried at most once per pass.
  std::optional<net::HttpsUrl> take() override {
    auto route = routes_.next(remaining_);
    if (route) remaining_.erase(resumeRouteKey(*route));
    return route;
  }
  void keep(const net::HttpsUrl& route) override { kept_.insert(resumeRouteKey(route)); }
  // Only routes kept during the finished pass enter the next; when none were kept, the job has no
  // pass left. noRange_ is not cleared, so it holds across passes.
  bool nextPass() override {
    remaining_ = std::exchange(kept_, {});
    return !remaining_.empty();
  }
  void sourceFailed(const net::HttpsUrl& route) override { routes_.deferPreferred(route); }
  void rangeFailed(const net::HttpsUrl& route) override { noRange_.insert(resumeRouteKey(route)); }

  bool noRange(const std::string& key) const { return noRange_.contains(key); }

 private:
  resumeRoutes& routes_;
  std::set<std::string> remaining_, kept_, noRange_;
};

}  // namespace

base::Error obtainObject(const installStore& store, const base::Context& ctx,
                         net::HttpsClient& client, resumeRoutes& routes, int64_t size,
                         std::string_view digest, const ChunkSourceLabelFunc& onSource,
                         std::string_view pathSuffix, const ObjectProgressFunc& progress,
                         const ResumeTimings& timings, const ChunkHandOver& handOver) {
  const std::string object = chunkCachePath(digest);
  ResumePasses passes(routes);
  return obtainFromRoutes(store, ctx, size, digest, {timings.secondPassWait, timings.thirdPassWait},
                          passes, [&](const net::HttpsUrl& route, int pass) {
                            // The key is looked up in noRange_ at each attempt, so a range failure
                            // in one pass changes the request in the next. Passes after the first
                            // also ask caches for a fresh copy.
                            const std::string key = resumeRouteKey(route);
                            if (onSource) onSource(key);
                            return downloadResumeChunk(store, ctx, client,
                                                       objectURL(route, pathSuffix), object,
                                                       passes.noRange(key), size, digest, pass > 0,
                                                       routes.options, progress, timings, handOver);
                          });
}

// The returned function owns a copy of timings. objectPath only extends the route's URL; the local
// destination is derived from the chunk's digest.
ResumableChunkFunc resumableChunks(ResumeTimings timings) {
  return [timings](const installStore& store, const base::Context& ctx,
                   const std::shared_ptr<net::HttpsClient>& client, resumeRoutes& routes,
                   const std::string& objectPath, const Chunk& chunk,
                   const ChunkSourceLabelFunc& onSource) {
    return obtainObject(store, ctx, *client, routes, chunk.Size, chunk.SHA256.hex(), onSource,
                        objectPath, nullptr, timings);
  };
}

}  // namespace clientdist
