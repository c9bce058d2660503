/*
 * Runs TLS servers on the loopback address. A listener accepts sockets and gives each to a
 * session, which handshakes and then repeats one cycle: read a request, choose a reply, log it,
 * write the head, write the body in pieces. The cycle ends when the connection closes or turns
 * into a tunnel. Replies come from a scripted rule or the router, and a rule can also delay, stall
 * or cut the router's reply. Session callbacks hold a shared pointer to their session, which keeps
 * it alive while an operation is pending.
 */
#include "devserver/http_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <exception>

#include "base/text.h"
#include "devserver/tunnels.h"

namespace devserver {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// A client may keep a connection idle (or trickle a request) this long.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// How long a finished connection waits for the client's side of the TLS shutdown.
constexpr auto kCloseNotifyWait = std::chrono::seconds(1);
// The most body bytes per write, which also bounds the file buffer each session holds.
constexpr size_t kFilePiece = 64 * 1024;

// Only http/1.1 is ever agreed: the tunnels must not run over anything else.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN wire form: a length byte, then that many characters; "http/1.1" has 8.
  static const unsigned char kWire[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  // OpenSSL may set chosen even without a match, so *out is written only after real agreement.
  // NOACK lets the handshake go on with no protocol selected.
  if (SSL_select_next_proto(&chosen, outlen, kWire, sizeof kWire, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// The decoded path of an origin-form target, or nullopt when it is not one
// or a segment could name something else once decoded.
std::optional<std::string> safePath(std::string_view target, std::string& query) {
  if (target.empty() || target.front() != '/' || target.find('\\') != std::string_view::npos)
    return std::nullopt;
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return std::nullopt;
  std::string path;
  // Segments come out percent-decoded, so the checks below see "%2e%2e" as ".." and "a%2Fb" as
  // "a/b". Testing the raw target would miss both.
  for (std::string segment : parsed->segments()) {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    if (segment == "." || segment == ".." ||
        segment.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return std::nullopt;
    path += '/';
    path += segment;
  }
  // The target "/" has no segments, so the loop adds nothing.
  if (path.empty()) path = "/";
  // Escapes can yield any byte: "%FF" decodes to invalid UTF-8 and is refused.
  if (!base::validUTF8(path)) return std::nullopt;
  query = std::string(parsed->encoded_query());
  return path;
}

std::string reasonOf(int status) {
  http::status known = http::int_to_status(unsigned(status));
  // A scripted status outside the known list still gets a valid status line, such as "799
  // Unknown".
  return known == http::status::unknown ? "Unknown" : std::string(http::obsolete_reason(known));
}

// Decides both whether Content-Length is written and whether body bytes follow. The two must
// agree, or the client would misread where the next reply starts.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// The status for a request the parser refused; 0 for a connection that just
// ended or broke, which gets no answer.
int refusalStatus(const beast::error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit) return 431;
  // What is left in the HTTP category is malformed input. Socket, TLS and timeout errors belong to
  // other categories and fall through to 0, as do a normal end and a message cut short.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message)
    return 400;
  return 0;
}

// Used for the request entry and again when a tunnel closes; the callers set the status and note.
// The body is only counted, not logged.
LogEntry entryFor(const Request& req) {
  LogEntry e;
  e.Event = "request";
  e.Server = req.server;
  e.Connection = req.connection;
  e.Method = req.method;
  e.Target = req.target;
  e.Path = req.path;
  e.Host = req.header("Host");
  e.Authorization = req.header("Authorization");
  e.Cookies = req.headerValues("Cookie");
  e.Alpn = req.alpn;
  e.Sni = req.sni;
  for (const auto& [n, v] : req.headers) e.Headers.push_back({n, v});
  e.BodyBytes = req.body.size();
  return e;
}

// Runs after the reply is chosen, so a rule with Status 0 keeps the router's answer and changes
// only how it is delivered.
void applyRule(const Rule& rule, Reply& reply) {
  reply.delay = std::chrono::milliseconds(rule.DelayMs);
  if (rule.StallAfterBytes) {
    reply.stallAfterBytes = rule.StallAfterBytes;
    reply.stallFor = std::chrono::milliseconds(rule.StallMs);
  }
  // A cut goes to the tunnel when there is one, and otherwise to the reply body.
  if (reply.tunnel) {
    if (rule.CutAfterBytes) reply.tunnel->cutAfterBytes = rule.CutAfterBytes;
    if (rule.CutAfterMs > 0) reply.tunnel->cutAfter = std::chrono::milliseconds(rule.CutAfterMs);
    reply.tunnel->greeting += rule.Greeting;
  } else if (rule.CutAfterBytes) {
    reply.cutAfterBytes = rule.CutAfterBytes;
  }
  if (rule.Status == 0) reply.note = reply.note.empty() ? "scripted" : reply.note + "; scripted";
}

}  // namespace

// Gives the first match, ignoring ASCII case. A missing header and an empty one both give an empty
// string.
std::string Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::equalFoldASCII(n, name)) return v;
  }
  return {};
}

std::vector<std::string> Request::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (base::equalFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

Reply errorReply(int status, std::string note) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  // The body must be built before the note is moved away on the next line.
  r.body = base::json::encode(std::map<std::string, std::string>{{"error", note}});
  r.note = std::move(note);
  return r;
}

// ---- loop ------------------------------------------------------------------

Loop::Loop() = default;
// Joins the threads first; destroying a std::thread that is still joinable ends the process.
Loop::~Loop() { stop(); }

void Loop::run(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          // Returns when the context is stopped or out of work, which ends the thread. After an
          // exception Asio allows run to be called again without a restart.
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws costs its connection, never the server.
          std::fprintf(stderr, "devserver: %s\n", e.what());
        }
      }
    });
  }
}

// Must not be called from a handler, as a loop thread cannot join itself. Clearing the list lets
// the destructor call this again after an explicit stop.
void Loop::stop() {
  ioc_.stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// ---- listener --------------------------------------------------------------

struct Listener::Impl {
  Impl(Loop& l, std::string n) : loop(l), name(std::move(n)), acceptor(l.ioc()) {}
  void accept();

  Loop& loop;
  std::string name;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor;
  uint16_t port = 0;
  // These three are borrowed and stay null until start, so they must outlive the sessions that use
  // them.
  Router* router = nullptr;
  Script* script = nullptr;
  RequestLog* log = nullptr;
  // Atomic because sessions on different strands may finish their handshakes at the same time.
  std::atomic<uint64_t> connections{0};
};

namespace {

// One TLS connection; every step runs on its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Listener::Impl& owner, tcp::socket socket)
      : owner_(owner), stream_(std::move(socket), owner.tls), timer_(stream_.get_executor()) {}

  void start() {
    beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = shared_from_this()](beast::error_code ec) {
                              if (ec) return self->drop();
                              self->onHandshake();
                            });
  }

 private:
  void onHandshake() {
    // Numbered after the handshake, so failed handshakes use no number and the first connection is
    // 1.
    connection_ = ++owner_.connections;
    SSL* native = stream_.native_handle();
    if (const char* sni = SSL_get_servername(native, TLSEXT_NAMETYPE_host_name)) sni_ = sni;
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(native, &proto, &len);
    // The protocol name has no terminating NUL, hence the length. With nothing agreed, alpn_ stays
    // empty.
    if (proto != nullptr) alpn_.assign(reinterpret_cast<const char*>(proto), len);
    readRequest();
  }

  void readRequest() {
    // A parser serves one message, so each request needs a new one with its limits set again.
    parser_.emplace();
    parser_->header_limit(kMaxHeadBytes);
    parser_->body_limit(kMaxBodyBytes);
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->onReadError(ec);
                       self->onRequest();
                     });
  }

  void onReadError(const beast::error_code& ec) {
    int status = refusalStatus(ec);
    if (status == 0) return drop();
    Request req = baseRequest();
    // If the head itself was refused, method and target stay empty in the log.
    if (parser_ && parser_->is_header_done()) {
      req.method = std::string(parser_->get().method_string());
      req.target = std::string(parser_->get().target());
    }
    Reply r = errorReply(status, "unreadable request: " + ec.message());
    // After a parse error the start of the next request is unknown, so the connection cannot be
    // reused.
    r.close = true;
    answer(req, std::move(r));
  }

  Request baseRequest() const {
    Request req;
    req.server = owner_.name;
    req.alpn = alpn_;
    req.sni = sni_;
    req.connection = connection_;
    return req;
  }

  void onRequest() {
    http::request<http::string_body> msg = parser_->release();
    Request req = baseRequest();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg)
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    keepAlive_ = msg.keep_alive();

    std::optional<std::string> path = safePath(req.target, req.query);
    Reply reply;
    // A refused target reaches neither the script nor the router, and its path stays empty in the
    // log.
    if (!path) {
      reply = errorReply(400, "target is not a safe origin-form path");
      reply.close = true;
    } else {
      req.path = *path;
      std::optional<Rule> rule = owner_.script->match(req.server, req.method, req.path);
      // A non-zero Status replaces the router's answer, and the router is not called.
      if (rule && rule->Status != 0) {
        reply = errorReply(int(rule->Status), "scripted failure");
      } else {
        reply = route(req);
      }
      if (rule) applyRule(*rule, reply);
    }
    // The head still announces the full length, but no body is sent.
    if (req.method == "HEAD") reply.headOnly = true;
    answer(req, std::move(reply));
  }

  Reply route(const Request& req) {
    // Turns an exception into a 500 here; otherwise it would unwind to the loop thread and the
    // client would get no answer.
    try {
      return owner_.router->route(req);
    } catch (const std::exception& e) {
      return errorReply(500, std::string("handler failed: ") + e.what());
    }
  }

  void answer(const Request& req, Reply reply) {
    reply_ = std::move(reply);
    LogEntry entry = entryFor(req);
    entry.Status = reply_.status;
    entry.Note = reply_.note;
    // Logged before the delay and the first write, so the entry exists even if the client leaves
    // early or the reply is cut.
    owner_.log->write(std::move(entry));
    // Kept for the entry written when a tunnel closes.
    request_ = req;
    if (reply_.delay.count() <= 0) return writeHead();
    timer_.expires_after(reply_.delay);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->drop();
      self->writeHead();
    });
  }

  bool closing() const { return reply_.close || !keepAlive_ || reply_.cutAfterBytes.has_value(); }

  std::string headText() const {
    // A tunnel reply with another status, such as a scripted 503, is written as an ordinary
    // response.
    bool tunnel = reply_.tunnel && reply_.status == 200;
    std::string head = "HTTP/1.1 " + std::to_string(reply_.status) + " " +
                       (tunnel ? "Connection Established" : reasonOf(reply_.status)) + "\r\n";
    for (const auto& [n, v] : reply_.headers) head += n + ": " + v + "\r\n";
    if (!tunnel && bodyAllowed(reply_.status))
      head += "Content-Length: " + std::to_string(reply_.bodyLength()) + "\r\n";
    if (!tunnel && closing()) head += "Connection: close\r\n";
    head += "\r\n";
    // The greeting goes out in the same write as the head, so both can reach the client together.
    if (tunnel) head += reply_.tunnel->greeting;
    return head;
  }

  void writeHead() {
    head_ = headText();
    sent_ = 0;
    bodyEnd_ = (reply_.headOnly || !bodyAllowed(reply_.status)) ? 0 : reply_.bodyLength();
    // Only the sending is shortened, not the announced length: a 1000-byte body cut at 300 says
    // Content-Length 1000 and sends 300.
    if (reply_.cutAfterBytes) bodyEnd_ = std::min(bodyEnd_, *reply_.cutAfterBytes);
    // head_ is a member because the buffer must stay valid until the write completes.
    asio::async_write(stream_, asio::buffer(head_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->drop();
                        if (self->reply_.tunnel && self->reply_.status == 200)
                          return self->startTunnel();
                        self->writeBody();
                      });
  }

  // The next piece ends at the stall point, if one is ahead.
  uint64_t pieceEnd() const {
    // A 150000-byte body that stalls at 100000 goes out in pieces ending at 65536, 100000 and,
    // after the stall, 150000.
    uint64_t end = std::min<uint64_t>(bodyEnd_, sent_ + kFilePiece);
    if (reply_.stallAfterBytes && !stalled_ && *reply_.stallAfterBytes > sent_)
      end = std::min(end, *reply_.stallAfterBytes);
    return end;
  }

  void writeBody() {
    // Tested before the end of the body, so a stall at 0 bytes or at the last byte still waits.
    // Setting stalled_ first lets the call after the wait pass this block.
    if (reply_.stallAfterBytes && !stalled_ && sent_ >= *reply_.stallAfterBytes) {
      stalled_ = true;
      timer_.expires_after(reply_.stallFor);
      return timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->drop();
        self->writeBody();
      });
    }
    if (sent_ >= bodyEnd_) return finish();
    uint64_t end = pieceEnd();
    size_t n = size_t(end - sent_);
    asio::const_buffer piece;
    if (reply_.file) {
      piece_.resize(n);
      base::Result<size_t> got =
          platform::readAt(*reply_.file, piece_, reply_.fileOffset + int64_t(sent_));
      // A file that shrank under us can no longer give what was announced.
      if (!got || *got == 0) return drop();
      // A read may give fewer bytes than asked; the next piece then starts where this one ended.
      n = *got;
      piece = asio::buffer(piece_.data(), n);
    } else {
      piece = asio::buffer(reply_.body.data() + sent_, n);
    }
    asio::async_write(stream_, piece, [self = shared_from_this(), n](beast::error_code ec, size_t) {
      if (ec) return self->drop();
      // async_write completes without error only once the whole piece is written, so n is the
      // right step.
      self->sent_ += n;
      self->writeBody();
    });
  }

  void finish() {
    // Closes without a TLS shutdown, so the client sees a broken transfer and not a clean end.
    if (reply_.cutAfterBytes) return drop();
    if (!closing()) return readRequest();
    beast::get_lowest_layer(stream_).expires_after(kCloseNotifyWait);
    // The result does not matter: whether the client answers, fails or times out, the socket is
    // closed.
    stream_.async_shutdown([self = shared_from_this()](beast::error_code) { self->drop(); });
  }

  void startTunnel() {
    // A tunnel may be idle for long, so the request timeout must not end it.
    beast::get_lowest_layer(stream_).expires_never();
    Request req = request_;
    RequestLog* log = owner_.log;
    // buffer_ goes along because it may already hold bytes the client sent right after its request
    // head.
    runTunnel(shared_from_this(), stream_, buffer_, *reply_.tunnel,
              [req, log](const TunnelStats& stats) {
                LogEntry e = entryFor(req);
                e.Event = "tunnel-closed";
                e.Status = 200;
                // The request entry has already logged them.
                e.Headers.clear();
                e.BytesIn = stats.bytesIn;
                e.BytesOut = stats.bytesOut;
                e.Note = stats.how;
                log->write(std::move(e));
              });
  }

  // Errors are ignored, so a second call or an already broken socket does no harm.
  void drop() {
    beast::error_code ec;
    tcp::socket& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  Listener::Impl& owner_;
  TlsStream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;  // kept across requests: it may hold the next one
  std::optional<http::request_parser<http::string_body>> parser_;
  uint64_t connection_ = 0;
  std::string alpn_, sni_;
  bool keepAlive_ = true;
  Request request_;
  Reply reply_;
  std::string head_;
  std::vector<char> piece_;
  uint64_t sent_ = 0, bodyEnd_ = 0;
  bool stalled_ = false;
};

}  // namespace

void Listener::Impl::accept() {
  // Each socket gets its own strand, so sessions run in parallel while the steps of one stay in
  // order.
  acceptor.async_accept(asio::make_strand(loop.ioc()),
                        [this](beast::error_code ec, tcp::socket socket) {
                          // An aborted accept ends the chain. After other errors the socket is
                          // skipped and the next accept is started.
                          if (ec == asio::error::operation_aborted) return;
                          if (!ec) {
                            // Head and body go out in separate writes; Nagle would hold
                            // the second until the client's delayed ACK.
                            beast::error_code ignored;
                            socket.set_option(tcp::no_delay(true), ignored);
                            std::make_shared<Session>(*this, std::move(socket))->start();
                          }
                          accept();
                        });
}

// Loads the identity and opens the port before any thread is needed, so a bad key or a port in use
// is reported to the caller. Clients that connect before start wait in the listen queue.
base::Result<std::unique_ptr<Listener>> Listener::bind(Loop& loop, std::string name, uint16_t port,
                                                       const TlsIdentity& identity) {
  auto impl = std::make_unique<Impl>(loop, std::move(name));
  SSL_CTX* native = impl->tls.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  beast::error_code ec;
  impl->tls.use_certificate_chain(asio::buffer(identity.chainPem), ec);
  if (ec) return base::errorf("{}: load certificate: {}", impl->name, ec.message());
  impl->tls.use_private_key(asio::buffer(identity.keyPem), ssl::context::pem, ec);
  if (ec) return base::errorf("{}: load key: {}", impl->name, ec.message());
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);

  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(at.protocol(), ec);
  // Must be set before bind; it lets a restarted server take a port whose old connections are
  // still winding down.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::errorf("{}: listen on 127.0.0.1:{}: {}", impl->name, port, ec.message());
  // With port 0 the system picks a free one, so the real number is read back.
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return base::errorf("{}: local address: {}", impl->name, ec.message());
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The pending accept and the sessions point to Impl without owning it, so the loop must be stopped
// before the listener is destroyed.
Listener::~Listener() = default;

void Listener::start(Router& router, Script& script, RequestLog& log) {
  impl_->router = &router;
  impl_->script = &script;
  impl_->log = &log;
  // Posted after the pointers are set, so no session can start without a router, script and log.
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] { impl->accept(); });
}

uint16_t Listener::port() const { return impl_->port; }
const std::string& Listener::name() const { return impl_->name; }

}  // namespace devserver
