// The relay's start and stop, its listeners and accept loops, and the
// platform port: an HTTP/1.1 server on loopback whose handler forwards the
// game's platform requests to the realm. Every blocking step runs on the
// shared I/O loop and waits on the relay's own threads.
#include "duskgate179/session/game_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/scope.h"
#include "base/text.h"
#include "net/errors.h"
#include "net/io_pool.h"

namespace duskgate {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using Done = std::function<void(error_code, size_t)>;

// ---- blocking steps on the shared loop -------------------------------------

struct StepWait {
  // Guards the fields below. The struct is held by shared_ptr because a timer or cancel callback
  // may still look at it after waitStep has returned.
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  error_code ec;
  size_t n = 0;
  // Set at most once, by whichever of cancel and deadline comes first; it stays empty when the
  // handler finishes before both.
  base::Error abortedBy;
};

// Starts one operation on strand and waits for its handler. When ctx ends or
// the deadline passes first, abort runs on the strand (closing the socket,
// which completes the operation at once) and that cause is the result. The
// wait always lasts until the handler has run, so nothing the operation
// uses goes away under it.
base::Result<size_t> waitStep(const base::Context& ctx, const Strand& strand,
                              std::optional<Clock::time_point> deadline, const base::Error& late,
                              std::string_view op, std::function<void(Done)> start,
                              std::function<void()> abort) {
  // The deadline and the cancel callback both end in stop, which records the cause under the lock
  // and posts abort to the strand. The operation's handler then still arrives, with an error or a
  // late success, and only that arrival ends the wait.
  auto w = std::make_shared<StepWait>();
  auto stop = [w, strand, abort = std::move(abort)](base::Error why) {
    {
      std::lock_guard lock(w->mu);
      // The first cause wins, and none is taken once the handler has run: otherwise a late timer
      // would close a socket whose step had already succeeded.
      if (w->finished || w->abortedBy) return;
      w->abortedBy = std::move(why);
    }
    asio::post(strand, abort);
  };
  std::shared_ptr<asio::steady_timer> timer;
  if (deadline) timer = std::make_shared<asio::steady_timer>(strand, *deadline);
  // The timer is armed on the strand before the operation starts, so its handler, the operation's
  // handler and abort never touch the socket or the timer at the same time.
  asio::post(strand, [w, timer, stop, late, start = std::move(start)] {
    if (timer) {
      timer->async_wait([stop, late](error_code ec) {
        // A cancelled timer also calls this handler, with an error code; only a real expiry may
        // abort the step.
        if (!ec) stop(late);
      });
    }
    start([w, timer](error_code ec, size_t n) {
      if (timer) timer->cancel();
      {
        std::lock_guard lock(w->mu);
        w->finished = true;
        w->ec = ec;
        w->n = n;
      }
      w->cv.notify_all();
    });
  });
  // The callback refers to ctx itself, so the registration is dropped below before the function
  // returns to a caller that may destroy it.
  base::CancelRegistration reg = ctx.onCancel([stop, &ctx] { stop(ctx.cause()); });
  {
    std::unique_lock lock(w->mu);
    w->cv.wait(lock, [&] { return w->finished; });
  }
  reg.reset();
  std::lock_guard lock(w->mu);
  // Looked at before ec: closing the socket makes the operation fail with its own abort code,
  // which would hide the timeout or cancellation behind it. A step that succeeded just after the
  // cause was recorded is still reported as aborted.
  if (w->abortedBy) return w->abortedBy;
  if (w->ec) return base::Error::make<net::IoError>(std::string(op), w->ec);
  return w->n;
}

// Runs fn on strand and returns once it has run.
void runOn(const Strand& strand, std::function<void()> fn) {
  // The posted lambda refers to ran and fn on this stack, which is sound only because of the wait
  // below. A call from the strand itself would never return, since the lambda could not start.
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  asio::post(strand, [&] {
    fn();
    ran.set_value();
  });
  done.wait();
}

// ---- background tasks --------------------------------------------------------

// The threads a relay starts per connection. Finished ones are joined as new
// ones come, so a long session does not pile them up.
class TaskSet {
 public:
  ~TaskSet() { joinAll(); }

  // False when no thread could be started; fn has not run then.
  bool spawn(std::function<void()> fn) {
    // Tasks marked done have only their last instructions left, so joining them under the lock
    // takes hardly any time. A task still running stays in the list and is never waited for here.
    std::lock_guard lock(mu_);
    tasks_.remove_if([](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      tasks_.push_back({std::jthread([fn = std::move(fn), done] {
                          fn();
                          // Stored last, so that the cleanup in spawn never joins a thread whose
                          // fn is still busy. An exception leaving fn would end the process, so fn
                          // has to handle its own failures.
                          done->store(true);
                        }),
                        done});
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  // The list is swapped out first, so the lock is not held while threads are joined. A task
  // spawned after the swap is not waited for; stop therefore ends the accept loops before calling
  // this. A task must not call it, as it would join itself.
  void joinAll() {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    all.clear();
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

// ---- one platform connection -----------------------------------------------

using PlatformRequest = http::request<http::string_body>;
using PlatformParser = http::request_parser<http::string_body>;

// One accepted socket with its read buffer, driven by a single thread through blocking steps. It
// must be owned by a shared_ptr, because step calls shared_from_this. A step that times out or is
// cancelled closes the socket, so no later step on the connection can succeed.
class PlatformConn : public std::enable_shared_from_this<PlatformConn> {
 public:
  explicit PlatformConn(tcp::socket accepted)
      : strand_(asio::make_strand(net::sharedIoContext())), socket_(strand_) {
    error_code ec;
    tcp::endpoint at = accepted.local_endpoint(ec);
    if (ec) return;
    // The accepted socket belongs to the plain shared context. Its handle is moved into a socket
    // bound to the strand, so that completions and the closing abort are serialized. If the move
    // fails, socket_ stays unopened and the first step reports the error.
    tcp::socket::native_handle_type fd = accepted.release(ec);
    if (!ec) socket_.assign(at.protocol(), fd, ec);
    // An answer's body goes out at once, not after the game's delayed
    // acknowledgement of its head.
    if (!ec) socket_.set_option(tcp::no_delay(true), ec);
  }

  // Waits for the next request's first byte (unless it is already here).
  base::Error awaitRequest(const base::Context& ctx, Clock::time_point deadline) {
    // The previous read may have taken in the start of the next request. Those bytes are no longer
    // in the socket, so waiting for it to become readable could last until the idle timeout.
    if (buffer_.size() > 0) return {};
    auto r = step(ctx, deadline, "wait for request", [this](Done done) {
      // Takes no bytes; it only tells when some are there. That keeps the idle timeout apart from
      // the header timeout, which the caller starts after this returns.
      socket_.async_wait(tcp::socket::wait_read, [done](error_code ec) { done(ec, 0); });
    });
    return r ? base::Error() : r.error();
  }

  base::Error readHead(const base::Context& ctx, Clock::time_point deadline,
                       const std::shared_ptr<PlatformParser>& parser) {
    auto r = step(ctx, deadline, "read request head", [this, parser](Done done) {
      // Bytes read past the head stay in buffer_, where readBody and the next request pick them
      // up. All reads of requests therefore have to go through the same buffer.
      http::async_read_header(socket_, buffer_, *parser,
                              [parser, done](error_code ec, size_t n) { done(ec, n); });
    });
    return r ? base::Error() : r.error();
  }

  base::Error readBody(const base::Context& ctx, Clock::time_point deadline,
                       const std::shared_ptr<PlatformParser>& parser) {
    // The parser is already done after the head when the request has no body; a read then would
    // wait for bytes that need not come.
    if (parser->is_done()) return {};
    auto r = step(ctx, deadline, "read request body", [this, parser](Done done) {
      http::async_read(socket_, buffer_, *parser,
                       [parser, done](error_code ec, size_t n) { done(ec, n); });
    });
    return r ? base::Error() : r.error();
  }

  base::Error write(const base::Context& ctx, Clock::time_point deadline, std::string bytes) {
    auto data = std::make_shared<std::string>(std::move(bytes));
    auto r = step(ctx, deadline, "write response", [this, data](Done done) {
      // async_write completes only when all bytes are written or an error occurs, so an empty
      // error means the whole text went to the socket.
      asio::async_write(socket_, asio::buffer(*data),
                        [data, done](error_code ec, size_t n) { done(ec, n); });
    });
    return r ? base::Error() : r.error();
  }

  // After a refusal: stop sending, then take in what the game still sends
  // until it closes or the deadline passes, so that closing does not reset
  // the connection before the game has read the answer.
  void linger(const base::Context& ctx, Clock::time_point deadline) {
    runOn(strand_, [this] {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
    });
    auto sink = std::make_shared<std::array<char, 4096>>();
    // The deadline is a fixed point in time, so a game that keeps sending cannot stretch it. End
    // of stream arrives as an error code and ends the loop just like a timeout or cancellation.
    for (;;) {
      auto r = step(ctx, deadline, "read after refusal", [this, sink](Done done) {
        socket_.async_read_some(asio::buffer(*sink),
                                [sink, done](error_code ec, size_t n) { done(ec, n); });
      });
      if (!r) return;
    }
  }

  void close() {
    runOn(strand_, [this] {
      error_code ignored;
      socket_.close(ignored);
    });
  }

 private:
  base::Result<size_t> step(const base::Context& ctx, Clock::time_point deadline,
                            std::string_view op, std::function<void(Done)> start) {
    return waitStep(ctx, strand_, deadline, net::ErrReadTimeout, op, std::move(start),
                    [self = shared_from_this()] {
                      error_code ignored;
                      self->socket_.close(ignored);
                    });
  }

  Strand strand_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// ---- the platform handler's rules ------------------------------------------

// Request and answer headers that belong to one connection only.
bool hopByHop(std::string_view name) {
  for (std::string_view h :
       {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
        "TE", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    if (base::equalFoldASCII(name, h)) return true;
  }
  return false;
}

// The names a Connection header lists, which are hop-by-hop too.
bool listedInConnection(const PlatformRequest& req, std::string_view name) {
  for (const auto& f : req) {
    if (f.name() != http::field::connection) continue;
    std::string_view v = f.value();
    // The bound is "<=" so that an empty last piece is handled like the others. For "close,
    // X-Tag", 12 characters long, the pieces are 0 to 5 and 6 to 12; then at becomes 13 and the
    // loop ends. Trimming removes the space before "X-Tag".
    for (size_t at = 0; at <= v.size();) {
      size_t end = std::min(v.find(',', at), v.size());
      if (base::equalFoldASCII(base::trimSpace(v.substr(at, end - at)), name)) return true;
      at = end + 1;
    }
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// rawPath with its escapes decoded; none for a "%" without two hex digits.
std::optional<std::string> decodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must lie inside the string: in "/%41" the escape starts at 1 and 1 + 2 = 3 is
    // still below the size 4, while "/%4" is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Together with the loop's own step this passes the whole escape. Decoding happens once only:
    // "%2F" gives "/", but "%252F" gives "%2F".
    i += 2;
  }
  return out;
}

// What the request line's target is, for the handler.
struct PlatformTarget {
  // Stays false when the path's escapes are broken, and the path fields are then left empty.
  bool valid = false;       // false: answered 400
  bool originForm = false;  // "/path?query", the only form forwarded
  bool absolute = false;    // "scheme://authority/path"
  std::string rawPath;
  std::string path;  // decoded
};

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

PlatformTarget readTarget(std::string_view target) {
  PlatformTarget t;
  std::string_view raw = target.substr(0, target.find('?'));
  if (target.starts_with('/')) {
    t.originForm = true;
  } else if (size_t sep = target.find("://");
             sep != std::string_view::npos && sep > 0 &&
             std::all_of(target.begin(), target.begin() + sep, schemeChar)) {
    t.absolute = true;
    // The scheme characters exclude "?", so the separator found in target lies before any query
    // and raw still contains it; the substr cannot start past the end.
    std::string_view rest = raw.substr(sep + 3);
    size_t slash = rest.find('/');
    raw = slash == std::string_view::npos ? "/" : rest.substr(slash);
  }
  auto decoded = decodePath(raw);
  if (!decoded) return t;
  t.valid = true;
  t.rawPath = std::string(raw);
  t.path = std::move(*decoded);
  return t;
}

// The close flag only writes the header. Ending the connection remains the caller's part, and the
// two have to agree.
std::string plainAnswer(int status, std::string_view reason, std::string_view body, bool close) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n{}Content-Length: {}\r\n\r\n{}",
      status, reason, close ? "Connection: close\r\n" : "", body.size(), body);
}

constexpr std::string_view kNotFoundBody = "404 page not found";

// ---- the relay ---------------------------------------------------------------

class Relay {
 public:
  Relay(const remoteRealm& realm, base::Context ctx, std::string token,
        const launcherConfig& config, GameProxyOptions options,
        std::shared_ptr<LoopbackListener> platform, std::shared_ptr<LoopbackListener> lobby,
        std::shared_ptr<LoopbackListener> world)
      : realm_(realm),
        ctx_(std::move(ctx)),
        token_(std::move(token)),
        platformHost_(config.Platform),
        options_(std::move(options)),
        platform_(std::move(platform)),
        lobby_(std::move(lobby)),
        world_(std::move(world)),
        lobbySlots_(static_cast<std::ptrdiff_t>(options_.tunnelSlots)),
        worldSlots_(static_cast<std::ptrdiff_t>(options_.tunnelSlots)) {
    // 5. The session's log.
    log_ = newRelayDiagnostics198(config.UserDir);
    log_.event({.Kind = "lifecycle", .Stage = "proxy-ready"});
    // 6. The reverse proxy's transport; the tunnels' realm end.
    if (realm_.client) {
      transport_ = std::make_shared<relayDiagnosticTransport198>(
          std::make_shared<RelayHttpsRoundTripper>(realm_.client), log_);
    }
    tunnels_ = tunnelRealm(realm_);
  }

  ~Relay() {
    stop();
    // stop cannot join the watcher, because the watcher itself may be the thread running it. It
    // wakes once the context is cancelled, and it has to be gone before the members it uses are
    // destroyed. For the same reason the last owner must not be one of the relay's own threads.
    if (watcher_.joinable()) watcher_.join();
  }

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // 9. The accept loops and the watcher that stops the relay with its context.
  void start() {
    platformLoop_ = std::jthread([this] {
      acceptLoop(*platform_, [this](tcp::socket s) { acceptPlatform(std::move(s)); });
    });
    lobbyLoop_ = std::jthread([this] {
      acceptLoop(*lobby_, [this](tcp::socket s) {
        acceptTunnel(std::move(s), std::string(kLobbyTunnelPath), lobbySlots_);
      });
    });
    worldLoop_ = std::jthread([this] {
      acceptLoop(*world_, [this](tcp::socket s) {
        acceptTunnel(std::move(s), std::string(kWorldTunnelPath), worldSlots_);
      });
    });
    // Started last: its stop reads the three loop threads, which must already be assigned by then.
    watcher_ = std::jthread([this] {
      ctx_.wait();
      stop();
    });
  }

  // 8. Once only: end the relay's context, which ends every accept, request
  // and tunnel; close the listeners; wait for every task; close the log.
  void stop() {
    // call_once also holds back a second caller until the first has finished, so after any return
    // from stop the relay is really down.
    std::call_once(stopped_, [this] {
      // Comes before the joins, because a loop blocked in accept returns only when the context
      // ends or its listener fails.
      ctx_.cancel();
      for (std::jthread* loop : {&platformLoop_, &lobbyLoop_, &worldLoop_}) {
        if (loop->joinable()) loop->join();
      }
      for (LoopbackListener* l : {platform_.get(), lobby_.get(), world_.get()}) l->close();
      // Only after the loops are joined, since they are what spawns tasks. The log closes after
      // this because running tunnels and platform requests still write to it.
      tasks_.joinAll();
      log_.close();
    });
  }

 private:
  // An accept loop ends only with the relay or its listener; failures that
  // pass are retried, after a pause where the process must free something
  // first.
  void acceptLoop(LoopbackListener& listener, const std::function<void(tcp::socket)>& serve) {
    while (!ctx_.done()) {
      auto accepted = listener.accept(ctx_);
      if (accepted) {
        // Runs on the loop's own thread, so serve has to hand the socket to a task and return;
        // time spent there delays the next connection.
        serve(std::move(*accepted));
        continue;
      }
      if (ctx_.done()) break;
      if (options_.acceptFailed) options_.acceptFailed(accepted.error());
      net::AcceptFailure how = net::acceptFailure(accepted.error());
      if (how == net::AcceptFailure::listenerClosed) break;
      // A truthy result from the sleep ends the loop. Failures of the remaining kind go straight
      // back to accept without a pause.
      if (how == net::AcceptFailure::retryAfterPause && base::sleepFor(ctx_, options_.acceptPause))
        break;
    }
    listener.close();
  }

  void acceptTunnel(tcp::socket s, std::string path, std::counting_semaphore<>& slots) {
    // Taken before path is moved into the task, and used by both log events.
    const std::string alias = relayTunnelAlias198(path);
    log_.event({.Kind = "tunnel", .Stage = "accepted", .Tunnel = alias});
    // Never waits for a slot: with all tunnelSlots in use, the connection is dropped at once
    // instead of blocking the accept loop. Each slot taken is given back exactly once, by the
    // finished task or, when no thread could be started, below.
    if (!slots.try_acquire()) {
      log_.event({.Kind = "tunnel", .Stage = "capacity-rejected", .Tunnel = alias});
      return;  // s closes here
    }
    // std::function needs a copyable callable and a socket can only be moved, so the lambda
    // carries a shared pointer to it.
    auto held = std::make_shared<tcp::socket>(std::move(s));
    bool started = tasks_.spawn([this, held, path = std::move(path), &slots] {
      tunnel(tunnels_, ctx_, token_, path, std::move(*held), log_, options_);
      slots.release();
    });
    if (!started) slots.release();
  }

  void acceptPlatform(tcp::socket s) {
    // fetch_add returns the count before this connection. With a limit of 4 and 4 open it returns
    // 4, and the connection is refused and uncounted again. The count falls by one on every way
    // out, else the limit would slowly fill up.
    if (platformConnections_.fetch_add(1) >= options_.maxPlatformConnections) {
      platformConnections_.fetch_sub(1);
      return;
    }
    auto held = std::make_shared<tcp::socket>(std::move(s));
    bool started = tasks_.spawn([this, held] {
      servePlatform(std::move(*held));
      platformConnections_.fetch_sub(1);
    });
    if (!started) platformConnections_.fetch_sub(1);
  }

  // 7. One platform connection: requests one after another while both sides
  // keep it alive.
  void servePlatform(tcp::socket accepted) {
    auto conn = std::make_shared<PlatformConn>(std::move(accepted));
    base::ScopeExit closeAtEnd([&conn] { conn->close(); });
    for (bool first = true;; first = false) {
      // The first request skips the idle wait, so a new connection that sends nothing is bound by
      // the shorter path of the header timeout alone.
      if (!first && conn->awaitRequest(ctx_, Clock::now() + options_.idleTimeout)) return;
      const Clock::time_point begun = Clock::now();
      // A parser serves one message, so each request needs a new one; unread bytes carry over in
      // the connection's buffer instead.
      auto parser = std::make_shared<PlatformParser>();
      parser->header_limit(static_cast<uint32_t>(options_.maxHeaderBytes));
      parser->body_limit(options_.maxBodyBytes);
      if (base::Error err = conn->readHead(ctx_, begun + options_.headerReadTimeout, parser))
        return refuseUnread(*conn, err);
      // One fixed point for all that follows the head: the interim 100 answer, the realm's
      // exchange and the whole response. Time spent reading the body counts against it too.
      const Clock::time_point writeBy = Clock::now() + options_.responseWriteTimeout;
      // A client that sent this header may hold its body back until told to go on. Without a body
      // to come there is nothing to invite.
      if (!parser->is_done() &&
          base::equalFoldASCII(parser->get()[http::field::expect], "100-continue")) {
        if (conn->write(ctx_, writeBy, "HTTP/1.1 100 Continue\r\n\r\n")) return;
      }
      // Counted from begun as well, so requestReadTimeout covers head and body together rather
      // than the body alone.
      if (base::Error err = conn->readBody(ctx_, begun + options_.requestReadTimeout, parser))
        return refuseUnread(*conn, err);
      const PlatformRequest& req = parser->get();
      // handle reports whether the connection is still usable; keep_alive adds what the request
      // asked for. Both have to hold before another request is read.
      if (!handle(*conn, req, writeBy) || !req.keep_alive()) return;
    }
  }

  // A request that could not be read whole: a short answer where it was
  // too large or no HTTP, then the connection ends.
  void refuseUnread(PlatformConn& conn, const base::Error& err) {
    switch (net::httpMessageProblem(err)) {
      case net::HttpMessageProblem::headTooLarge:
        return refuse(conn, 431, "Request Header Fields Too Large");
      case net::HttpMessageProblem::bodyTooLarge:
        return refuse(conn, 413, "Request Entity Too Large");
      case net::HttpMessageProblem::malformed:
        return refuse(conn, 400, "Bad Request");
      // Timeouts, cancellations and a closed peer are no message problems; the connection ends
      // without an answer.
      case net::HttpMessageProblem::none:
        return;
    }
  }

  // Answers status and ends the connection.
  void refuse(PlatformConn& conn, int status, std::string_view reason) {
    // A fresh deadline, because this can run before a request has been read far enough to have a
    // writeBy. Lingering makes sense only when the answer went out.
    const Clock::time_point by = Clock::now() + options_.responseWriteTimeout;
    std::string body = fmt::format("{} {}", status, reason);
    if (conn.write(ctx_, by, plainAnswer(status, reason, body, true))) return;
    conn.linger(ctx_, Clock::now() + options_.refusalLinger);
  }

  // The platform handler: log, then refuse or forward. False when the
  // connection must end.
  bool handle(PlatformConn& conn, const PlatformRequest& req, Clock::time_point writeBy) {
    PlatformTarget target = readTarget(req.target());
    // Two Host headers leave it open which one counts, so the request is refused before the
    // comparison below.
    if (!target.valid || req.count(http::field::host) > 1) {
      refuse(conn, 400, "Bad Request");
      return false;
    }
    relayEvent198 e;
    e.Kind = "platform";
    e.Stage = "received";
    e.Route = relayRouteAlias198(target.path);
    e.SafePath = relayOtherSafePath200(target.path);
    e.Method = relayMethod198(req.method_string());
    // An exact comparison with the configured listen address, port included. A missing Host reads
    // as empty and so counts as a mismatch.
    e.HostMismatch = req[http::field::host] != platformHost_;
    for (const auto& f : req) {
      if (f.name() == http::field::origin && !f.value().empty()) e.OriginPresent = true;
    }
    e.AbsoluteURL = target.absolute;
    // Logged before the decision, so refused requests are recorded as well, with the reasons in
    // the event's flags.
    log_.event(e);
    if (e.HostMismatch || e.OriginPresent || !target.originForm ||
        !platformPathAllowed(target.rawPath, target.path)) {
      // The body has been read completely, so the connection can serve another request. The result
      // is true when the write succeeded.
      return !conn.write(ctx_, writeBy, plainAnswer(404, "Not Found", kNotFoundBody, false));
    }
    return forward(conn, req, writeBy);
  }

  // The rewrite: the realm's scheme, host and Host header, the bearer
  // token in place of the game's, no cookies, nothing added.
  net::Request upstreamRequest(const PlatformRequest& req) const {
    net::Request out;
    out.method = std::string(req.method_string());
    out.url = realm_.endpoint(std::string(req.target()));
    // Expect is dropped because it was already answered here, and Content-Length because the body
    // is passed on whole. Names listed in Connection go too. The target keeps its query and
    // escapes as the game wrote them.
    for (const auto& f : req) {
      std::string_view name = f.name_string();
      if (f.name() == http::field::host || f.name() == http::field::authorization ||
          f.name() == http::field::cookie || f.name() == http::field::content_length ||
          f.name() == http::field::expect || hopByHop(name) || listedInConnection(req, name))
        continue;
      out.headers.emplace_back(std::string(name), std::string(f.value()));
    }
    out.headers.emplace_back("Authorization", "Bearer " + token_);
    out.body = req.body();
    return out;
  }

  bool forward(PlatformConn& conn, const PlatformRequest& req, Clock::time_point writeBy) {
    const std::string badGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (!transport_) return !conn.write(ctx_, writeBy, badGateway);
    // A child of the relay's context, so it ends with stop or at writeBy. It is also cancelled on
    // every return, which ends an exchange whose answer was only partly read.
    base::Context exchange = ctx_.withDeadline(writeBy);
    base::CancelOnExit endExchange(exchange);
    auto answer = transport_->RoundTrip(exchange, upstreamRequest(req));
    if (!answer) return !conn.write(ctx_, writeBy, badGateway);
    return relayAnswer(conn, req, **answer, exchange, writeBy);
  }

  // The realm's answer as the game gets it: its status and end-to-end
  // headers, its body framed for this connection.
  bool relayAnswer(PlatformConn& conn, const PlatformRequest& req, net::ResponseStream& answer,
                   const base::Context& exchange, Clock::time_point writeBy) {
    // Framing depends on the case. A known length is repeated, also for HEAD, where no body
    // follows. Without one an HTTP/1.1 game gets chunks, and an older one gets a body that ends
    // with the connection. The answer's own length and hop-by-hop headers are left out, so the
    // framing written here is the only one.
    const int status = answer.status();
    const http::status known = http::int_to_status(static_cast<unsigned>(status));
    std::string_view reason = known == http::status::unknown ? "" : http::obsolete_reason(known);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
    for (const auto& [name, value] : answer.headers()) {
      if (hopByHop(name) || base::equalFoldASCII(name, "Content-Length")) continue;
      head += fmt::format("{}: {}\r\n", name, value);
    }
    const bool keep = req.keep_alive();
    const bool bodiless =
        req.method() == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
    std::optional<uint64_t> length = answer.contentLength();
    bool chunked = false, closeAfter = !keep;
    if (length && status != 204 && status / 100 != 1) {
      head += fmt::format("Content-Length: {}\r\n", *length);
    } else if (!bodiless && req.version() >= 11) {
      head += "Transfer-Encoding: chunked\r\n";
      chunked = true;
    } else if (!bodiless) {
      closeAfter = true;  // the end of the connection ends the body
    }
    if (closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    if (conn.write(ctx_, writeBy, std::move(head))) return false;
    if (bodiless) return !closeAfter;
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto n = answer.read(exchange, std::span<char>(buf));
      if (!n) return false;  // the game sees the body cut off
      // Has to come before the framing: a chunk of size 0 is the end mark and is sent once, after
      // the loop.
      if (*n == 0) break;
      std::string piece(buf.data(), *n);
      // The size is hexadecimal: a full buffer of 16384 bytes gives the line "4000", then the
      // bytes, then a line end.
      if (chunked) piece = fmt::format("{:x}\r\n{}\r\n", *n, piece);
      if (conn.write(ctx_, writeBy, std::move(piece))) return false;
    }
    if (chunked && conn.write(ctx_, writeBy, "0\r\n\r\n")) return false;
    return !closeAfter;
  }

  // Copies of the realm, token and settings, so the relay does not depend on the objects its
  // starter passed in.
  remoteRealm realm_;
  base::Context ctx_;
  std::string token_;
  std::string platformHost_;
  GameProxyOptions options_;
  std::shared_ptr<LoopbackListener> platform_, lobby_, world_;
  relayDiagnostics198 log_;
  std::shared_ptr<RelayRoundTripper> transport_;
  TunnelRealm tunnels_;
  std::counting_semaphore<> lobbySlots_, worldSlots_;
  std::atomic<size_t> platformConnections_{0};
  TaskSet tasks_;
  std::once_flag stopped_;
  std::jthread platformLoop_, lobbyLoop_, worldLoop_, watcher_;
};

}  // namespace

// ---- listeners ---------------------------------------------------------------

LoopbackListener::LoopbackListener(Token, tcp::acceptor acceptor)
    : strand_(asio::make_strand(net::sharedIoContext())), acceptor_(strand_) {
  // The port is taken from the socket itself, so it is the real one even when port 0 was asked
  // for. The handle then moves to an acceptor on the strand, which serializes accept with close.
  error_code ec;
  tcp::endpoint at = acceptor.local_endpoint(ec);
  if (ec) return;
  port_ = at.port();
  tcp::acceptor::native_handle_type fd = acceptor.release(ec);
  if (!ec) acceptor_.assign(at.protocol(), fd, ec);
}

base::Result<tcp::socket> LoopbackListener::accept(const base::Context& ctx) {
  auto self = shared_from_this();
  auto peer = std::make_shared<std::optional<tcp::socket>>();
  // No deadline here, so the empty late error is never used. Ending ctx closes the acceptor, after
  // which this listener can accept nothing more.
  auto r = waitStep(
      ctx, strand_, std::nullopt, {}, "accept",
      [self, peer](Done done) {
        self->acceptor_.async_accept(net::sharedIoContext(),
                                     [peer, done](error_code ec, tcp::socket s) {
                                       if (!ec) peer->emplace(std::move(s));
                                       done(ec, 0);
                                     });
      },
      [self] {
        error_code ignored;
        self->acceptor_.close(ignored);
      });
  if (!r) return r.error();
  // A good result implies that the handler filled peer. A socket accepted just as ctx ended is not
  // returned but closed along with peer.
  return std::move(**peer);
}

// May be called again after an earlier close or a cancelled accept, as the error is ignored.
void LoopbackListener::close() {
  runOn(strand_, [this] {
    error_code ignored;
    acceptor_.close(ignored);
  });
}

base::Result<std::shared_ptr<LoopbackListener>> loopbackListener(std::string_view address) {
  size_t colon = address.rfind(':');
  // Compared as text: "localhost:80" and ":80" are refused although they might reach loopback as
  // well.
  if (colon == std::string_view::npos || address.substr(0, colon) != "127.0.0.1")
    return ErrProxyLoopbackOnly;
  std::string_view portText = address.substr(colon + 1);
  unsigned port = 0;
  bool digits =
      !portText.empty() && portText.size() <= 5 &&
      std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) port = static_cast<unsigned>(std::stoul(std::string(portText)));
  if (!digits || port > 65535) return base::errorf("listen tcp {}: invalid port", address);
  tcp::acceptor acceptor(net::sharedIoContext());
  tcp::endpoint at(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port));
  error_code ec;
  const std::string op = fmt::format("listen tcp {}", address);
  acceptor.open(at.protocol(), ec);
  // Has to be set before bind. On POSIX systems it lets a restart take the port while old
  // connections still linger in the kernel.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::make<net::IoError>(op, ec);
  auto listener =
      std::make_shared<LoopbackListener>(LoopbackListener::Token{}, std::move(acceptor));
  // A bound TCP socket never has port 0, so this catches the constructor's early return when the
  // endpoint could not be read.
  if (listener->port() == 0) return base::errorf("{}: the socket was lost", op);
  return listener;
}

// ---- the platform path rule ----------------------------------------------------

bool platformPathAllowed(std::string_view rawPath, std::string_view decodedPath) {
  // Takes both forms because each shows something the other hides: the raw path shows which
  // separators and dots were escaped, the decoded one shows the name that the first segment really
  // spells.
  if (rawPath.find('\\') != std::string_view::npos) return false;
  for (size_t i = rawPath.find('%'); i != std::string_view::npos; i = rawPath.find('%', i + 1)) {
    if (i + 2 >= rawPath.size()) break;
    int hi = hexValue(rawPath[i + 1]), lo = hexValue(rawPath[i + 2]);
    if (hi < 0 || lo < 0) continue;
    char c = static_cast<char>(hi * 16 + lo);
    // "%2e" gives 2 * 16 + 14 = 46, a dot. Once decoded, these characters could split or climb the
    // path differently than the segment check below sees it.
    if (c == '/' || c == '\\' || c == '.') return false;
  }
  for (size_t at = 0; at <= rawPath.size();) {
    size_t end = std::min(rawPath.find('/', at), rawPath.size());
    std::string_view segment = rawPath.substr(at, end - at);
    // Whole segments only, so "/a.b" passes while "/a/../b" does not.
    if (segment == "." || segment == "..") return false;
    at = end + 1;
  }
  // Empty segments and path parameters are no way around the realm's prefix.
  size_t first = decodedPath.find_first_not_of('/');
  if (first == std::string_view::npos) return true;
  std::string_view segment = decodedPath.substr(first);
  // In "//Realm;v=1/x" the leading slashes are skipped and the ";" comes before the next "/",
  // which leaves "Realm" and a refusal. "/%72ealm" is caught too, as it decodes to "/realm", while
  // "/realms" passes.
  segment = segment.substr(0, std::min(segment.find('/'), segment.find(';')));
  return !base::equalFoldASCII(segment, "realm");
}

// ---- start -----------------------------------------------------------------------

base::Result<std::function<void()>> startGameProxy(const remoteRealm& realm,
                                                   const base::Context& ctx,
                                                   const std::string& token,
                                                   const launcherConfig& config,
                                                   const GameProxyOptions& options) {
  // 1-3. The three ports, each failure closing the ones already open.
  auto platform = loopbackListener(config.Platform);
  // From here on the port is listening, so a game that connects early waits in the backlog until
  // the accept loops start.
  if (!platform) return ErrPlatformPortBusy;
  auto lobby = loopbackListener(config.Lobby);
  if (!lobby) {
    (*platform)->close();
    return ErrLobbyPortBusy;
  }
  auto world = loopbackListener(config.World);
  if (!world) {
    (*platform)->close();
    (*lobby)->close();
    return ErrWorldPortBusy;
  }
  // 4-7. The relay's own context, its log, proxy and server.
  auto relay = std::make_shared<Relay>(realm, ctx.withCancel(), token, config, options,
                                       std::move(*platform), std::move(*lobby), std::move(*world));
  // Starting a thread can throw with some loops already running; stop ends and joins those before
  // the error is returned.
  try {
    relay->start();
  } catch (const std::exception& e) {
    relay->stop();
    return base::errorf("start game relay: {}", e.what());
  }
  // 10. Copies of the stop function share the one relay.
  return std::function<void()>([relay] { relay->stop(); });
}

base::Result<std::function<void()>> remoteRealm::gameProxy(const base::Context& ctx,
                                                           const std::string& token,
                                                           const launcherConfig& config) const {
  return startGameProxy(*this, ctx, token, config, GameProxyOptions{});
}

}  // namespace duskgate
