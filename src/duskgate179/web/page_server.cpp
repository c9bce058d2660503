/*
 * Runs a small HTTP/1.1 server on Boost.Asio and Beast, with the calling thread of serve() as its
 * I/O thread. An accepted socket becomes a PageConn, kept alive by its pending callbacks and by
 * Impl::conns until finish(). A request passes through the header, a body if it has one, and
 * dispatch(), which runs the handler on a task; the answer is posted back to the I/O thread, so
 * connection state needs no lock. After write() the connection starts over or lingers and closes.
 * shutDown() closes the acceptor, cancels the contexts, finishes the connections and lets run()
 * return.
 */
#include "duskgate179/web/page_server.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <optional>
#include <set>

#include "base/text.h"
#include "duskgate179/release/local_state.h"
#include "net/errors.h"

namespace duskgate {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadPiece = 4096;
constexpr std::chrono::milliseconds kLinger{500};

// Folds only A to Z, so the result does not depend on the locale: "Host" equals "hOST", while
// bytes outside ASCII must match exactly.
bool sameAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A request that did not parse, as opposed to one cut off or timed out.
bool malformed(const error_code& ec) {
  // Beast puts syntax errors in one category with other conditions, so the category is tested
  // first and the exceptions after it. body_limit is not among the exceptions: onBody must test
  // for it before calling this, or an oversize body would get 400.
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::header_limit;
}

PageResponse plainError(int status, std::string text) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          std::move(text)};
}

}  // namespace

std::vector<std::string> PageRequest::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (sameAsciiFold(n, name)) out.push_back(v);
  return out;
}

class PageConn;

struct PageServer::Impl {
  explicit Impl(PageServerLimits l) : limits(l) {}

  // Declared first, so the connections and the listener go before it.
  asio::io_context ioc{1};
  PageServerLimits limits;
  tcp::acceptor acceptor{ioc};
  // Keeps ioc.run() from returning while nothing is pending. shutDown() drops it, and run() then
  // ends once the remaining callbacks have run.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  PageHandler handler;
  // Parent of the request contexts; serve() replaces it with a child of its own parent context
  // before the first accept.
  base::Context serving = base::Context::background();
  // Everything below is touched on the I/O thread only.
  std::set<std::shared_ptr<PageConn>> conns;
  std::optional<OwnedTasks> tasks;
  bool closing = false;
  // Stays null on an ordinary close. accept() fills it before calling shutDown(), and serve()
  // returns it.
  base::Error failure;
  std::atomic<bool> closeAsked{false};
  bool served = false;
  uint16_t port = 0;  // read from any thread, so fixed at listening

  void accept();
  void shutDown();
};

// One connection: read a request, hand it to a task, write its answer, and
// again while the client keeps the connection alive.
class PageConn : public std::enable_shared_from_this<PageConn> {
 public:
  PageConn(PageServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}

  void start() {
    // Both read deadlines count from here: with the default limits, headers that take 2 s leave 4
    // s for the body, not 6.
    start_ = Clock::now();
    readHeader();
  }

  // Idempotent; pending operations end with operation_aborted.
  void finish() {
    if (done_) return;
    done_ = true;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    if (requestCtx_) requestCtx_->cancel();
    // Drops the set's reference only. The caller still holds another, in its callback or in
    // shutDown()'s copy of the set, so the object outlives this call.
    server_.conns.erase(shared_from_this());
  }

 private:
  void readHeader() {
    // A Beast parser reads a single message, so every request gets a new one. buffer_ is kept,
    // since it may already hold the start of this request.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.limits.maxHeaderBytes));
    // The size check comes after the header, so that an oversize body is
    // answered rather than cut off.
    parser_->body_limit(boost::none);
    stream_.expires_at(start_ + server_.limits.headerTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (done_) return;
    // Must be caught before the general error case, which would close the connection without an
    // answer.
    if (ec == http::error::header_limit)
      return answerAndClose(plainError(431, "431 Request Header Fields Too Large"));
    if (malformed(ec)) return answerAndClose(plainError(400, "400 Bad Request"));
    if (ec) return finish();
    const auto length = parser_->content_length();
    // A declared length is judged before the body is read: 70000 against the default limit of
    // 65536 goes straight to the handler with bodyTooLarge set.
    if (length && *length > server_.limits.bodyLimit) return dispatch(true);
    if (parser_->is_done()) return dispatch(false);
    // A chunked body declares no length, so the parser counts it as it arrives and onBody gets
    // body_limit when it grows too large.
    parser_->body_limit(server_.limits.bodyLimit);
    if (sameAsciiFold(std::string_view(parser_->get()[http::field::expect]), "100-continue"))
      return sendContinue();
    readBody();
  }

  // A client that waits for leave to send its body gets it.
  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_at(start_ + server_.limits.readTimeout);
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->done_) return;
                        if (ec) return self->finish();
                        self->readBody();
                      });
  }

  void readBody() {
    stream_.expires_at(start_ + server_.limits.readTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(error_code ec) {
    if (done_) return;
    if (ec == http::error::body_limit) return dispatch(true);
    if (malformed(ec)) return answerAndClose(plainError(400, "400 Bad Request"));
    if (ec) return finish();
    dispatch(false);
  }

  void dispatch(bool tooLarge) {
    auto& msg = parser_->get();
    PageRequest req;
    // Method, target and header fields are views into the parser, which is reset below, so the
    // request takes copies. head_, version_ and keepAlive_ are saved for write() for the same
    // reason.
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.bodyTooLarge = tooLarge;
    if (!tooLarge) req.body = std::move(msg.body());
    head_ = msg.method() == http::verb::head;
    version_ = msg.version();
    // The unread rest of an oversize body cannot be skipped safely.
    keepAlive_ = !tooLarge && msg.keep_alive();
    parser_.reset();

    // A context of its own below serving: losing this client cancels this request alone, closing
    // the server cancels them all.
    base::Context ctx = server_.serving.withCancel();
    requestCtx_ = ctx;
    watchClient();
    server_.tasks->start([ctx] { ctx.cancel(); },
                         [self = shared_from_this(), ctx, req = std::move(req)] {
                           PageResponse answer = self->callHandler(ctx, req);
                           // The task never touches answer_ or the stream itself; it hands the
                           // answer to the I/O thread, and the captured self keeps the connection
                           // alive until then.
                           asio::post(self->server_.ioc, [self, a = std::move(answer)]() mutable {
                             self->onAnswer(std::move(a));
                           });
                         });
  }

  PageResponse callHandler(const base::Context& ctx, const PageRequest& req) {
    // An exception must not leave the task without an answer, or the connection would wait for
    // onAnswer() with no deadline running.
    try {
      return server_.handler(ctx, req);
    } catch (const std::exception&) {
      return plainError(500, "500 Internal Server Error");
    }
  }

  // While the handler runs, a read tells whether the client went away; bytes
  // of a next request stay in the buffer for it.
  void watchClient() {
    // The stream allows one pending read at a time, and this flag tells onAnswer() that it has to
    // wait for onWatch() before writing.
    watching_ = true;
    // The read deadline is still set from before and would close the connection under a handler
    // that outlasts it.
    stream_.expires_never();
    stream_.async_read_some(
        buffer_.prepare(kReadPiece),
        [self = shared_from_this()](error_code ec, size_t n) { self->onWatch(ec, n); });
  }

  void onWatch(error_code ec, size_t n) {
    watching_ = false;
    if (done_) return;
    if (!ec) {
      buffer_.commit(n);
    } else if (ec != asio::error::operation_aborted) {
      // The answer is still written: a client that only shut down its
      // sending side can read it.
      keepAlive_ = false;
      if (requestCtx_) requestCtx_->cancel();
    }
    // Set only if onAnswer() came first and cancelled the read. Otherwise the handler is still
    // running and onAnswer() will write.
    if (answer_) write();
  }

  void onAnswer(PageResponse answer) {
    if (done_) return;
    answer_ = std::move(answer);
    if (watching_) {
      // onWatch writes once the read has given way.
      error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    write();
  }

  void answerAndClose(PageResponse answer) {
    // No request was dispatched, so the values write() relies on may be left from the connection's
    // previous request and are set afresh.
    keepAlive_ = false;
    version_ = 11;
    head_ = false;
    answer_ = std::move(answer);
    write();
  }

  // Needs answer_ set and no watching read pending; both onAnswer() and onWatch() see to that.
  void write() {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer_->status), version_);
    for (const auto& [name, value] : answer_->headers) res->insert(name, value);
    // Taken before the body is moved or left out, so an answer to HEAD states the body's length
    // but sends none of it.
    res->content_length(answer_->body.size());
    if (!head_) res->body() = std::move(answer_->body);
    res->keep_alive(keepAlive_ && !server_.closing);
    answer_.reset();
    requestCtx_.reset();
    stream_.expires_after(server_.limits.writeTimeout);
    // Beast keeps only a reference to the message, so the callback holds res until the write has
    // ended.
    http::async_write(stream_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      self->onWritten(ec, res->keep_alive());
    });
  }

  void onWritten(error_code ec, bool keepAlive) {
    if (done_) return;
    if (ec) return finish();
    if (!keepAlive) return linger();
    // The watching read already took bytes of the next request, so its deadlines start now instead
    // of after an idle wait.
    if (buffer_.size() > 0) return start();
    stream_.expires_after(server_.limits.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadPiece),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (self->done_) return;
                              if (ec) return self->finish();
                              self->buffer_.commit(n);
                              self->start();
                            });
  }

  // Closing with unread bytes of the client's (the rest of an oversize
  // body) would reset the connection and could destroy the answer before
  // the client reads it: stop sending, then read and drop for a moment.
  void linger() {
    if (server_.closing) return finish();
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // One deadline for the whole drain. drain() does not renew it, so a client that keeps sending
    // is still dropped after 500 ms.
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    // Emptied before each read, so the buffer does not grow with what is being thrown away.
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kReadPiece),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (self->done_) return;
                              if (ec) return self->finish();
                              self->buffer_.commit(n);
                              self->drain();
                            });
  }

  PageServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Clock::time_point start_;
  std::optional<base::Context> requestCtx_;
  std::optional<PageResponse> answer_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
  bool watching_ = false;
  bool done_ = false;
};

void PageServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](error_code ec, tcp::socket socket) {
    // Closing the acceptor completes the pending accept with an error, which is no failure once
    // closing is set.
    if (closing) return;
    // The client gave up before it was accepted; the listener itself still works.
    if (ec == asio::error::connection_aborted) return accept();
    if (ec) {
      failure = base::Error::make<net::IoError>("accept", ec);
      return shutDown();
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto conn = std::make_shared<PageConn>(*this, std::move(socket));
    conns.insert(conn);
    conn->start();
    accept();
  });
}

void PageServer::Impl::shutDown() {
  if (closing) return;
  closing = true;
  error_code ignored;
  acceptor.close(ignored);
  serving.cancel();
  // finish() erases from conns, which would invalidate the loop's iterator, so the loop walks a
  // copy.
  auto open = conns;
  for (const auto& c : open) c->finish();
  work.reset();
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() {
  // Before the loop and the connections go.
  impl_->tasks.reset();
}

base::Result<std::unique_ptr<PageServer>> PageServer::listenLoopback(PageServerLimits limits) {
  auto impl = std::make_unique<Impl>(limits);
  error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  // Each step runs only if those before it succeeded, so ec ends up with the first failure. Port 0
  // lets the system choose, and the real port is read back after listening.
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return base::Error::make<net::IoError>("listen", ec);
  return std::unique_ptr<PageServer>(new PageServer(std::move(impl)));
}

uint16_t PageServer::port() const { return impl_->port; }

base::Error PageServer::serve(const base::Context& parent, PageHandler handler) {
  Impl& s = *impl_;
  if (s.served) return base::newError("page server: serve called twice");
  s.served = true;
  s.handler = std::move(handler);
  s.serving = parent.withCancel();
  s.tasks.emplace();
  s.work.emplace(s.ioc.get_executor());
  s.accept();
  s.ioc.run();
  // Every handler context has ended; what the handlers post once they return
  // finds its connection closed.
  s.tasks.reset();
  // run() left the context stopped, and poll() would run nothing without this.
  s.ioc.restart();
  s.ioc.poll();
  s.conns.clear();
  return s.failure;
}

void PageServer::close() {
  if (impl_->closeAsked.exchange(true)) return;
  // The closing itself happens on the I/O thread. If serve() has not started, the call stays
  // queued until its run() gets to it.
  asio::post(impl_->ioc, [s = impl_.get()] { s->shutDown(); });
}

}  // namespace duskgate
