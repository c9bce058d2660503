// One TLS connection on the shared I/O loop, driven by a blocking caller one
// step at a time. Each step runs on the connection's strand under a deadline
// and the caller's Context; whichever ends first closes the socket and the
// caller returns at once. Any failed step leaves the connection broken.
//
// Handlers only touch memory the connection owns, so a caller may return
// while an aborted operation is still draining on the loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace net {

struct Deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  // Returned when `at` passes first.
  base::Error err;
};

// A step's limit on going without progress (TlsConn::progressed), counted
// from its start; it then fails with err. Zero or less: none.
struct IdleLimit {
  std::chrono::nanoseconds after{0};
  base::Error err{};
};

class TlsConn : public std::enable_shared_from_this<TlsConn> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using Done = std::function<void(boost::system::error_code, size_t)>;
  // Starts one asynchronous operation on the strand and calls done exactly
  // once when it completes.
  using Start = std::function<void(Done)>;

  TlsConn(boost::asio::io_context& ioc, boost::asio::ssl::context& tls);
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // DNS (skipped for an IP literal), TCP and the TLS handshake, verifying
  // the certificate for verifyHost. Errors: dl.err, ctx.cause(), IoError,
  // TlsVerifyError.
  base::Error connect(const base::Context& ctx, const Deadline& dl, const std::string& dialHost,
                      uint16_t port, const std::string& verifyHost);

  // Runs one step; n is what start's operation reported. Errors: dl.err when
  // the deadline passes, ctx.cause() when ctx ends, else IoError(op, ec).
  base::Result<size_t> run(const base::Context& ctx, const Deadline& dl, std::string op,
                           Start start);

  // run() in two halves, so the loop can work on a step while its caller
  // does something else: begin() starts the step and returns at once, and
  // await() waits for it, with run()'s outcomes (ctx only counts while
  // awaited). One step at a time; each begun step is awaited once, or the
  // connection closed.
  struct Step;
  std::shared_ptr<Step> begin(const Deadline& dl, Start start, IdleLimit idle = {});
  base::Result<size_t> await(const base::Context& ctx, const std::shared_ptr<Step>& step,
                             std::string op);

  // Inside a step, on the strand: bytes came, so an idle deadline starts over.
  void progressed();

  base::Error write(const base::Context& ctx, const Deadline& dl, std::string data);

  // Closes the socket on the strand; pending operations end.
  void close();

  bool broken() const { return broken_; }
  // For an idle connection: false when the peer closed it or sent something
  // unasked (a TLS alert, stray bytes).
  bool idleAndQuiet();

  // Touch these only inside a step (on the strand) or between steps.
  Stream& stream() { return stream_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  const Strand& strand() const { return strand_; }

 private:
  void abort(const std::shared_ptr<Step>& step, base::Error timeout, bool canceled);
  void armTimer(const std::shared_ptr<Step>& step, const Deadline& dl, const IdleLimit& idle);
  void closeOnStrand();

  Strand strand_;
  boost::asio::ip::tcp::resolver resolver_;
  Stream stream_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  std::string pendingWrite_;
  long verifyResult_ = 0;
  std::chrono::steady_clock::time_point progressAt_;  // strand only
  bool broken_ = false;                               // caller side only
};

}  // namespace net
