/*
 * Checks an HTTPS server built for tests by talking to it over loopback connections with a small
 * Beast client. A test gives the server files, scripted responses or a handler, builds a client
 * from the server's port and CA certificate, and connects before sending. The client turns
 * asynchronous Beast operations into blocking calls, so a test reads as a straight sequence and
 * gets failures back as error codes. Tests then compare the answers with what the server recorded
 * about requests and connections. They cover ordinary serving, certificate checks, broken and slow
 * answers, shutdown during a delay, and misbehaving clients.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/https_test_server.h"

namespace testsupport {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Parser = http::response_parser<http::string_body>;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Look at ec before trusting res: after a failed send res is merely default-constructed, and after
// a failed read it holds whatever was parsed up to then.
struct Reply {
  beast::error_code ec;
  http::response<http::string_body> res;
};

struct ClientOptions {
  std::string host = "127.0.0.1";  // checked against the leaf; SNI when a name
  std::vector<std::string> alpn{};
  int tlsVersion = 0;  // the only version offered; 0 = any
};

// A one-connection HTTPS/1.1 client on Beast that trusts only caPem. Every
// step gives up after 10s so a broken server fails a test instead of
// hanging it.
class TestClient {
 public:
  // Only prepares the TLS state; no traffic happens until connect(). The context must be
  // configured before the stream is made, because OpenSSL copies the verify mode and the version
  // limits into the SSL object when it is created.
  TestClient(uint16_t port, const std::string& caPem, const ClientOptions& opts = {})
      : port_(port) {
    ctx_->add_certificate_authority(net::buffer(caPem));
    ctx_->set_verify_mode(ssl::verify_peer);
    if (opts.tlsVersion) {
      SSL_CTX_set_min_proto_version(ctx_->native_handle(), opts.tlsVersion);
      SSL_CTX_set_max_proto_version(ctx_->native_handle(), opts.tlsVersion);
    }
    stream_ = std::make_unique<Stream>(*ioc_, *ctx_);
    SSL* ssl = stream_->native_handle();
    // A host that fails to parse as an address is taken to be a DNS name. The two kinds are
    // matched against different entries of the certificate, and SNI may carry only names, so an IP
    // address sends none.
    beast::error_code notIp;
    net::ip::make_address(opts.host, notIp);
    if (notIp) {
      SSL_set1_host(ssl, opts.host.c_str());
      SSL_set_tlsext_host_name(ssl, opts.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), opts.host.c_str());
    }
    std::string wire;
    // ALPN's wire format puts a length byte before each protocol name: {"h2", "http/1.1"} becomes
    // 2, "h2", 8, "http/1.1". The order is the client's preference, and a name must fit in 255
    // bytes.
    for (const std::string& p : opts.alpn) wire += static_cast<char>(p.size()) + p;
    if (!wire.empty()) {
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
  }

  // Call once, before any send or read. The TCP connect and the TLS handshake get separate
  // deadlines, and a certificate that fails verification surfaces as the handshake's error.
  beast::error_code connect() {
    tcp::endpoint at(net::ip::make_address("127.0.0.1"), port_);
    beast::error_code ec = run([&](auto done) { tcpStream().async_connect(at, done); });
    if (ec) return ec;
    return run([&](auto done) { stream_->async_handshake(ssl::stream_base::client, done); });
  }

  // Still readable after a failed handshake, which is how a test learns why the certificate was
  // refused. OpenSSL also reports X509_V_OK when no certificate was seen, so check connect()'s
  // result as well.
  long verifyResult() const { return SSL_get_verify_result(stream_->native_handle()); }
  int tlsVersion() const { return SSL_version(stream_->native_handle()); }

  // Sends without reading, which lets a test act while the answer is pending. A body adds a
  // Content-Length through prepare_payload(); an empty one adds no such header.
  beast::error_code send(http::verb verb, const std::string& target, const Fields& fields = {},
                         std::string body = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    // insert() keeps repeated names as separate fields in the given order, where set() would
    // replace the earlier one. The recording test depends on this with its two trace headers.
    for (const auto& [name, value] : fields) req.insert(name, value);
    if (!body.empty()) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    return run([&](auto done) { http::async_write(*stream_, req, done); });
  }

  // Puts bytes inside the TLS session with no HTTP framing, for input that a request object could
  // not express.
  beast::error_code sendRaw(const std::string& bytes) {
    return run([&](auto done) { net::async_write(*stream_, net::buffer(bytes), done); });
  }

  // Stops after the header so a test can inspect it, or hang up, before the body is consumed. Pass
  // the same parser to readRest() to carry on.
  beast::error_code readHeader(Parser& p) {
    return run([&](auto done) { http::async_read_header(*stream_, buffer_, p, done); });
  }

  // Reads what is left of the response p has begun (or all of it).
  beast::error_code readRest(Parser& p) {
    return run([&](auto done) { http::async_read(*stream_, buffer_, p, done); });
  }

  // One full exchange; the connection stays usable afterwards if both sides keep it alive.
  Reply request(http::verb verb, const std::string& target, const Fields& fields = {},
                std::string body = {}) {
    Reply reply;
    reply.ec = send(verb, target, fields, std::move(body));
    if (reply.ec) return reply;
    Parser p;
    // The answer to HEAD may announce a Content-Length yet carries no body. Without skip() the
    // parser would wait for those bytes until the deadline.
    p.skip(verb == http::verb::head);
    reply.ec = readRest(p);
    reply.res = p.release();
    return reply;
  }

  // Hangs up without a TLS goodbye, unread bytes and all.
  void closeTcp() {
    beast::error_code ec;
    tcpStream().socket().close(ec);
  }

 private:
  using Stream = beast::ssl_stream<beast::tcp_stream>;

  beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(*stream_); }

  // Runs one asynchronous operation to its end on the calling thread. The handler writes through a
  // reference to a local, which is valid because run() returns only once the context has no work
  // left, after the handler has been called.
  template <class Start>
  beast::error_code run(Start start) {
    tcpStream().expires_after(10s);
    // Starts as an error so that an operation that never completed could not pass for a success.
    beast::error_code result = net::error::would_block;
    // The trailing pack swallows the byte count that reads and writes pass; connect and handshake
    // pass just the error code.
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    // An io_context that ran out of work stays stopped, so without restart() the second and later
    // calls would return at once without doing anything.
    ioc_->restart();
    ioc_->run();
    return result;
  }

  uint16_t port_;
  // On the heap so the client can move while the stream refers to them.
  std::unique_ptr<net::io_context> ioc_ = std::make_unique<net::io_context>();
  // Declared before stream_, as is ioc_, so that the stream is destroyed first, while the objects
  // it refers to still exist.
  std::unique_ptr<ssl::context> ctx_ = std::make_unique<ssl::context>(ssl::context::tls_client);
  std::unique_ptr<Stream> stream_;
  // Lives as long as the connection because a read may take in more than it parses. Bytes that
  // arrive together with a header wait here for the next read.
  beast::flat_buffer buffer_;
};

// Reports a failed connect without stopping the test, since ASSERT macros need a void function.
// Tests that expect the handshake to fail build a TestClient directly.
TestClient connectedClient(const HttpsTestServer& server, const ClientOptions& opts = {}) {
  TestClient client(server.port(), server.certs().caPem, opts);
  beast::error_code ec = client.connect();
  EXPECT_FALSE(ec) << ec.message();
  return client;
}

ScriptedResponse status(int code) {
  ScriptedResponse r;
  r.status = code;
  return r;
}

// GET, HEAD, POST and a missing path share one connection, so a framing mistake in one answer
// would show up in the next.
TEST(HttpsTestServer, ServesFilesOnOneKeptAliveConnection) {
  HttpsTestServer server;
  server.serveFile("/files/a.bin", "hello");
  TestClient client(server.port(), server.certs().caPem);
  ASSERT_FALSE(client.connect());
  EXPECT_EQ(server.baseURL(), "https://127.0.0.1:" + std::to_string(server.port()));

  Reply get = client.request(http::verb::get, "/files/a.bin?v=1");
  ASSERT_FALSE(get.ec) << get.ec.message();
  EXPECT_EQ(get.res.result_int(), 200u);
  EXPECT_EQ(get.res.body(), "hello");
  // A HEAD that leaked its body would garble every answer after it.
  Reply head = client.request(http::verb::head, "/files/a.bin");
  ASSERT_FALSE(head.ec) << head.ec.message();
  EXPECT_EQ(head.res.result_int(), 200u);
  EXPECT_EQ(head.res[http::field::content_length], "5");
  Reply post = client.request(http::verb::post, "/files/a.bin", {}, "x");
  EXPECT_EQ(post.res.result_int(), 405u);
  Reply missing = client.request(http::verb::get, "/files/b.bin");
  ASSERT_FALSE(missing.ec) << missing.ec.message();
  EXPECT_EQ(missing.res.result_int(), 404u);

  // Three hits are the GET, the HEAD and the refused POST. The count ignores the query string,
  // while the recorded target keeps it.
  EXPECT_EQ(server.requestCount("/files/a.bin"), 3u);
  EXPECT_EQ(server.requestCount("/files/b.bin"), 1u);
  EXPECT_EQ(server.connectionCount(), 1u);
  ASSERT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.requests()[0].target, "/files/a.bin?v=1");
  server.clearRequests();
  EXPECT_EQ(server.requestCount("/files/a.bin"), 0u);
}

TEST(HttpsTestServer, PlaysScriptInOrderAndRepeatsTheLast) {
  HttpsTestServer server;
  ScriptedResponse busy = status(503);
  busy.headers = {{"Retry-After", "1"}};
  ScriptedResponse ok;
  ok.body = "ok";
  ok.closeAfter = true;
  // The first request to the path gets busy, the second gets ok, and later ones get ok again,
  // across connections too.
  server.script("/status", {busy, ok});

  TestClient first = connectedClient(server);
  Reply r1 = first.request(http::verb::get, "/status");
  ASSERT_FALSE(r1.ec) << r1.ec.message();
  EXPECT_EQ(r1.res.result_int(), 503u);
  EXPECT_EQ(r1.res["Retry-After"], "1");
  Reply r2 = first.request(http::verb::get, "/status?again");
  ASSERT_FALSE(r2.ec) << r2.ec.message();
  EXPECT_EQ(r2.res.result_int(), 200u);
  EXPECT_EQ(r2.res.body(), "ok");
  EXPECT_FALSE(r2.res.keep_alive());
  // The failure may come from the send or from the read, so only the presence of an error is
  // checked.
  EXPECT_TRUE(first.request(http::verb::get, "/status").ec) << "closeAfter left it open";

  TestClient second = connectedClient(server);
  Reply r3 = second.request(http::verb::get, "/status");
  ASSERT_FALSE(r3.ec) << r3.ec.message();
  EXPECT_EQ(r3.res.result_int(), 200u);
  EXPECT_EQ(r3.res.body(), "ok");

  std::vector<size_t> connections;
  for (const RecordedRequest& r : server.requests()) connections.push_back(r.connection);
  // Connection numbers start at 1. The request made after closeAfter leaves no record, so the list
  // is 1, 1, 2 and not 1, 1, 1, 2.
  EXPECT_THAT(connections, testing::ElementsAre(1, 1, 2));
  EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(HttpsTestServer, RecordsRequestsAsSentAndAsksTheHandler) {
  HttpsTestServerOptions opts;
  opts.alpn = "http/1.1";
  HttpsTestServer server(opts);
  server.setHandler([](const RecordedRequest& req) {
    // An exception from the handler becomes a 500 whose body is the exception's text, and the
    // request is still recorded.
    if (req.target == "/boom") throw std::runtime_error("boom");
    ScriptedResponse r = status(201);
    r.headers = {{"Location", "/uploads/7"}};
    r.body = req.method + " " + req.body;
    return r;
  });
  // The client prefers h2 but the server accepts only http/1.1, so agreement on the latter shows
  // real negotiation. Using a name as host makes the client send SNI, which the server should
  // record.
  TestClient client = connectedClient(server, {.host = "localhost", .alpn = {"h2", "http/1.1"}});

  Reply r = client.request(
      http::verb::post, "/upload?id=7",
      {{"X-Trace-Id", "abc"}, {"x-trace-id", "def"}, {"Accept-Encoding", "gzip"}}, "payload");
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.res.result_int(), 201u);
  EXPECT_EQ(r.res[http::field::location], "/uploads/7");
  EXPECT_EQ(r.res.body(), "POST payload");
  Reply boom = client.request(http::verb::get, "/boom");
  EXPECT_EQ(boom.res.result_int(), 500u);
  EXPECT_EQ(boom.res.body(), "boom");

  std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  const RecordedRequest& rec = seen[0];
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.target, "/upload?id=7");
  EXPECT_EQ(rec.body, "payload");
  // Order, spelling and duplicates must survive exactly. Host comes first because send() sets it
  // first, and Content-Length last because it is added after the caller's fields; "payload" has 7
  // bytes.
  EXPECT_EQ(rec.headers, (Fields{{"Host", "127.0.0.1"},
                                 {"X-Trace-Id", "abc"},
                                 {"x-trace-id", "def"},
                                 {"Accept-Encoding", "gzip"},
                                 {"Content-Length", "7"}}));
  // Lookup ignores case and returns the first match, so "abc" wins over "def". A missing header
  // reads as empty, which is why hasHeader() is needed to tell absent from blank.
  EXPECT_EQ(rec.header("X-TRACE-ID"), "abc");
  EXPECT_TRUE(rec.hasHeader("content-length"));
  EXPECT_FALSE(rec.hasHeader("X-Missing"));
  EXPECT_EQ(rec.header("X-Missing"), "");
  EXPECT_EQ(rec.serverName, "localhost");
  EXPECT_EQ(rec.alpn, "http/1.1");
}

TEST(HttpsTestServer, BrokenAnswersFailTheClientsRead) {
  struct Case {
    const char* name;
    ScriptedResponse resp;
    const char* announced;  // Content-Length; nullptr: no header arrives
    std::string received;
    beast::error_code error;
  };
  ScriptedResponse truncated;
  truncated.body = std::string(100, 'x');
  truncated.truncateAfter = 10;
  ScriptedResponse truncatedAbruptly = truncated;
  // Without a TLS close_notify the client sees stream_truncated. With one, the stream ends cleanly
  // and the HTTP parser is what complains, with partial_message.
  truncatedAbruptly.abruptClose = true;
  ScriptedResponse overstated;
  overstated.body = "abc";
  overstated.contentLength = 1000;
  // Without the close the client would wait for the remaining 997 bytes until its deadline and
  // report a timeout instead.
  overstated.closeAfter = true;
  ScriptedResponse reset;
  reset.resetConnection = true;
  const Case cases[] = {
      {"truncated", truncated, "100", std::string(10, 'x'), http::error::partial_message},
      {"truncatedAbruptly", truncatedAbruptly, "100", std::string(10, 'x'),
       ssl::error::stream_truncated},
      {"overstatedLength", overstated, "1000", "abc", http::error::partial_message},
      {"reset", reset, nullptr, "", net::error::connection_reset},
  };

  HttpsTestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripting the path again replaces the previous case's response. A new client is needed per
    // case because the answer leaves the old connection unusable.
    server.script("/broken", {c.resp});
    TestClient client = connectedClient(server);
    ASSERT_FALSE(client.send(http::verb::get, "/broken"));
    Parser p;
    beast::error_code ec = client.readHeader(p);
    if (!c.announced) {
      EXPECT_EQ(ec, c.error) << ec.message();
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(p.get()[http::field::content_length], c.announced);
    ec = client.readRest(p);
    EXPECT_EQ(ec, c.error) << ec.message();
    // The parser keeps the body bytes that came before the error, so the test can tell exactly
    // where the server stopped.
    EXPECT_EQ(p.get().body(), c.received);
  }
}

TEST(HttpsTestServer, LeafVerifiesOnlyWhereItShould) {
  using std::chrono::hours;
  struct Case {
    const char* name;
    TestCertificateOptions certs;
    ClientOptions client;
    bool trustOtherCa;
    long verifyResult;
  };
  const Case cases[] = {
      {"ip over TLS 1.3", {}, {.tlsVersion = TLS1_3_VERSION}, false, X509_V_OK},
      {"dns over TLS 1.2",
       {},
       {.host = "localhost", .tlsVersion = TLS1_2_VERSION},
       false,
       X509_V_OK},
      {"chosen names",
       {.dnsNames = {"files.test"}, .ips = {"127.0.0.2"}},
       {.host = "files.test"},
       false,
       X509_V_OK},
      {"name not in leaf", {}, {.host = "other.test"}, false, X509_V_ERR_HOSTNAME_MISMATCH},
      {"ip not in leaf", {.ips = {"127.0.0.2"}}, {}, false, X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"unknown CA", {}, {}, true, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"expired leaf",
       {.leafNotBefore = -hours(48), .leafNotAfter = -hours(24)},
       {},
       false,
       X509_V_ERR_CERT_HAS_EXPIRED},
      {"self-signed leaf",
       {.selfSignedLeaf = true},
       {},
       false,
       X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsTestServerOptions opts;
    opts.certs = makeTestCertificates(c.certs);
    HttpsTestServer server(opts);
    // A second call to makeTestCertificates() yields a different CA, so the client trusts an
    // issuer that did not sign the server's leaf.
    std::string ca = c.trustOtherCa ? makeTestCertificates().caPem : server.certs().caPem;
    TestClient client(server.port(), ca, c.client);
    beast::error_code ec = client.connect();
    EXPECT_EQ(client.verifyResult(), c.verifyResult) << ec.message();
    if (c.verifyResult != X509_V_OK) {
      EXPECT_TRUE(ec);
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    if (c.client.tlsVersion) {
      EXPECT_EQ(client.tlsVersion(), c.client.tlsVersion);
    }
    // Nothing is served here, so a 404 is the expected answer; it proves that application data
    // flows after the handshake.
    EXPECT_EQ(client.request(http::verb::get, "/").res.result_int(), 404u);
  }
}

TEST(HttpsTestServer, DelaysHeadersAndBodyPieces) {
  struct Case {
    const char* name;
    ScriptedResponse resp;
    std::chrono::milliseconds atLeast;
  };
  ScriptedResponse lateHead;
  lateHead.body = "late";
  lateHead.delayBeforeHeaders = 300ms;
  ScriptedResponse slowBody;
  slowBody.body = "0123456789";
  slowBody.bodyPieceSize = 3;
  slowBody.delayBetweenBodyBytes = 100ms;  // pieces 3+3+3+1: three pauses
  const Case cases[] = {{"before headers", lateHead, 300ms}, {"between pieces", slowBody, 300ms}};

  HttpsTestServer server;
  TestClient client = connectedClient(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/slow", {c.resp});
    auto start = std::chrono::steady_clock::now();
    Reply r = client.request(http::verb::get, "/slow");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(r.res.body(), c.resp.body);
    // Only a lower bound is checked, because a busy machine may take longer but must never be
    // faster than the delays.
    EXPECT_GE(took, c.atLeast);
  }
}

TEST(HttpsTestServer, DestructionCutsDelaysInFlightShort) {
  ScriptedResponse lateHead;
  lateHead.delayBeforeHeaders = 60s;
  ScriptedResponse slowBody;
  slowBody.body = "ab";
  slowBody.delayBetweenBodyBytes = 60s;
  for (const ScriptedResponse& resp : {lateHead, slowBody}) {
    auto server = std::make_unique<HttpsTestServer>();
    server->script("/slow", {resp});
    TestClient client = connectedClient(*server);
    ASSERT_FALSE(client.send(http::verb::get, "/slow"));
    beast::error_code readError;
    // The read blocks, so it runs on its own thread while this one destroys the server. The
    // client's 10s deadline also bounds the later join.
    std::thread reader([&] {
      Parser p;
      readError = client.readRest(p);
    });
    // Waits up to 1000 x 10ms = 10s for the request to be recorded, so that destruction meets a
    // request being answered and not an idle connection.
    for (int i = 0; i < 1000 && server->requestCount("/slow") == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    auto start = std::chrono::steady_clock::now();
    server.reset();
    auto took = std::chrono::steady_clock::now() - start;
    // Must come before readError is looked at, since the reader thread writes it without a lock,
    // and before the client it uses goes out of scope.
    reader.join();
    EXPECT_LT(took, 30s) << "the destructor sat out the delay";
    EXPECT_TRUE(readError);
  }
}

TEST(HttpsTestServer, HoldsManyConnectionsAtOnce) {
  constexpr size_t kClients = 16;
  // Declared before the server, as are cv and arrived, so they outlive it: the handler holds
  // references to them and runs on the server's side.
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  HttpsTestServer server;
  // Each answer waits until every client's request is in: only a server that
  // holds them all at once answers 200.
  server.setHandler([&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The 16th arrival makes the condition true and wakes the rest. If one client never gets
    // through, the others time out after 10s and answer 504.
    bool all = cv.wait_for(lock, 10s, [&] { return arrived >= kClients; });
    return status(all ? 200 : 504);
  });
  // Sized up front so that each thread writes only its own element and needs no lock. A client
  // that fails to connect leaves its 0, which fails the final check.
  std::vector<unsigned> statuses(kClients);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      TestClient client(server.port(), server.certs().caPem);
      if (client.connect()) return;
      statuses[i] = client.request(http::verb::get, "/held").res.result_int();
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_THAT(statuses, testing::Each(200u));
  EXPECT_EQ(server.connectionCount(), kClients);
}

// Three bad clients come first, then a normal request proves that the server still works.
TEST(HttpsTestServer, OutlivesMisbehavingClients) {
  HttpsTestServer server;
  ScriptedResponse slow;
  slow.body = std::string(64 * 1024, 's');
  slow.bodyPieceSize = 1024;
  // 64 KiB in 1 KiB pieces makes 64 pieces with 63 pauses, at least 315ms in all, so the client
  // can leave while most of the body is unsent.
  slow.delayBetweenBodyBytes = 5ms;
  server.script("/slow", {slow});
  server.serveFile("/ok", "fine");

  {  // plain HTTP to the TLS port
    net::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect({net::ip::make_address("127.0.0.1"), server.port()}, ec);
    ASSERT_FALSE(ec) << ec.message();
    net::write(socket, net::buffer(std::string("GET / HTTP/1.1\r\n\r\n")), ec);
  }
  {  // garbage inside TLS
    TestClient client = connectedClient(server);
    ASSERT_FALSE(client.sendRaw(std::string("\x01\x02 not http\r\n\r\n")));
    Parser p;
    // Expects no parsable HTTP header at all; even an error response such as a 400 would fail this
    // check.
    EXPECT_TRUE(client.readHeader(p));
  }
  {  // gone in the middle of a body
    TestClient client = connectedClient(server);
    ASSERT_FALSE(client.send(http::verb::get, "/slow"));
    Parser p;
    ASSERT_FALSE(client.readHeader(p));
    client.closeTcp();
  }
  std::this_thread::sleep_for(100ms);  // lets the slow body run into the closed connection

  TestClient client = connectedClient(server);
  Reply r = client.request(http::verb::get, "/ok");
  ASSERT_FALSE(r.ec) << r.ec.message();
  EXPECT_EQ(r.res.body(), "fine");
  // The TCP count includes the plain HTTP attempt, giving 4. The other count leaves it out because
  // its handshake never completed, giving 3.
  EXPECT_EQ(server.tcpConnectionCount(), 4u);
  EXPECT_EQ(server.connectionCount(), 3u);
}

}  // namespace
}  // namespace testsupport
