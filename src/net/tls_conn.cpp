/*
 * Lets a blocking caller drive an asynchronous TLS stream. run() posts an operation to the strand
 * through begin(), then sleeps in await() until the Step they share is settled by completion, by
 * the timer or by a cancel. connect() chains up to three such steps, and write() is one more. A
 * failed step sets broken_ on the caller's side, after which run() refuses to start another.
 */
#include "net/tls_conn.h"

#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>

#include "net/errors.h"
#include "net/tls.h"
#include "platform/socket.h"

namespace net {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// Shared by the waiting caller and the strand; whoever comes first decides.
struct TlsConn::Step {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool canceled = false;
  base::Error timedOut;
  error_code ec;
  size_t n = 0;
  bool over = false;  // strand only: the operation has completed

  bool settledLocked() const { return finished || canceled || timedOut; }
};

TlsConn::TlsConn(asio::io_context& ioc, asio::ssl::context& tls)
    : strand_(asio::make_strand(ioc)), resolver_(strand_), stream_(strand_, tls), timer_(strand_) {}

// Returning early on a settled step keeps a late timeout or cancel from closing a connection whose
// operation already succeeded.
void TlsConn::abort(const std::shared_ptr<Step>& step, base::Error timeout, bool canceled) {
  {
    std::lock_guard lock(step->mu);
    if (step->settledLocked()) return;
    if (canceled) {
      step->canceled = true;
    } else {
      step->timedOut = std::move(timeout);
    }
  }
  step->cv.notify_all();
  close();
}

void TlsConn::closeOnStrand() {
  error_code ignored;
  resolver_.cancel();
  timer_.cancel();
  stream_.next_layer().close(ignored);
}

void TlsConn::close() {
  asio::post(strand_, [self = shared_from_this()] { self->closeOnStrand(); });
}

base::Result<size_t> TlsConn::run(const base::Context& ctx, const Deadline& dl, std::string op,
                                  Start start) {
  if (broken_) return base::newError("connection already failed");
  if (ctx.done()) {
    broken_ = true;
    return ctx.cause();
  }
  return await(ctx, begin(dl, std::move(start)), std::move(op));
}

std::shared_ptr<TlsConn::Step> TlsConn::begin(const Deadline& dl, Start start, IdleLimit idle) {
  auto step = std::make_shared<Step>();
  asio::post(strand_, [self = shared_from_this(), step, dl, idle = std::move(idle),
                       start = std::move(start)] {
    {
      // A step canceled before the strand reached it starts nothing. If the cancel lands just
      // after this check, the close() it posts runs behind this handler and still ends the
      // operation.
      std::lock_guard lock(step->mu);
      if (step->settledLocked()) return;
    }
    self->progressAt_ = Clock::now();
    self->armTimer(step, dl, idle);
    start([self, step](error_code ec, size_t n) {
      step->over = true;
      self->timer_.cancel();
      {
        std::lock_guard lock(step->mu);
        // Set even after an abort, whose close() makes the operation end with an error; await()
        // therefore looks at canceled and timedOut before ec.
        step->finished = true;
        step->ec = ec;
        step->n = n;
      }
      step->cv.notify_all();
    });
  });
  return step;
}

// On the strand. An idle limit is not re-armed on every byte: when the timer
// fires it looks at the last progress and waits again if there was some.
void TlsConn::armTimer(const std::shared_ptr<Step>& step, const Deadline& dl,
                       const IdleLimit& idle) {
  Clock::time_point at = dl.at;
  bool idleFirst = false;
  // Comparing with the room left before max() keeps the addition below from overflowing; a limit
  // too large to fit counts as none.
  if (idle.after > std::chrono::nanoseconds(0) &&
      Clock::time_point::max() - progressAt_ > idle.after) {
    Clock::time_point idleAt =
        progressAt_ + std::chrono::duration_cast<Clock::duration>(idle.after);
    // With the deadline 30 s away and an idle limit of 10 s, the timer is set for 10 s. If bytes
    // last came at 8 s, it then finds 2 s of quiet and is set again for 18 s. On a tie the
    // deadline's error is used.
    if (idleAt < at) {
      at = idleAt;
      idleFirst = true;
    }
  }
  if (at == Clock::time_point::max()) return;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), step, dl, idle, idleFirst](error_code ec) {
    // Canceling the timer cannot recall a handler already queued with success, so over is checked
    // as well.
    if (ec || step->over) return;
    if (idleFirst && Clock::now() - self->progressAt_ < idle.after)
      return self->armTimer(step, dl, idle);
    self->abort(step, idleFirst ? idle.err : dl.err, false);
  });
}

void TlsConn::progressed() { progressAt_ = Clock::now(); }

base::Result<size_t> TlsConn::await(const base::Context& ctx, const std::shared_ptr<Step>& step,
                                    std::string op) {
  auto self = shared_from_this();
  // Registered before mu is taken, because abort() locks it too.
  base::CancelRegistration reg = ctx.onCancel([self, step] { self->abort(step, {}, true); });
  std::unique_lock lock(step->mu);
  // The predicate is tested before sleeping, so a step that finished before await() was called
  // returns at once.
  step->cv.wait(lock, [&] { return step->settledLocked(); });
  if (step->canceled) {
    broken_ = true;
    return ctx.cause();
  }
  if (step->timedOut) {
    broken_ = true;
    return step->timedOut;
  }
  if (step->ec) {
    broken_ = true;
    return base::Error::make<IoError>(std::move(op), step->ec);
  }
  return step->n;
}

base::Error TlsConn::connect(const base::Context& ctx, const Deadline& dl,
                             const std::string& dialHost, uint16_t port,
                             const std::string& verifyHost) {
  error_code ec;
  asio::ip::address addr = asio::ip::make_address(dialHost, ec);
  if (!ec) {
    endpoints_ = {tcp::endpoint(addr, port)};
  } else {
    auto resolved = run(ctx, dl, "resolve " + dialHost, [this, dialHost, port](Done done) {
      // Capturing this is enough in these handlers: done holds a shared_ptr to the connection, so
      // it outlives a caller that gave up.
      resolver_.async_resolve(dialHost, std::to_string(port), tcp::resolver::numeric_service,
                              [this, done](error_code ec, tcp::resolver::results_type results) {
                                endpoints_.assign(results.begin(), results.end());
                                done(ec, 0);
                              });
    });
    if (!resolved) return resolved.error();
  }
  std::string where = endpoints_.size() == 1 ? endpoints_.front().address().to_string() : dialHost;
  auto connected = run(ctx, dl, fmt::format("connect {} port {}", where, port), [this](Done done) {
    asio::async_connect(stream_.next_layer(), endpoints_,
                        [this, done](error_code ec, tcp::endpoint) {
                          // Writing into ec makes a failure to set the option fail the connect
                          // step.
                          if (!ec) stream_.next_layer().set_option(tcp::no_delay(true), ec);
                          done(ec, 0);
                        });
  });
  if (!connected) return connected.error();
  if (base::Error err = prepareTlsConnection(stream_.native_handle(), verifyHost)) {
    broken_ = true;
    return err;
  }
  auto shook = run(ctx, dl, "tls handshake with " + verifyHost, [this](Done done) {
    stream_.async_handshake(asio::ssl::stream_base::client, [this, done](error_code ec) {
      if (ec) verifyResult_ = SSL_get_verify_result(stream_.native_handle());
      done(ec, 0);
    });
  });
  // The IoError test comes first: after a timeout or cancel the handshake handler may still be
  // writing verifyResult_.
  if (!shook && base::as<IoError>(shook.error()) && verifyResult_ != X509_V_OK) {
    return base::Error::make<TlsVerifyError>(verifyHost, verifyResult_,
                                             X509_verify_cert_error_string(verifyResult_));
  }
  return shook ? base::Error() : shook.error();
}

base::Error TlsConn::write(const base::Context& ctx, const Deadline& dl, std::string data) {
  // Kept in a member because async_write only refers to the bytes, and an aborted write may
  // outlast this call.
  pendingWrite_ = std::move(data);
  auto written = run(ctx, dl, "write request", [this](Done done) {
    asio::async_write(stream_, asio::buffer(pendingWrite_), std::move(done));
  });
  return written ? base::Error() : written.error();
}

bool TlsConn::idleAndQuiet() {
  if (broken_ || !stream_.next_layer().is_open()) return false;
  // Bytes OpenSSL has already decrypted have left the socket, so a look at the socket alone would
  // miss them.
  if (SSL_pending(stream_.native_handle()) > 0) return false;
  return platform::socketQuiet(stream_.next_layer().native_handle());
}

}  // namespace net
