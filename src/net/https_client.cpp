#include "net/https_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <deque>
#include <limits>
#include <mutex>

#include "base/text.h"
#include "net/io_pool.h"
#include "net/tls_conn.h"
#include "net/url.h"

namespace net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

namespace {

constexpr size_t kHeaderLimit = 256 << 10;
constexpr size_t kReadChunk = 64 << 10;
constexpr uint64_t kMaxReserve = 16 << 20;

bool equalsAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalsAsciiFold(k, name)) return v;
  }
  return {};
}

TimePoint after(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : TimePoint::max();
}

// The phase's own deadline, or the total one when that comes first.
Deadline pick(std::chrono::milliseconds phase, const base::Error& phaseErr, TimePoint total) {
  TimePoint at = after(phase);
  if (total < at) return {total, ErrTotalTimeout};
  return {at, phaseErr};
}

}  // namespace

std::string Response::header(std::string_view name) const { return findHeader(headers, name); }

// One connection and the parser of the response on it. Shared with the
// handlers of its operations, which may outlive a caller that gave up.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  using Parser = http::response_parser<http::buffer_body>;

  HttpConn(std::shared_ptr<TlsConn> tls, std::string key)
      : tls_(std::move(tls)), key_(std::move(key)) {}
  ~HttpConn() { tls_->close(); }

  TlsConn& tls() { return *tls_; }
  const std::string& key() const { return key_; }
  Parser& parser() { return *parser_; }
  bool reused = false;
  TimePoint idleSince;
  // Closes the connection once it has sat in the pool too long; armed under
  // the pool's lock, so no two threads touch it at once.
  std::unique_ptr<asio::steady_timer> idleTimer;

  // Writes the request and reads the response header, skipping interim 1xx
  // responses. The header wait starts once the request is written.
  base::Error exchange(const base::Context& ctx, std::chrono::milliseconds headerTimeout,
                       TimePoint total, std::string request, bool head) {
    newParser(head);
    Deadline dl = pick(headerTimeout, ErrHeaderTimeout, total);
    if (base::Error err = tls_->write(ctx, dl, std::move(request))) return err;
    dl = pick(headerTimeout, ErrHeaderTimeout, total);
    for (;;) {
      auto got = tls_->run(
          ctx, dl, "read response header", [self = shared_from_this()](TlsConn::Done done) {
            // The handler keeps the parser alive.
            http::async_read_header(self->tls_->stream(), self->tls_->buffer(), *self->parser_,
                                    [self, done](error_code ec, size_t n) { done(ec, n); });
          });
      if (!got) return got.error();
      int status = parser_->get().result_int();
      if (status < 100 || status > 199 || status == 101) return {};
      newParser(head);
    }
  }

  // True when a failed exchange saw no byte of a response, so the request
  // may be sent again elsewhere.
  bool nothingReceived() { return !parser_->got_some() && tls_->buffer().size() == 0; }

  // Up to `want` body bytes into `out`; 0 at the end of the body.
  base::Result<size_t> readBody(const base::Context& ctx, const Deadline& dl, char* out,
                                size_t want) {
    want = std::min(want, kReadChunk);
    scratch_.resize(kReadChunk);
    while (!parser_->is_done()) {
      auto got =
          tls_->run(ctx, dl, "read body", [self = shared_from_this(), want](TlsConn::Done done) {
            self->readSome(want, std::move(done));
          });
      if (!got) return got.error();
      if (*got > 0) {
        std::memcpy(out, scratch_.data(), *got);
        return *got;
      }
    }
    return size_t{0};
  }

  // Starts filling block i (of two, kept for the connection's life) with the
  // next kBodyBlockSize body bytes, fewer only where the body ends. It fails
  // with ErrTotalTimeout at total, with ErrReadTimeout once no byte came for
  // idle.
  std::shared_ptr<TlsConn::Step> beginFill(TimePoint total, std::chrono::nanoseconds idle, int i) {
    if (!blocks_[i]) blocks_[i] = std::make_unique_for_overwrite<char[]>(kBodyBlockSize);
    return tls_->begin({total, ErrTotalTimeout},
                       [self = shared_from_this(), i](TlsConn::Done done) {
                         self->prepareBody(self->blocks_[i].get(), kBodyBlockSize);
                         self->fillRound(std::move(done));
                       },
                       {idle, ErrReadTimeout});
  }
  const char* block(int i) const { return blocks_[i].get(); }

  // Fit for the pool: the response was read to its end, nothing extra
  // arrived, and neither side asked to close.
  bool reusable() {
    return parser_->is_done() && parser_->get().keep_alive() && tls_->buffer().size() == 0 &&
           !tls_->broken();
  }

 private:
  void newParser(bool head) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->skip(head);
  }

  // On the strand: parse-and-read rounds into scratch_, as many as the bytes
  // already at hand allow, so a step carries several TLS records instead of one.
  void readSome(size_t want, TlsConn::Done done) {
    prepareBody(scratch_.data(), want);
    readRound(want, std::move(done));
  }

  // On the strand: the parser's body goes to out, at most want bytes.
  void prepareBody(char* out, size_t want) {
    // Beast sizes each socket read by the buffer's free room (512 bytes at
    // least); left at the size the header needed, a body would arrive in
    // 512-byte reads, each a round trip through the I/O loop.
    auto& buffer = tls_->buffer();
    size_t room = std::min(want, kReadChunk);
    if (buffer.capacity() - buffer.size() < room) buffer.reserve(buffer.size() + room);
    auto& body = parser_->get().body();
    body.data = out;
    body.size = want;
  }

  // On the strand: rounds until the body's room is full or the body ends,
  // waiting for the peer as long as the deadline allows.
  void fillRound(TlsConn::Done done) {
    http::async_read_some(
        tls_->stream(), tls_->buffer(), *parser_,
        [this, self = shared_from_this(), done = std::move(done)](error_code ec, size_t) mutable {
          if (ec == http::error::need_buffer) ec = {};
          if (ec == asio::ssl::error::stream_truncated && endsAtEof()) parser_->put_eof(ec);
          size_t room = parser_->get().body().size;
          if (!ec && room > 0 && !parser_->is_done()) {
            tls_->progressed();
            return fillRound(std::move(done));
          }
          done(ec, kBodyBlockSize - room);
        });
  }

  void readRound(size_t want, TlsConn::Done done) {
    http::async_read_some(tls_->stream(), tls_->buffer(), *parser_,
                          [this, self = shared_from_this(), want, done](error_code ec, size_t) {
                            // A full buffer is not an error here: we asked for `want` bytes.
                            if (ec == http::error::need_buffer) ec = {};
                            // Many servers end a body that runs to the end of the connection
                            // without a TLS close_notify; only there is that the normal end.
                            if (ec == asio::ssl::error::stream_truncated && endsAtEof())
                              parser_->put_eof(ec);
                            size_t room = parser_->get().body().size;
                            if (!ec && room > 0 && !parser_->is_done() && moreAtHand())
                              return readRound(want, done);
                            done(ec, want - room);
                          });
  }

  // True when the next round can likely go on without waiting for the peer.
  bool moreAtHand() {
    auto& s = tls_->stream();
    SSL* ssl = s.native_handle();
    // Bytes left in the parse buffer are a partial frame the parser already
    // refused, so only new input counts.
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0) return true;
    error_code ec;
    return s.next_layer().available(ec) > 0 && !ec;
  }

  bool endsAtEof() {
    return parser_->is_header_done() && !parser_->chunked() && !parser_->content_length();
  }

  std::shared_ptr<TlsConn> tls_;
  std::string key_;
  std::optional<Parser> parser_;
  std::vector<char> scratch_;
  std::unique_ptr<char[]> blocks_[2];
};

struct HttpsClient::Impl : std::enable_shared_from_this<HttpsClient::Impl> {
  ClientOptions opts;
  std::shared_ptr<asio::ssl::context> tls;
  std::mutex mu;
  std::map<std::string, std::deque<std::shared_ptr<HttpConn>>> idle;
  size_t idleCount = 0;  // over all hosts

  std::shared_ptr<HttpConn> takeIdle(const std::string& key);
  void putIdle(std::shared_ptr<HttpConn> conn);
  std::shared_ptr<HttpConn> evictOldestLocked();
  void armIdleTimer(const std::shared_ptr<HttpConn>& conn);
  void expireIdle(const std::shared_ptr<HttpConn>& conn, TimePoint since);
  base::Result<std::shared_ptr<HttpConn>> dial(const base::Context& ctx, const HttpsUrl& url,
                                               TimePoint total);
  base::Result<std::unique_ptr<ResponseStream>> open(const base::Context& ctx, const Request& req);
  std::unique_ptr<ResponseStream> makeStream(std::shared_ptr<HttpConn> conn,
                                             const base::Context& ctx, TimePoint total,
                                             bool requestClose);
};

struct ResponseStream::Impl {
  std::shared_ptr<HttpsClient::Impl> client;
  std::shared_ptr<HttpConn> conn;  // null once the body has ended
  base::Context ctx = base::Context::background();
  TimePoint total;
  std::chrono::milliseconds readTimeout;
  bool requestClose = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<uint64_t> contentLength;
  base::Error failed;

  // Bulk reads hand out conn's block `current` from `pos` to `len` while
  // `ahead` fills the other one. The connection goes back to the pool only
  // once nothing points into its blocks any more.
  int current = 0;
  size_t pos = 0;
  size_t len = 0;
  std::shared_ptr<TlsConn::Step> ahead;
  bool bodyDone = false;  // every body byte is in the blocks

  ~Impl() {
    if (!conn) return;
    if (bodyDone) {
      finish();
    } else if (ahead) {
      // A fill still running would hold the connection open until it ends.
      conn->tls().close();
    }
  }

  base::Result<size_t> read(const base::Context& c, std::span<char> buf) {
    if (failed) return failed;
    if (bulk()) {
      auto got = readBlock(c, buf.size(), readTimeout);
      if (!got) return got.error();
      std::copy(got->begin(), got->end(), buf.begin());
      return got->size();
    }
    if (!conn || buf.empty()) return size_t{0};
    auto got = conn->readBody(c, pick(readTimeout, ErrReadTimeout, total), buf.data(), buf.size());
    if (!got) return fail(got.error());
    if (conn->parser().is_done()) finish();
    return got;
  }

  bool bulk() const { return ahead || pos < len || bodyDone; }

  base::Result<std::span<const char>> readBlock(const base::Context& c, size_t max,
                                                std::chrono::nanoseconds idle) {
    if (failed) return failed;
    if (max == 0) return std::span<const char>();
    if (pos == len) {
      if (bodyDone) finish();
      if (!conn) return std::span<const char>();
      if (base::Error err = refill(c, idle)) return err;
    }
    size_t n = std::min(max, len - pos);
    std::span<const char> view(conn->block(current) + pos, n);
    pos += n;
    return view;
  }

  // Waits for the other block, then starts on the one just handed out.
  base::Error refill(const base::Context& c, std::chrono::nanoseconds idle) {
    if (c.done()) {
      if (ahead) conn->tls().close();
      return fail(c.cause());
    }
    if (!ahead) ahead = conn->beginFill(total, idle, 1 - current);
    auto got = conn->tls().await(c, std::exchange(ahead, nullptr), "read body");
    if (!got) return fail(got.error());
    current = 1 - current;
    pos = 0;
    len = *got;
    if (conn->parser().is_done()) {
      bodyDone = true;
    } else {
      ahead = conn->beginFill(total, idle, 1 - current);
    }
    return {};
  }

  base::Error fail(base::Error err) {
    failed = std::move(err);
    conn.reset();
    return failed;
  }

  // Hands the connection back as soon as the body ends, so that a caller
  // who stops at the declared length still gets reuse.
  void finish() {
    bodyDone = false;
    if (!requestClose && conn->reusable()) {
      client->putIdle(std::move(conn));
    } else {
      conn.reset();
    }
  }
};

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::~ResponseStream() = default;
int ResponseStream::status() const { return impl_->status; }
std::string ResponseStream::header(std::string_view name) const {
  return findHeader(impl_->headers, name);
}
const std::vector<std::pair<std::string, std::string>>& ResponseStream::headers() const {
  return impl_->headers;
}
std::optional<uint64_t> ResponseStream::contentLength() const { return impl_->contentLength; }
base::Result<size_t> ResponseStream::read(std::span<char> buf) {
  return impl_->read(impl_->ctx, buf);
}
base::Result<size_t> ResponseStream::read(const base::Context& ctx, std::span<char> buf) {
  return impl_->read(ctx, buf);
}
base::Result<std::span<const char>> ResponseStream::readBlock(const base::Context& ctx,
                                                              size_t max) {
  return impl_->readBlock(ctx, max, impl_->readTimeout);
}
base::Result<std::span<const char>> ResponseStream::readBlock(const base::Context& ctx, size_t max,
                                                              std::chrono::nanoseconds idle) {
  return impl_->readBlock(ctx, max, idle);
}

std::shared_ptr<HttpConn> HttpsClient::Impl::takeIdle(const std::string& key) {
  std::vector<std::shared_ptr<HttpConn>> stale;  // closed outside the lock
  std::lock_guard lock(mu);
  auto it = idle.find(key);
  if (it == idle.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    std::shared_ptr<HttpConn> c = std::move(list.back());
    list.pop_back();
    --idleCount;
    bool fresh = opts.idleTimeout.count() <= 0 || Clock::now() - c->idleSince < opts.idleTimeout;
    if (fresh && c->tls().idleAndQuiet()) {
      if (list.empty()) idle.erase(it);
      return c;
    }
    stale.push_back(std::move(c));
  }
  idle.erase(it);
  return nullptr;
}

void HttpsClient::Impl::putIdle(std::shared_ptr<HttpConn> conn) {
  std::vector<std::shared_ptr<HttpConn>> evicted;  // closed outside the lock
  std::lock_guard lock(mu);
  if (opts.maxIdlePerHost == 0 || opts.maxIdleTotal == 0) return;
  conn->idleSince = Clock::now();
  conn->reused = true;
  armIdleTimer(conn);
  auto& list = idle[conn->key()];
  list.push_back(std::move(conn));
  ++idleCount;
  if (list.size() > opts.maxIdlePerHost) {
    evicted.push_back(std::move(list.front()));
    list.pop_front();
    --idleCount;
  }
  while (idleCount > opts.maxIdleTotal) evicted.push_back(evictOldestLocked());
}

std::shared_ptr<HttpConn> HttpsClient::Impl::evictOldestLocked() {
  auto oldest = idle.end();
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if (oldest == idle.end() || it->second.front()->idleSince < oldest->second.front()->idleSince)
      oldest = it;
  }
  std::shared_ptr<HttpConn> c = std::move(oldest->second.front());
  oldest->second.pop_front();
  if (oldest->second.empty()) idle.erase(oldest);
  --idleCount;
  return c;
}

// Re-arming replaces the previous wait. Taking the connection from the pool
// need not cancel it: expireIdle then no longer finds it idle since `since`.
void HttpsClient::Impl::armIdleTimer(const std::shared_ptr<HttpConn>& conn) {
  if (opts.idleTimeout.count() <= 0) return;
  if (!conn->idleTimer) conn->idleTimer = std::make_unique<asio::steady_timer>(sharedIoContext());
  conn->idleTimer->expires_after(opts.idleTimeout);
  std::weak_ptr<Impl> self = weak_from_this();
  std::weak_ptr<HttpConn> weakConn = conn;
  TimePoint since = conn->idleSince;
  conn->idleTimer->async_wait([self, weakConn, since](error_code ec) {
    if (ec) return;
    auto impl = self.lock();
    auto c = weakConn.lock();
    if (impl && c) impl->expireIdle(c, since);
  });
}

void HttpsClient::Impl::expireIdle(const std::shared_ptr<HttpConn>& conn, TimePoint since) {
  std::shared_ptr<HttpConn> expired;  // closed outside the lock
  std::lock_guard lock(mu);
  if (conn->idleSince != since) return;
  auto it = idle.find(conn->key());
  if (it == idle.end()) return;
  auto& list = it->second;
  auto pos = std::find(list.begin(), list.end(), conn);
  if (pos == list.end()) return;
  expired = std::move(*pos);
  list.erase(pos);
  --idleCount;
  if (list.empty()) idle.erase(it);
}

namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), isTokenChar);
}

bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool hasCloseToken(std::string_view value) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = std::min(value.find(',', start), value.size());
    std::string_view t = value.substr(start, end - start);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (equalsAsciiFold(t, "close")) return true;
    start = end + 1;
  }
  return false;
}

bool isIdempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

struct Wire {
  std::string text;
  bool close = false;
};

base::Result<Wire> serialize(const Request& req, const HttpsUrl& url) {
  if (!isToken(req.method)) return base::errorf("invalid HTTP method {}", base::quote(req.method));
  Wire w;
  std::string host = url.hostHeader();
  std::string rest;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) return base::errorf("invalid header name {}", base::quote(name));
    if (!isFieldValue(value)) return base::errorf("invalid value for header {}", name);
    if (equalsAsciiFold(name, "Content-Length") || equalsAsciiFold(name, "Transfer-Encoding")) {
      return base::errorf("header {} is set by the client itself", name);
    }
    if (equalsAsciiFold(name, "Host")) {
      host = value;
      continue;
    }
    if (equalsAsciiFold(name, "Connection") && hasCloseToken(value)) w.close = true;
    rest += fmt::format("{}: {}\r\n", name, value);
  }
  w.text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}", req.method, url.target, host, rest);
  bool bodyExpected = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (!req.body.empty() || bodyExpected)
    w.text += fmt::format("Content-Length: {}\r\n", req.body.size());
  w.text += "\r\n";
  w.text += req.body;
  return w;
}

}  // namespace

base::Result<std::shared_ptr<HttpConn>> HttpsClient::Impl::dial(const base::Context& ctx,
                                                                const HttpsUrl& url,
                                                                TimePoint total) {
  std::string dialHost = url.host;
  uint16_t port = url.port;
  if (auto it = opts.connectTo.find(url.authority()); it != opts.connectTo.end()) {
    dialHost = "127.0.0.1";
    port = it->second;
  }
  std::shared_ptr<TlsConn> tlsConn;
  try {
    tlsConn = std::make_shared<TlsConn>(sharedIoContext(), *tls);
  } catch (const std::exception& e) {
    return base::errorf("set up TLS connection: {}", e.what());
  }
  auto conn = std::make_shared<HttpConn>(tlsConn, url.authority());
  Deadline dl = pick(opts.connectTimeout, ErrConnectTimeout, total);
  const std::string& verifyHost = opts.tls.serverName.empty() ? url.host : opts.tls.serverName;
  if (base::Error err = tlsConn->connect(ctx, dl, dialHost, port, verifyHost)) return err;
  return conn;
}

base::Result<std::unique_ptr<ResponseStream>> HttpsClient::Impl::open(const base::Context& ctx,
                                                                      const Request& req) {
  if (opts.refuseAll) return opts.refuseAll;
  if (onSharedIoThread()) return base::newError("blocking HTTPS call on a shared I/O thread");
  auto url = parseHttpsUrl(req.url);
  if (!url) return url.error();
  auto wire = serialize(req, *url);
  if (!wire) return wire.error();
  if (ctx.done()) return ctx.cause();
  TimePoint total = after(opts.totalTimeout);
  bool head = req.method == "HEAD";
  std::shared_ptr<HttpConn> conn;
  for (int attempt = 0;; ++attempt) {
    conn = attempt == 0 ? takeIdle(url->authority()) : nullptr;
    if (!conn) {
      auto dialed = dial(ctx, *url, total);
      if (!dialed) return dialed.error();
      conn = std::move(*dialed);
    }
    base::Error err = conn->exchange(ctx, opts.headerTimeout, total, wire->text, head);
    if (!err) break;
    // A pooled connection the server had already dropped: worth one fresh
    // try when repeating the request is harmless.
    bool stale = conn->reused && base::as<IoError>(err) && conn->nothingReceived();
    if (attempt > 0 || !stale || !isIdempotent(req.method) || ctx.done()) return err;
  }
  return makeStream(std::move(conn), ctx, total, wire->close);
}

std::unique_ptr<ResponseStream> HttpsClient::Impl::makeStream(std::shared_ptr<HttpConn> conn,
                                                              const base::Context& ctx,
                                                              TimePoint total, bool requestClose) {
  auto s = std::make_unique<ResponseStream::Impl>();
  s->client = shared_from_this();
  s->ctx = ctx;
  s->total = total;
  s->readTimeout = opts.readTimeout;
  s->requestClose = requestClose;
  const auto& msg = conn->parser().get();
  s->status = msg.result_int();
  for (const auto& f : msg) s->headers.emplace_back(f.name_string(), f.value());
  if (!conn->parser().chunked()) {
    if (auto cl = conn->parser().content_length()) s->contentLength = *cl;
  }
  s->conn = std::move(conn);
  if (s->conn->parser().is_done()) s->finish();
  return std::make_unique<ResponseStream>(std::move(s));
}

HttpsClient::HttpsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;

base::Result<std::shared_ptr<HttpsClient>> HttpsClient::create(ClientOptions opts) {
  for (const std::string& p : opts.tls.alpn) {
    if (p != "http/1.1")
      return base::errorf("the HTTPS client cannot offer ALPN protocol {}", base::quote(p));
  }
  auto impl = std::make_shared<Impl>();
  auto tls = makeTlsContext(opts.tls);
  if (!tls) return tls.error();
  impl->tls = std::move(*tls);
  impl->opts = std::move(opts);
  // Started after OpenSSL is set up, so it is stopped before OpenSSL's own
  // teardown at exit.
  sharedIoContext();
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

const ClientOptions& HttpsClient::options() const { return impl_->opts; }

void HttpsClient::closeIdleConnections() {
  std::map<std::string, std::deque<std::shared_ptr<HttpConn>>> dropped;  // closed outside the lock
  std::lock_guard lock(impl_->mu);
  dropped.swap(impl_->idle);
  impl_->idleCount = 0;
}

base::Result<std::unique_ptr<ResponseStream>> HttpsClient::open(const base::Context& ctx,
                                                                const Request& req) {
  auto stream = impl_->open(ctx, req);
  if (stream && impl_->opts.redirectError) {
    int status = (*stream)->status();
    if (status >= 300 && status <= 399) return impl_->opts.redirectError;
  }
  return stream;
}

base::Result<Response> HttpsClient::fetch(const base::Context& ctx, const Request& req) {
  auto stream = open(ctx, req);
  if (!stream) return stream.error();
  size_t limit = req.bodyLimit.value_or(impl_->opts.bodyLimit);
  size_t cap = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
  Response r;
  r.status = (*stream)->status();
  r.headers = (*stream)->headers();
  // The declared length is the server's word: reserve no more than a sane amount.
  if (auto cl = (*stream)->contentLength())
    r.body.reserve(std::min<uint64_t>({*cl, cap, kMaxReserve}));
  std::vector<char> buf(kReadChunk);
  while (r.body.size() < cap) {
    size_t want = std::min(buf.size(), cap - r.body.size());
    auto n = (*stream)->read(std::span<char>(buf.data(), want));
    if (!n) return n.error();
    if (*n == 0) break;
    r.body.append(buf.data(), *n);
  }
  return r;
}

}  // namespace net
