/*
 * Runs an HTTPS GET as a series of attempts under one deadline. Each attempt gets its own child
 * context, which the idle timer can cancel without ending the whole transfer; the same timer then
 * guards the body reads made by the consumer. Whatever error an attempt ends with, from the
 * connection or from the consumer, passes through one classification that chooses between another
 * try and a final text. Control documents use the same path with a consumer that collects a
 * bounded body in memory.
 */
#include "duskgate179/selfupdate/launcher_transfer210.h"

#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "duskgate179/startup/errors.h"
#include "duskgate179/startup/json_ends_early.h"
#include "net/errors.h"
#include "net/io_pool.h"
#include "net/url.h"

namespace duskgate {

bool controlURLValid210(std::string_view text) {
  auto parsed = net::parseHttpsUrl(text);
  return parsed && !parsed->fragment;
}

// ---- idle timer --------------------------------------------------------------

struct LauncherIdleTimer::State {
  explicit State(base::Context c) : attempt(std::move(c)) {}
  base::Context attempt;
  std::mutex mu;
  uint64_t generation = 0;  // a handler of an earlier arm finds it changed
  // Stays set once the timer has fired, since arm does not reset it: the attempt's context is
  // cancelled with it, so later stops must keep reporting the time-out.
  bool fired = false;
  std::shared_ptr<boost::asio::steady_timer> timer;
};

LauncherIdleTimer::LauncherIdleTimer(base::Context attempt)
    : s_(std::make_shared<State>(std::move(attempt))) {}

LauncherIdleTimer::~LauncherIdleTimer() { stop(); }

void LauncherIdleTimer::arm(std::chrono::milliseconds idle) {
  std::lock_guard lock(s_->mu);
  uint64_t armed = ++s_->generation;
  if (s_->timer) s_->timer->cancel();
  s_->timer = std::make_shared<boost::asio::steady_timer>(net::sharedIoContext(), idle);
  // A pending wait must not keep the state alive; a handler that runs after the owner is gone
  // finds nothing to lock and returns.
  std::weak_ptr<State> weak = s_;
  s_->timer->async_wait([weak, armed](const boost::system::error_code& ec) {
    std::shared_ptr<State> s = weak.lock();
    if (ec || !s) return;
    {
      std::lock_guard lock(s->mu);
      // Cancelling a timer cannot recall a handler already queued as expired. If arm made the
      // generation 1 and stop then made it 2, that late handler compares 2 with its own 1 and does
      // nothing.
      if (s->generation != armed) return;
      s->fired = true;
    }
    // Done after mu is released, so whatever the cancellation sets off can call stop without
    // waiting on this handler.
    s->attempt.cancel(errNetworkWaitTimeout);
  });
}

bool LauncherIdleTimer::stop() {
  std::lock_guard lock(s_->mu);
  ++s_->generation;
  if (s_->timer) {
    s_->timer->cancel();
    s_->timer.reset();
  }
  return s_->fired;
}

base::Result<size_t> launcherIdleReader231::read(std::span<char> buf) {
  timer_.arm(idle_);
  base::Result<size_t> got = body_.read(buf);
  // The timer's verdict outranks the read's result: even bytes that arrived at the last moment are
  // dropped, because the attempt is already being cancelled.
  if (timer_.stop()) return errNetworkWaitTimeout;
  return got;
}

// ---- classification -------------------------------------------------------------

bool launcherLocalFileError(const base::Error& err) {
  return base::anyOfType<base::SystemError>(
      err, [](const base::SystemError& sys) { return !sys.path().empty(); });
}

bool launcherNetworkInterrupted231(const base::Error& err) {
  if (!err) return false;
  // Local file errors and cancellations are ruled out first, so a chain that also holds a stream
  // or time-out error is still not retried. An error matching none of the tests, such as the one
  // for HTTP 503, is final.
  if (launcherLocalFileError(err)) return false;
  if (base::is(err, base::ErrCanceled)) return false;
  if (base::is(err, base::ErrEOF) || base::is(err, base::ErrUnexpectedEOF)) return true;
  return net::isEndOfStream(err) || net::isTimeout(err) || net::isConnectionLost(err);
}

// ---- the transfer ---------------------------------------------------------------

base::Error launcherTransferStopped210(std::string_view label, int attempts,
                                       const base::Error& cause) {
  if (base::is(cause, base::ErrCanceled)) {
    return base::withCause(fmt::format("{}已取消，現有登入器已保留。{}", label, cause.message()),
                           cause);
  }
  return base::withCause(
      fmt::format("{}逾時，已嘗試 {} 次。現有登入器已保留，請檢查網路後重新開啟登入器。{}", label,
                  attempts, cause.message()),
      cause);
}

base::Error receiveLauncherResponse210(net::HttpsClient& client, const base::Context& ctx,
                                       const net::Request& request, std::chrono::milliseconds idle,
                                       const LauncherConsumer& consumer) {
  // A child context lets an idle time-out end this attempt while the caller's deadline stays
  // usable for the next.
  base::Context attempt = ctx.withCancel();
  base::CancelOnExit cancel(attempt);
  LauncherIdleTimer timer(attempt);
  timer.arm(idle);
  auto body = client.open(attempt, request);
  // Asked before the body is looked at, so a cancelled open is reported as a time-out and not as
  // the transport error the cancellation caused.
  if (timer.stop()) return errNetworkWaitTimeout;
  if (!body) return body.error();
  int status = (*body)->status();
  if (status != 200) return base::errorf("伺服器回傳 HTTP {}", status);
  launcherIdleReader231 reader(**body, timer, idle);
  return consumer(reader);
}

namespace {

base::Result<std::shared_ptr<net::HttpsClient>> privateCopy(const net::HttpsClient& client,
                                                            std::chrono::milliseconds overall) {
  net::ClientOptions opts = client.options();
  opts.totalTimeout = overall;
  // The client handed in may be bound to another server's name; each URL's
  // own host must be the one verified.
  opts.tls.serverName.clear();
  // Body reads are bounded by the transfer's own idle limit alone, so a stall
  // always ends as errNetworkWaitTimeout, never as the client's read limit.
  opts.readTimeout = std::chrono::milliseconds(0);
  opts.redirectError = ErrLauncherRedirect;
  return net::HttpsClient::create(std::move(opts));
}

}  // namespace

base::Error downloadForLauncher210(const base::Context& ctx, const net::HttpsClient& client,
                                   std::string_view url, std::string_view label,
                                   std::chrono::milliseconds overall,
                                   std::chrono::milliseconds idle, const LauncherConsumer& consumer,
                                   std::chrono::milliseconds retryWait) {
  // One budget for all attempts and the waits between them, so a slow first attempt leaves less
  // time for the others.
  base::Context deadline = ctx.withTimeout(overall);
  base::CancelOnExit cancel(deadline);
  if (auto parsed = net::parseHttpsUrl(url); !parsed) return parsed.error();
  auto copy = privateCopy(client, overall);
  if (!copy) return copy.error();
  // Dropping the copy when we return closes its idle connections.
  for (int n = 1;; ++n) {
    net::Request req;
    req.url = std::string(url);
    // Without content coding, the bytes the consumer counts and hashes are those of the file
    // itself.
    req.headers.emplace_back("Accept-Encoding", "identity");
    // A retry asks caches on the way to check with the server before reusing a stored answer,
    // which may be the broken one.
    if (n > 1) req.headers.emplace_back("Cache-Control", "no-cache");
    base::Error err = receiveLauncherResponse210(**copy, deadline, req, idle, consumer);
    if (!err) return {};
    // Comes before the classification, because an expired deadline or a cancellation shows up as
    // some error of the attempt and the player should be told the real reason.
    if (deadline.done()) return launcherTransferStopped210(label, n, deadline.err());
    if (!launcherNetworkInterrupted231(err)) {
      return base::withCause(fmt::format("{}失敗，現有登入器已保留。{}", label, err.message()),
                             err);
    }
    // With the default retryWait the pauses are 1 s after the first attempt and 2 s after the
    // second; the third failure returns without a pause.
    if (n == 3) {
      return base::withCause(
          fmt::format("{}中斷，已嘗試 {} 次。現有登入器已保留，請檢查網路後重新開啟登入器。{}",
                      label, n, err.message()),
          err);
    }
    if (base::sleepFor(deadline, retryWait * n)) {
      return launcherTransferStopped210(label, n, deadline.err());
    }
  }
}

base::Error downloadForLauncher210(const base::Context& ctx, const net::HttpsClient& client,
                                   std::string_view url, std::string_view label,
                                   const LauncherTransferLimits& limits,
                                   const LauncherConsumer& consumer) {
  return downloadForLauncher210(ctx, client, url, label, limits.overall, limits.idle, consumer,
                                limits.retryWait);
}

// ---- control documents ------------------------------------------------------------

base::Result<std::string> fetchControlContext241(const base::Context& ctx,
                                                 const net::HttpsClient& client,
                                                 std::string_view url, size_t maxBytes,
                                                 const LauncherTransferLimits& limits) {
  if (!controlURLValid210(url)) return base::newError("遠端管理位址必須使用 HTTPS");
  std::string kept;
  auto consumer = [&](launcherIdleReader231& body) -> base::Error {
    std::string data;
    std::vector<char> buf(16 << 10);
    // Reads up to one byte past the limit to tell full from too long: with maxBytes 1000, a body
    // of 1000 bytes passes and one of 1001 is refused. While the loop runs, want is at least 1, so
    // a read of 0 means the end.
    while (data.size() <= maxBytes) {
      size_t want = std::min(buf.size(), maxBytes + 1 - data.size());
      base::Result<size_t> n = body.read(std::span<char>(buf.data(), want));
      if (!n) return n.error();
      if (*n == 0) break;
      data.append(buf.data(), *n);
    }
    if (data.size() > maxBytes) return base::newError("遠端管理內容過大");
    if (jsonEndsEarly(data)) {
      bool blank = data.find_first_not_of(" \t\r\n") == std::string::npos;
      // Both errors count as interruptions in launcherNetworkInterrupted231, which is how a
      // truncated document gets another attempt.
      return blank ? base::ErrEOF : base::ErrUnexpectedEOF;
    }
    // Handed over only by a complete attempt; each attempt collects into its own data, so pieces
    // of a failed one are not mixed in.
    kept = std::move(data);
    return {};
  };
  if (base::Error err =
          downloadForLauncher210(ctx, client, url, "讀取登入器更新策略", limits, consumer)) {
    return err;
  }
  return kept;
}

}  // namespace duskgate
