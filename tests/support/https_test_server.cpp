/*
 * Serves scripted answers over real TLS on the loopback address. I/O threads accept connections
 * and drive one Session for each; a session reads a request, has Core::plan record it and pick a
 * file or script answer, or else hands it to the handler pool, whose result is posted back to the
 * session's strand to be written. A session kept alive then reads its next request. Tests may
 * change files, scripts and the handler while sessions run, so these and the recorded requests
 * share one mutex. Teardown stops the I/O threads first, then the handler workers, before the
 * members are destroyed.
 */
#include "support/https_test_server.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace testsupport {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "HttpsTestServer: %s: %s\n", what, detail.c_str());
  std::abort();
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because the views need not end in a null byte, and strncasecmp
  // must not read past either.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "/a?x=1" gives "/a"; without a "?" find returns npos and the whole target is kept.
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

ScriptedResponse notFound(const RecordedRequest&) {
  ScriptedResponse r;
  r.status = 404;
  r.body = "not found";
  return r;
}

// An exception becomes a 500 answer with its text as the body. Escaping from here it would leave
// the worker thread and end the test program.
ScriptedResponse callHandler(const Handler& handler, const RecordedRequest& req) {
  ScriptedResponse failed;
  failed.status = 500;
  try {
    return handler(req);
  } catch (const std::exception& e) {
    failed.body = e.what();
  } catch (...) {
    failed.body = "handler threw";
  }
  return failed;
}

// Runs handler calls off the I/O threads so a handler that blocks never
// stalls other connections: each call gets an idle worker or a new one.
class HandlerPool {
 public:
  ~HandlerPool() { stop(); }

  void submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    // A worker that was notified but has not yet woken still counts as idle while its task is
    // still queued, so the count is compared with the queue length, not with zero. With one idle
    // worker, two quick submits leave 2 tasks against 1 idle, and the second starts a thread.
    if (idle_ < tasks_.size()) workers_.emplace_back([this] { work(); });
    cv_.notify_one();
  }

  // Joins the workers; tasks not yet started are dropped.
  void stop() {
    // Declared before the lock below so that the dropped tasks, and the sessions they hold, are
    // destroyed after mu_ is released.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Joined without mu_, which the workers need in order to wake and see stopping_. submit adds
    // no thread once stopping_ is set, so workers_ no longer changes. A handler still running is
    // waited for.
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    std::lock_guard lock(mu_);
    dropped.swap(tasks_);
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      --idle_;
      if (stopping_) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the lock is retaken
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

struct Script {
  std::vector<ScriptedResponse> responses;
  size_t next = 0;
};

// ALPN wire format: one length-prefixed protocol.
std::string makeAlpnWire(const std::string& protocol) {
  // The length has to fit in one byte. "http/1.1" becomes the byte 8 and then the name; an empty
  // result means no ALPN callback is installed.
  if (protocol.empty() || protocol.size() > 255) return {};
  return std::string(1, static_cast<char>(protocol.size())) + protocol;
}

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const std::string& wire = *static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  int rc =
      SSL_select_next_proto(&chosen, outlen, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()), in, inlen);
  // Without a common protocol OpenSSL still sets chosen, so only rc tells a match. NOACK lets the
  // handshake go on without ALPN instead of failing it.
  if (rc != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Members are in teardown order: the acceptor and the work guard go before
// the io_context, which takes pending sessions with it, and those refer to
// the TLS context and the state above.
struct Core {
  explicit Core(HttpsTestServerOptions o);
  void listen();
  void accept();
  void stop();
  // Records req; returns the answer a file or script gives, else nullopt with
  // *fallback set to the handler to ask.
  std::optional<ScriptedResponse> plan(const RecordedRequest& req, Handler* fallback);

  HttpsTestServerOptions opts;
  std::string alpnWire;
  mutable std::mutex mu;
  std::map<std::string, std::string> files;
  std::map<std::string, Script> scripts;
  Handler handler = notFound;
  std::vector<RecordedRequest> recorded;
  std::atomic<size_t> tcpAccepted{0};
  std::atomic<size_t> tlsAccepted{0};
  HandlerPool handlerPool;
  ssl::context sslContext{ssl::context::tls_server};
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::vector<std::thread> threads;
};

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kCloseNotifyWait = std::chrono::seconds(1);
constexpr size_t kIoThreads = 4;

// One TLS connection. Every step runs on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& server, tcp::socket socket)
      : server_(server),
        stream_(std::move(socket), server.sslContext),
        timer_(stream_.get_executor()) {}

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the session. From here on the pending operation's callback keeps the session alive; when none
  // is left it is destroyed.
  void start() {
    beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
    stream_.async_handshake(
        ssl::stream_base::server,
        [self = shared_from_this()](beast::error_code ec) { self->onHandshake(ec); });
  }

 private:
  void onHandshake(beast::error_code ec) {
    if (ec) return drop();
    // Lifts the handshake limit, so an idle kept-alive connection or a slow scripted body is not
    // cut off.
    beast::get_lowest_layer(stream_).expires_never();
    // Numbers connections from 1 in the order their handshakes finish; a failed handshake uses no
    // number.
    connection_ = ++server_.tlsAccepted;
    SSL* ssl = stream_.native_handle();
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) serverName_ = sni;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    if (proto) alpn_.assign(reinterpret_cast<const char*>(proto), len);
    readRequest();
  }

  void readRequest() {
    // A parser handles a single message, so each request gets a new one, while buffer_ stays.
    parser_.emplace();
    parser_->header_limit(64 * 1024);
    // Beast limits request bodies by default; tests may upload more than that.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->drop();  // client gone, garbage or TLS failure
                       self->onRequest();
                     });
  }

  void onRequest() {
    http::request<http::string_body> req = parser_->release();
    keepAlive_ = req.keep_alive();
    isHead_ = req.method() == http::verb::head;
    RecordedRequest rec;
    rec.method = std::string(req.method_string());
    rec.target = std::string(req.target());
    for (const auto& field : req) {
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    rec.body = std::move(req.body());
    rec.connection = connection_;
    rec.serverName = serverName_;
    rec.alpn = alpn_;

    Handler fallback;
    // plan fills fallback only when it returns nothing, so exactly one of the two is there to use.
    if (std::optional<ScriptedResponse> planned = server_.plan(rec, &fallback)) {
      return answer(std::move(*planned));
    }
    // The strand is free while the handler runs, but no read is started until the answer is
    // written, so requests on one connection are answered in order. The result is posted back
    // because the stream may only be touched on its strand.
    server_.handlerPool.submit(
        [self = shared_from_this(), fallback = std::move(fallback), rec = std::move(rec)] {
          ScriptedResponse r = callHandler(fallback, rec);
          net::post(self->stream_.get_executor(),
                    [self, r = std::move(r)]() mutable { self->answer(std::move(r)); });
        });
  }

  void answer(ScriptedResponse resp) {
    // Kept in a member because the asynchronous body writes point into it until they finish.
    resp_ = std::move(resp);
    if (resp_.resetConnection) return reset();
    afterPause(resp_.delayBeforeHeaders, [this] { writeHead(); });
  }

  // Runs next on the strand after pause. Stopping the server abandons the
  // wait, so no delay outlives it.
  template <class Next>
  void afterPause(std::chrono::milliseconds pause, Next next) {
    // Without a pause next runs at once, inside the caller. Otherwise the timer's callback holds
    // self, which is what keeps the plain this captured by next valid.
    if (pause.count() <= 0) return next();
    timer_.expires_after(pause);
    timer_.async_wait([self = shared_from_this(), next](beast::error_code ec) {
      if (ec) return self->drop();
      next();
    });
  }

  bool bodyAllowed() const {
    return resp_.status >= 200 && resp_.status != 204 && resp_.status != 304;
  }
  // A truncated answer has to close: the client still expects the missing bytes and would take a
  // following response for them.
  bool closing() const { return resp_.closeAfter || resp_.truncateAfter || !keepAlive_; }

  std::string headText() const {
    http::status known = http::int_to_status(static_cast<unsigned>(resp_.status));
    std::string reason =
        known == http::status::unknown ? "Unknown" : std::string(http::obsolete_reason(known));
    std::string head = "HTTP/1.1 " + std::to_string(resp_.status) + " " + reason + "\r\n";
    bool framed = false;
    for (const auto& [name, value] : resp_.headers) {
      head += name + ": " + value + "\r\n";
      // A response that brings its own framing header is sent as scripted, with no length added,
      // even if it does not match the body.
      framed = framed || equalsIgnoreCase(name, "Content-Length") ||
               equalsIgnoreCase(name, "Transfer-Encoding");
    }
    // An explicit contentLength is sent even for a 204 or 304 and may differ from the body's size.
    // HEAD gets the length that GET would have.
    if (!framed && (resp_.contentLength || bodyAllowed())) {
      head += "Content-Length: " + std::to_string(resp_.contentLength.value_or(resp_.body.size())) +
              "\r\n";
    }
    // Truncation alone is not announced here, so the client learns of it only when the connection
    // ends.
    if (resp_.closeAfter || !keepAlive_) head += "Connection: close\r\n";
    return head + "\r\n";
  }

  void writeHead() {
    head_ = headText();
    sent_ = 0;
    // The length in the head is not affected by these two lines: a 100-byte body with
    // truncateAfter 40 announces 100, sends 40 and closes. A HEAD request sends 0 bytes.
    bodyEnd_ = (isHead_ || !bodyAllowed()) ? 0 : resp_.body.size();
    if (resp_.truncateAfter) bodyEnd_ = std::min(bodyEnd_, *resp_.truncateAfter);
    net::async_write(stream_, net::buffer(head_),
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->drop();
                       self->writeBody();
                     });
  }

  void writeBody() {
    if (sent_ >= bodyEnd_) return finish();
    size_t n = bodyEnd_ - sent_;
    // Without a delay the rest goes out in one write. With one, a 10-byte body in pieces of 4 goes
    // as 4, 4 and 2; the minimum of 1 keeps a piece size of 0 from looping without progress.
    if (resp_.delayBetweenBodyBytes.count() > 0)
      n = std::min(n, std::max<size_t>(resp_.bodyPieceSize, 1));
    net::async_write(stream_, net::buffer(resp_.body.data() + sent_, n),
                     [self = shared_from_this(), n](beast::error_code ec, size_t) {
                       if (ec) return self->drop();
                       self->sent_ += n;
                       // Checked before pausing, so there is no delay after the last piece.
                       if (self->sent_ >= self->bodyEnd_) return self->finish();
                       self->afterPause(self->resp_.delayBetweenBodyBytes,
                                        [self] { self->writeBody(); });
                     });
  }

  void finish() {
    if (!closing()) return readRequest();
    // Reached only when the connection is to close: abruptClose by itself does not end a
    // kept-alive connection.
    if (resp_.abruptClose) return drop();
    // close_notify; the wait for the client's reply is bounded so a silent
    // client cannot hold the connection.
    beast::get_lowest_layer(stream_).expires_after(kCloseNotifyWait);
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->drop(); });
  }

  // Closes the TCP connection without a TLS goodbye.
  void drop() {
    // Errors are ignored, as the client may have disconnected already.
    beast::error_code ec;
    tcp::socket& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void reset() {
    beast::error_code ec;
    tcp::socket& socket = beast::get_lowest_layer(stream_).socket();
    // Lingering for zero seconds makes close send a TCP reset instead of the normal end, so the
    // client sees a connection reset.
    socket.set_option(net::socket_base::linger(true, 0), ec);
    socket.close(ec);
  }

  Core& server_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;  // kept across requests: it may hold the next one
  std::optional<http::request_parser<http::string_body>> parser_;
  size_t connection_ = 0;
  std::string serverName_;
  std::string alpn_;
  bool keepAlive_ = true;
  bool isHead_ = false;
  ScriptedResponse resp_;
  std::string head_;
  size_t sent_ = 0;
  size_t bodyEnd_ = 0;
};

Core::Core(HttpsTestServerOptions o) : opts(std::move(o)) {
  alpnWire = makeAlpnWire(opts.alpn);
  SSL_CTX* ctx = sslContext.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  beast::error_code ec;
  sslContext.use_certificate_chain(net::buffer(opts.certs.leafPem), ec);
  if (ec) fail("load leaf certificate", ec.message());
  sslContext.use_private_key(net::buffer(opts.certs.leafKeyPem), ssl::context::pem, ec);
  if (ec) fail("load leaf key", ec.message());
  // OpenSSL keeps the pointer, not a copy, so alpnWire must outlive the context; it is declared
  // before sslContext and therefore destroyed after it.
  if (!alpnWire.empty()) SSL_CTX_set_alpn_select_cb(ctx, selectAlpn, &alpnWire);
  listen();
  // The first accept is queued before any thread runs. The listening socket is already open, so a
  // client can connect as soon as the constructor returns.
  accept();
  for (size_t i = 0; i < kIoThreads; ++i) {
    threads.emplace_back([this] {
      for (;;) {
        try {
          // The work guard keeps run from returning for lack of work, so a normal return means
          // stop was called. After an exception the loop enters run again and the other
          // connections go on.
          ioc.run();
          return;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "HttpsTestServer: %s\n", e.what());
        }
      }
    });
  }
}

void Core::listen() {
  // Port 0 lets the system pick a free port, so servers in parallel tests do not collide; the
  // chosen one is read back below.
  tcp::endpoint at(net::ip::make_address_v4("127.0.0.1"), 0);
  beast::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) fail("listen on 127.0.0.1", ec.message());
  port = acceptor.local_endpoint(ec).port();
  if (ec) fail("local endpoint", ec.message());
}

void Core::accept() {
  // Each socket gets its own strand: several threads run the context, yet the callbacks of one
  // connection never overlap.
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      // Counted before the handshake, so this also includes connections whose TLS setup fails.
      ++tcpAccepted;
      std::make_shared<Session>(*this, std::move(socket))->start();
    }
    accept();
  });
}

void Core::stop() {
  // Order matters: with the I/O threads joined, no session can submit more work. The workers come
  // next, while ioc still exists, because a finishing handler posts its answer there; that answer
  // is never run.
  ioc.stop();
  for (std::thread& t : threads) t.join();
  threads.clear();
  handlerPool.stop();
}

std::optional<ScriptedResponse> Core::plan(const RecordedRequest& req, Handler* fallback) {
  std::lock_guard lock(mu);
  // Recorded before any answer is sent, so a test that has received its response finds the request
  // in requests().
  recorded.push_back(req);
  std::string path = pathOf(req.target);
  if (auto it = files.find(path); it != files.end()) {
    ScriptedResponse r;
    if (req.method == "GET" || req.method == "HEAD") {
      r.body = it->second;
    } else {
      r.status = 405;
      r.headers = {{"Allow", "GET, HEAD"}};
    }
    return r;
  }
  if (auto it = scripts.find(path); it != scripts.end()) {
    Script& s = it->second;
    // The last response repeats: with two, the requests get index 0, 1, 1 and so on. script()
    // stores no empty list, which keeps size() - 1 from wrapping.
    size_t i = std::min(s.next++, s.responses.size() - 1);
    return s.responses[i];
  }
  *fallback = handler;
  // fallback is a copy, called after mu is released, so a handler may itself call the server's
  // methods and setHandler may replace it meanwhile.
  return std::nullopt;
}

}  // namespace

struct HttpsTestServer::Impl : Core {
  using Core::Core;
};

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The first of several equal names wins. An absent header and an empty value both give "",
    // which hasHeader can tell apart.
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [name](const auto& h) { return equalsIgnoreCase(h.first, name); });
}

HttpsTestServer::HttpsTestServer(HttpsTestServerOptions opts)
    : impl_(std::make_unique<Impl>(std::move(opts))) {}

// Has to run before the members go: destroying a thread that was not joined would terminate the
// program.
HttpsTestServer::~HttpsTestServer() { impl_->stop(); }

uint16_t HttpsTestServer::port() const { return impl_->port; }

std::string HttpsTestServer::baseURL() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port);
}

const TestCertificates& HttpsTestServer::certs() const { return impl_->opts.certs; }

void HttpsTestServer::serveFile(const std::string& path, std::string body) {
  std::lock_guard lock(impl_->mu);
  // Here and in script() the other kind of entry is removed, so a path is in one map at most and
  // the latest call decides.
  impl_->scripts.erase(path);
  impl_->files[path] = std::move(body);
}

void HttpsTestServer::script(const std::string& path, std::vector<ScriptedResponse> responses) {
  std::lock_guard lock(impl_->mu);
  impl_->files.erase(path);
  impl_->scripts.erase(path);
  // An empty list leaves the path without a script, so its requests go to the handler again.
  if (!responses.empty()) impl_->scripts[path] = Script{std::move(responses)};
}

void HttpsTestServer::setHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard lock(impl_->mu);
  // An empty function brings back the 404 answer, so there is always a handler to call.
  impl_->handler = handler ? std::move(handler) : Handler(notFound);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, since the I/O threads may append as soon as the lock is released.
  return impl_->recorded;
}

size_t HttpsTestServer::requestCount(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  // Queries are cut from the recorded targets only, so path must be given without one.
  return std::count_if(impl_->recorded.begin(), impl_->recorded.end(),
                       [&path](const RecordedRequest& r) { return pathOf(r.target) == path; });
}

// Counts finished handshakes, not requests: two requests on one kept-alive connection add 1.
size_t HttpsTestServer::connectionCount() const { return impl_->tlsAccepted; }

size_t HttpsTestServer::tcpConnectionCount() const { return impl_->tcpAccepted; }

void HttpsTestServer::clearRequests() {
  std::lock_guard lock(impl_->mu);
  // The connection counts and the positions within scripts are kept.
  impl_->recorded.clear();
}

}  // namespace testsupport
