/*
 * Exercises the blocking HTTPS client against scripted TLS servers on loopback, from the bytes of
 * a request to the reuse of pooled connections. Most tests use a fixture that owns one server and
 * builds clients trusting its CA; they script a path, fetch it or open it as a stream, and then
 * compare the result with what the server recorded. The server's counts of connections and
 * requests show what a response cannot: whether a connection was reused, or whether a refused
 * request ever reached the network. Timing tests set the limit under test far below the server's
 * delay and the remaining limits well above it, so that only one thing can end the call.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "net/https_client.h"
#include "net/io_pool.h"
#include "support/https_test_server.h"
#include "support/trusting_client.h"

// Scripted responses name only the fields that matter to a case.

namespace {

using namespace std::chrono_literals;
using net::ClientOptions;
using net::HttpsClient;
using net::Request;
using testsupport::HttpsTestServer;
using testsupport::ScriptedResponse;

// Each test gets a fresh server, so recorded requests and connection counts start at zero. Clients
// are built per test from baseOptions, with a tweak for the few options a case needs to change.
class HttpsClientTest : public ::testing::Test {
 protected:
  // Trusts the server's CA; waits short enough for tests that time out.
  ClientOptions baseOptions() {
    ClientOptions o = testsupport::trustingTestCa(server.certs().caPem);
    o.connectTimeout = 2s;
    o.headerTimeout = 2s;
    o.readTimeout = 2s;
    return o;
  }

  // The tweak runs after the defaults are set, so it can override them. The error text in the
  // expectation is evaluated only when creation failed.
  std::shared_ptr<HttpsClient> client(const std::function<void(ClientOptions&)>& tweak = {}) {
    ClientOptions o = baseOptions();
    if (tweak) tweak(o);
    auto c = HttpsClient::create(std::move(o));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // The path is appended to the server's base URL as it stands, so a test can pass a query or
  // characters that need escaping.
  base::Result<net::Response> get(HttpsClient& c, const std::string& path) {
    return c.fetch(base::Context::background(), Request{.url = server.baseURL() + path});
  }

  HttpsTestServer server;
};

// Reads the body to its end with readBlock, at most max bytes a call.
base::Result<std::string> readBlocks(net::ResponseStream& s, size_t max,
                                     std::optional<std::chrono::nanoseconds> idle = {},
                                     const base::Context& ctx = base::Context::background()) {
  // An empty block marks the end of the body, so an empty body returns at the first call. Without
  // an idle value the shorter overload is called, which leaves the stream to the client's
  // readTimeout. An error drops what was gathered so far, so a broken body cannot pass for a short
  // one.
  std::string body;
  for (;;) {
    auto piece = idle ? s.readBlock(ctx, max, *idle) : s.readBlock(ctx, max);
    if (!piece) return piece.error();
    if (piece->empty()) return body;
    EXPECT_LE(piece->size(), max);
    body.append(piece->data(), piece->size());
  }
}

// Bytes that differ from one position to the next, so a block handed out
// twice or out of order shows.
std::string pattern(size_t n) {
  // The product alone repeats every 256 bytes, so blocks shifted by a multiple of 256 would look
  // alike. The second term adds one every 4099 bytes and breaks that: position 0 gives 0, while
  // position 4352, which is 17 times 256, gives 1.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4099) & 0xff);
  return s;
}

TEST_F(HttpsClientTest, FetchesOverIpLiteralAndSendsOnlyWhatWasAsked) {
  server.serveFile("/a", "hello");
  auto c = client();
  auto r = get(*c, "/a?x=1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("content-length"), "5");

  // The server's record shows the request as it went over the wire, including the query, which
  // serveFile did not need to know.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/a?x=1");
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].serverName, "") << "no SNI for an IP literal";
  // None of these was asked for, so the client must not add them on its own; a GET without a body
  // must not announce a length either.
  for (const char* h : {"Accept-Encoding", "Cookie", "Proxy-Authorization", "Proxy-Connection",
                        "User-Agent", "Content-Length"}) {
    EXPECT_FALSE(reqs[0].hasHeader(h)) << h;
  }
}

// The file is registered under its escaped path, so the fetch succeeds only if the client escapes
// the same way. A space becomes %20, the lone percent sign becomes %25 and the non-ASCII character
// becomes its three UTF-8 bytes. The separators of the query stay as they are, and the fragment is
// not sent.
TEST_F(HttpsClientTest, EscapesWhatARequestLineCannotCarry) {
  server.serveFile("/a%20b%7C%7B%7D/%E6%9B%B4", "ok");
  auto r = get(*client(), "/a b|{}/更?q=x y&p=100%#top");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/a%20b%7C%7B%7D/%E6%9B%B4?q=x%20y&p=100%25");
}

// The caller sets no length; the client derives Content-Length 7 from the seven bytes of the body.
// The caller's own headers go out unchanged.
TEST_F(HttpsClientTest, SendsCallerHeadersAndBody) {
  server.script("/post", {{.status = 201}});
  auto c = client();
  Request req{.method = "POST",
              .url = server.baseURL() + "/post",
              .headers = {{"User-Agent", "dg-test/1"}, {"Accept-Encoding", "identity"}},
              .body = "{\"k\":1}"};
  auto r = c->fetch(base::Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "{\"k\":1}");
  EXPECT_EQ(reqs[0].header("Content-Length"), "7");
  EXPECT_EQ(reqs[0].header("User-Agent"), "dg-test/1");
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "identity");
}

TEST_F(HttpsClientTest, IgnoresProxyEnvironment) {
  server.serveFile("/a", "direct");
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  // The client is created while the variables are set, so this covers reading them at creation as
  // well as at the request. A client that obeyed them would dial port 1 instead of the server.
  auto r = get(*client(), "/a");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  // Checked only after the variables are removed, because a failing ASSERT returns at once and
  // would leave them set for later tests.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "direct");
}

// The rows are a URL without TLS, a header value with a line break, a header name with a space, a
// Content-Length set by the caller and a method with a space. The line break would otherwise start
// a second header, and a caller's length could contradict the body.
TEST_F(HttpsClientTest, RefusesBadRequestsWithoutConnecting) {
  auto c = client();
  std::string base = server.baseURL();
  std::vector<Request> bad = {
      {.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/"},
      {.url = base + "/", .headers = {{"X-A", "1\r\nX-Injected: 2"}}},
      {.url = base + "/", .headers = {{"Bad Name", "1"}}},
      {.url = base + "/", .headers = {{"Content-Length", "3"}}},
      {.method = "GE T", .url = base + "/"},
  };
  for (const Request& req : bad) {
    EXPECT_FALSE(c->fetch(base::Context::background(), req)) << req.url;
  }
  // Counts TCP connections rather than requests, so even a dial that is given up before the
  // handshake would show.
  EXPECT_EQ(server.tcpConnectionCount(), 0u);
}

TEST_F(HttpsClientTest, ReturnsRedirectsUnfollowed) {
  server.script("/old", {{.status = 302, .headers = {{"Location", "/new"}}}});
  server.serveFile("/new", "moved");
  auto r = get(*client(), "/old");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), "/new");
  // The new location is served and would answer, so a count of zero shows that the client did not
  // follow the redirect.
  EXPECT_EQ(server.requestCount("/new"), 0u);
}

TEST_F(HttpsClientTest, ReturnsContentCodedBodiesUndecoded) {
  // The length is passed explicitly because the data contains zero bytes, at which a plain C
  // string would end.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00", 16);
  server.script("/gz", {{.headers = {{"Content-Encoding", "gzip"}}, .body = gz}});
  auto r = get(*client(), "/gz");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->header("Content-Encoding"), "gzip");
  EXPECT_EQ(r->body, gz);
}

// The script writes the chunk framing by hand: sizes 5 and 6, then the closing zero chunk. Only
// the 11 bytes between the size lines may reach the caller.
TEST_F(HttpsClientTest, UndoesChunkedFraming) {
  server.script("/chunked", {{.headers = {{"Transfer-Encoding", "chunked"}},
                              .body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}});
  auto r = get(*client(), "/chunked");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "hello world");
}

// Certificates and names: the leaf names "localhost" and 127.0.0.1 unless a
// case says otherwise.
TEST(HttpsClientTls, VerifiesCertificateAndName) {
  // With kBundle the foreign CA comes first, so the client has to load more than the first
  // certificate of a PEM text.
  enum Trust { kOwnCa, kOtherCa, kBundle /* own CA second in one PEM */ };
  struct Case {
    const char* name;
    std::vector<std::string> leafDns, leafIps;
    Trust trust;
    std::string host;  // URL host; a DNS name goes through connectTo
    bool ok;
    std::string sni;
    std::string serverName = "";  // fixed TLS name instead of the URL host
  };
  // The fixed name replaces the URL host both in the certificate check and in SNI. That is why a
  // leaf for realm.test is accepted over an IP URL and why a leaf that does name localhost is
  // refused once realm.test is demanded.
  const std::vector<Case> cases = {
      {"trusted CA, DNS name",
       {"localhost"},
       {"127.0.0.1"},
       kOwnCa,
       "localhost",
       true,
       "localhost"},
      {"trusted CA, IP literal", {"localhost"}, {"127.0.0.1"}, kOwnCa, "127.0.0.1", true, ""},
      {"CA inside a bundle", {"localhost"}, {"127.0.0.1"}, kBundle, "localhost", true, "localhost"},
      {"unknown CA", {"localhost"}, {"127.0.0.1"}, kOtherCa, "localhost", false, ""},
      {"wrong host name", {"localhost"}, {"127.0.0.1"}, kOwnCa, "cdn.example.test", false, ""},
      {"IP not in certificate", {"localhost"}, {}, kOwnCa, "127.0.0.1", false, ""},
      {"fixed name over an IP URL",
       {"realm.test"},
       {},
       kOwnCa,
       "127.0.0.1",
       true,
       "realm.test",
       "realm.test"},
      {"fixed name not in certificate",
       {"localhost"},
       {"127.0.0.1"},
       kOwnCa,
       "localhost",
       false,
       "",
       "realm.test"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpsTestServer server({.certs = testsupport::makeTestCertificates(tc.leafDns, tc.leafIps)});
    server.serveFile("/a", "ok");
    ClientOptions o;
    o.tls.systemRoots = false;
    std::string other = testsupport::makeTestCertificates().caPem;
    std::string own = server.certs().caPem;
    o.tls.extraRootsPem = {tc.trust == kOwnCa ? own : tc.trust == kOtherCa ? other : other + own};
    o.tls.serverName = tc.serverName;
    // Lets a DNS name in the URL reach the loopback server without a lookup: the key is host and
    // port as the URL gives them, with 443 as the default. The IP rows use the base URL, which
    // already carries the real port.
    o.connectTo[tc.host + ":443"] = server.port();
    std::string url =
        tc.host == "127.0.0.1" ? server.baseURL() + "/a" : "https://" + tc.host + "/a";
    auto c = HttpsClient::create(o);
    ASSERT_TRUE(c) << c.error().message();
    auto r = (*c)->fetch(base::Context::background(), Request{.url = url});
    if (!tc.ok) {
      ASSERT_FALSE(r);
      // The error type tells a refused certificate from any other failure, and the empty request
      // list shows that nothing was sent to a server that did not verify.
      EXPECT_NE(base::as<net::TlsVerifyError>(r.error()), nullptr) << r.error().message();
      EXPECT_EQ(server.requests().size(), 0u);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].serverName, tc.sni);
  }
}

// Each limit has its own error, so a caller can tell which one ran out. The dribbled body needs
// more than half a second for its 20 bytes, yet each gap is only 30ms; readTimeout therefore never
// fires and the 200ms total does. The last row shows that the total also covers the wait for the
// header.
TEST_F(HttpsClientTest, TimeoutsAreToldApart) {
  std::string body(20, 'x');
  server.script("/slow-head", {{.body = "x", .delayBeforeHeaders = 2s}});
  server.script("/slow-body", {{.body = body, .delayBetweenBodyBytes = 2s}});
  server.script("/dribble", {{.body = body, .delayBetweenBodyBytes = 30ms}});
  struct Case {
    const char* path;
    std::function<void(ClientOptions&)> tweak;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"/slow-head", [](ClientOptions& o) { o.headerTimeout = 100ms; }, net::ErrHeaderTimeout},
      {"/slow-body", [](ClientOptions& o) { o.readTimeout = 100ms; }, net::ErrReadTimeout},
      {"/dribble", [](ClientOptions& o) { o.totalTimeout = 200ms; }, net::ErrTotalTimeout},
      {"/slow-head", [](ClientOptions& o) { o.totalTimeout = 100ms; }, net::ErrTotalTimeout},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    // The client is a temporary that lives until the end of this statement, which is long enough
    // because fetch returns the whole body.
    auto r = get(*client(tc.tweak), tc.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), tc.want)) << r.error().message();
  }
}

TEST_F(HttpsClientTest, ConnectTimeoutCoversTheHandshake) {
  // Listens but never speaks TLS: the TCP connect succeeds, the handshake stalls.
  boost::asio::io_context io;
  // Nothing calls accept: the system completes TCP connections for a listening socket by itself,
  // so the client gets as far as sending its first handshake message.
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto c = client([](ClientOptions& o) { o.connectTimeout = 100ms; });
  std::string url = "https://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/";
  auto r = c->fetch(base::Context::background(), Request{.url = url});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), net::ErrConnectTimeout)) << r.error().message();
}

// Going over the limit is not an error. The client stops one byte past it, so a body of 101 bytes
// and one of 5000 both come back as 101, and a caller detects the excess by comparing the size
// with the limit. A body of exactly 100 stays distinguishable.
TEST_F(HttpsClientTest, BodyLimitReadsOneByteMore) {
  server.serveFile("/100", std::string(100, 'a'));
  server.serveFile("/101", std::string(101, 'b'));
  server.serveFile("/big", std::string(5000, 'c'));
  auto c = client([](ClientOptions& o) { o.bodyLimit = 100; });
  auto exact = get(*c, "/100");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 100u);
  for (const char* path : {"/101", "/big"}) {
    auto over = get(*c, path);
    ASSERT_TRUE(over) << over.error().message();
    EXPECT_EQ(over->body.size(), 101u) << path;
  }
  // A limit on the request takes the place of the client's limit of 100, here to let all 5000
  // bytes through.
  auto perRequest = c->fetch(base::Context::background(),
                             Request{.url = server.baseURL() + "/big", .bodyLimit = size_t{10000}});
  ASSERT_TRUE(perRequest) << perRequest.error().message();
  EXPECT_EQ(perRequest->body.size(), 5000u);
}

// Covers a body cut after 20 of 50 bytes with two kinds of close, a declared length of 80 with
// only 50 bytes sent, and a reset. Each path is tried through fetch and again through a stream,
// since both must report an error instead of handing over the bytes that did arrive as if they
// were complete.
TEST_F(HttpsClientTest, BrokenBodiesAreErrorsNotShortSuccesses) {
  std::string body(50, 'z');
  server.script("/truncated", {{.body = body, .truncateAfter = 20}});
  server.script("/truncated-abrupt", {{.body = body, .truncateAfter = 20, .abruptClose = true}});
  server.script("/long-length", {{.body = body, .contentLength = 80, .closeAfter = true}});
  server.script("/reset", {{.resetConnection = true}});
  auto c = client();
  for (const char* path : {"/truncated", "/truncated-abrupt", "/long-length", "/reset"}) {
    SCOPED_TRACE(path);
    auto r = get(*c, path);
    ASSERT_FALSE(r) << "body of " << r->body.size() << " bytes";
    EXPECT_NE(base::as<net::IoError>(r.error()), nullptr) << r.error().message();
    auto s = c->open(base::Context::background(), Request{.url = server.baseURL() + path});
    if (!s) continue;  // the reset comes before the head
    auto blocks = readBlocks(**s, 1 << 20);
    ASSERT_FALSE(blocks) << "blocks of " << blocks->size() << " bytes";
    EXPECT_NE(base::as<net::IoError>(blocks.error()), nullptr) << blocks.error().message();
  }
}

// Mixes fetches, a HEAD request and a stream on one client and expects a single connection
// throughout. One unread byte left by any of them would spoil the next response on that
// connection.
TEST_F(HttpsClientTest, KeepAliveReusesOneConnection) {
  server.serveFile("/a", "aaaa");
  server.script("/head", {{.body = "ignored"}});
  auto c = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(*c, "/a"));
  // The answer to HEAD may declare a length but carries no body. A client that waited for those
  // bytes would run into its read timeout here.
  auto head = c->fetch(base::Context::background(),
                       Request{.method = "HEAD", .url = server.baseURL() + "/head"});
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->body, "");
  // A stream read exactly to its declared length hands the connection back.
  auto s = c->open(base::Context::background(), Request{.url = server.baseURL() + "/a"});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ((*s)->contentLength(), 4u);
  char buf[4];
  size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop counts up to the declared 4 and
  // stops there, without the further call that would report the end.
  while (got < 4) {
    auto n = (*s)->read(std::span<char>(buf + got, 4 - got));
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  ASSERT_TRUE(get(*c, "/a"));
  EXPECT_EQ(server.connectionCount(), 1u);
  // The numbers recorded with each request confirm that all of them travelled on the first
  // connection.
  for (const auto& req : server.requests()) EXPECT_EQ(req.connection, 1u);
}

TEST_F(HttpsClientTest, BlockReadsGiveTheWholeBodyAndKeepTheConnection) {
  // Two and a half blocks and three bytes more, so the body does not end on a block boundary and
  // the last block is a partial one.
  const std::string big = pattern(5 * net::kBodyBlockSize / 2 + 3);
  server.serveFile("/big", big);
  // The same bytes are cut into 15 chunks of 100000, each led by its size in hex, 186a0. Chunk
  // borders thus fall at places unrelated to the sizes in which blocks are read.
  const std::string small = pattern(1500000);
  std::string framed;
  for (size_t at = 0; at < small.size(); at += 100000)
    framed += fmt::format("{:x}\r\n{}\r\n", std::min<size_t>(100000, small.size() - at),
                          small.substr(at, 100000));
  framed += "0\r\n\r\n";
  server.script("/chunked", {{.headers = {{"Transfer-Encoding", "chunked"}}, .body = framed}});
  server.serveFile("/empty", "");
  struct Case {
    const char* path;
    size_t max;
    const std::string& want;
  };
  const std::string none;
  const Case cases[] = {
      {"/big", 1 << 20, big},       {"/big", 3000, big},   {"/big", 16 << 20, big},
      {"/chunked", 1 << 20, small}, {"/empty", 100, none},
  };
  auto c = client();
  // Returns null after a recorded failure, which is why the callers assert on the stream before
  // they use it.
  auto open = [&](const char* path) {
    auto s = c->open(base::Context::background(), Request{.url = server.baseURL() + path});
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} by {}", tc.path, tc.max));
    auto s = open(tc.path);
    ASSERT_TRUE(s);
    auto body = readBlocks(*s, tc.max);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(body->size(), tc.want.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two large binary bodies; the
    // size check before it gives the first hint.
    EXPECT_TRUE(*body == tc.want);
    auto after = s->readBlock(base::Context::background(), 10);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->empty()) << "the end stays the end";
  }
  {
    // Blocks first, then plain reads out of them and on to the end.
    auto s = open("/big");
    ASSERT_TRUE(s);
    // Takes only 10 bytes, so whatever the stream has already fetched beyond them must come out of
    // the plain reads that follow, in order and without a gap.
    auto first = s->readBlock(base::Context::background(), 10);
    ASSERT_TRUE(first);
    std::string body(first->data(), first->size());
    std::vector<char> buf(200000);
    for (;;) {
      auto n = s->read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
    EXPECT_TRUE(body == big);
  }
  {
    // Stopped at the declared length, before the call that finds the end.
    auto s = open("/big");
    ASSERT_TRUE(s);
    size_t got = 0;
    while (got < big.size()) {
      // Asking for no more than what is left makes the sum land exactly on the declared length, so
      // the loop ends without ever seeing the empty block.
      auto piece = s->readBlock(base::Context::background(), big.size() - got);
      ASSERT_TRUE(piece && !piece->empty());
      got += piece->size();
    }
  }
  ASSERT_TRUE(get(*c, "/empty"));
  // All streams above, the one stopped at its declared length included, must have given their
  // connection back for the count to stay at one.
  EXPECT_EQ(server.connectionCount(), 1u);
  for (const auto& req : server.requests()) EXPECT_EQ(req.connection, 1u);
}

// The idle limit applies to the gap between bytes, not to the time a block takes. Twelve bytes
// sent 60ms apart take over 600ms, yet a limit of 300ms lets them through as one block. The same
// body fails when 300ms is the total limit, and a readTimeout of zero means no limit at all.
TEST_F(HttpsClientTest, BlockReadsTimeOutOnlyWhenNoByteComes) {
  server.script("/dribble", {{.body = "twelve bytes", .delayBetweenBodyBytes = 60ms}});
  server.script("/stall", {{.body = "abc", .delayBetweenBodyBytes = 3s}});
  struct Case {
    const char* name;
    const char* path;
    std::function<void(ClientOptions&)> tweak;
    std::optional<std::chrono::nanoseconds> idle;
    base::Error want;  // none: the whole body in one block
  };
  const std::vector<Case> cases = {
      {"gaps under the idle limit", "/dribble", {}, 300ms, {}},
      {"no idle limit", "/dribble", [](ClientOptions& o) { o.readTimeout = 0ms; }, {}, {}},
      {"a stall", "/stall", {}, 100ms, net::ErrReadTimeout},
      {"a stall, readTimeout",
       "/stall",
       [](ClientOptions& o) { o.readTimeout = 100ms; },
       {},
       net::ErrReadTimeout},
      {"the total deadline", "/dribble", [](ClientOptions& o) { o.totalTimeout = 300ms; }, 10s,
       net::ErrTotalTimeout},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = client(tc.tweak);
    auto s = c->open(base::Context::background(), Request{.url = server.baseURL() + tc.path});
    ASSERT_TRUE(s) << s.error().message();
    // An idle value given with the call stands in for readTimeout; without one the client's option
    // applies.
    auto first = tc.idle ? (*s)->readBlock(base::Context::background(), 100, *tc.idle)
                         : (*s)->readBlock(base::Context::background(), 100);
    if (!tc.want) {
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(std::string(first->data(), first->size()), "twelve bytes");
      continue;
    }
    // The stalled server sends a byte before it goes quiet, but the block still fails: the bytes
    // collected so far are not returned in place of the error.
    ASSERT_FALSE(first);
    EXPECT_TRUE(base::is(first.error(), tc.want)) << first.error().message();
    auto again = (*s)->readBlock(base::Context::background(), 100);
    ASSERT_FALSE(again) << "a failed stream stays failed";
    EXPECT_TRUE(base::is(again.error(), tc.want));
    char buf[8];
    // The plain read reports the same first error, so both ways of reading share one failed state.
    auto plain = (*s)->read(buf);
    ASSERT_FALSE(plain);
    EXPECT_TRUE(base::is(plain.error(), tc.want));
  }
}

// Covers two ways to leave a block read that is stuck: cancelling the context of that one call,
// and dropping the stream. Neither may wait for the server's stall of 5s, and neither connection
// may be used again.
TEST_F(HttpsClientTest, BlockReadsEndWithTheirContextAndCloseWhenDropped) {
  // Two full blocks at once, then the rest only after a long stall.
  const size_t piece = 2 * net::kBodyBlockSize;
  const std::string body = pattern(piece + 5);
  server.script("/stall-after-block",
                {{.body = body, .delayBetweenBodyBytes = 5s, .bodyPieceSize = piece}});
  // Reads up to the stall.
  auto readPiece = [&](net::ResponseStream& s) {
    std::string got;
    while (got.size() < piece) {
      // Never asks for more than the rest of the first piece, because a larger request would wait
      // for bytes that come only after the stall.
      auto block = s.readBlock(base::Context::background(), piece - got.size());
      EXPECT_TRUE(block && !block->empty());
      if (!block || block->empty()) break;
      got.append(block->data(), block->size());
    }
    return got;
  };
  server.serveFile("/a", "a");
  // The read limit is longer than the stall, so in the first case only the cancellation can end
  // the read early.
  auto c = client([](ClientOptions& o) { o.readTimeout = 10s; });
  const base::Error cause = base::newError("user closed the window");
  {
    auto s = c->open(base::Context::background(),
                     Request{.url = server.baseURL() + "/stall-after-block"});
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(readPiece(**s).size(), piece);
    base::Context ctx = base::Context::background().withCancel();
    auto start = std::chrono::steady_clock::now();
    // Declared after the context and the stream, so the thread is joined before either of them
    // goes away.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(50ms);
      ctx.cancel(cause);
    });
    auto second = (*s)->readBlock(ctx, piece);
    ASSERT_FALSE(second);
    EXPECT_TRUE(base::is(second.error(), cause)) << second.error().message();
    // The bound sits below the stall of 5s, which shows that the read was interrupted and did not
    // just outlast it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  {
    // Dropped while the next block is still being read: the stream goes at
    // once and its connection with it.
    auto s = c->open(base::Context::background(),
                     Request{.url = server.baseURL() + "/stall-after-block"});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(readPiece(**s) == body.substr(0, piece));
  }
  // Both streams above left unread bytes behind, so the pool holds no connection and the next
  // fetch has to dial exactly one more.
  size_t before = server.connectionCount();
  ASSERT_TRUE(get(*c, "/a"));
  EXPECT_EQ(server.connectionCount(), before + 1);
}

// The counts build on one another. The close response uses connection 1 and the next fetch dials
// 2. The half-read stream takes 2 from the pool and spoils it, so the fetch after that dials 3. A
// client that keeps no idle connections then dials 4 and 5.
TEST_F(HttpsClientTest, ConnectionsThatCannotBeReusedAreNot) {
  server.script("/close", {{.body = "x", .closeAfter = true}});
  server.serveFile("/a", std::string(1000, 'a'));
  auto c = client();
  ASSERT_TRUE(get(*c, "/close"));
  ASSERT_TRUE(get(*c, "/a"));
  EXPECT_EQ(server.connectionCount(), 2u) << "the server said close";
  {
    // Dropped halfway: the rest of the body is still on the wire.
    auto s = c->open(base::Context::background(), Request{.url = server.baseURL() + "/a"});
    ASSERT_TRUE(s);
    char buf[10];
    ASSERT_TRUE((*s)->read(buf));
  }
  ASSERT_TRUE(get(*c, "/a"));
  EXPECT_EQ(server.connectionCount(), 3u);
  auto noPool = client([](ClientOptions& o) { o.maxIdlePerHost = 0; });
  ASSERT_TRUE(get(*noPool, "/a"));
  ASSERT_TRUE(get(*noPool, "/a"));
  EXPECT_EQ(server.connectionCount(), 5u);
}

TEST(HttpsClientPool, DropsIdleConnectionsTheServerClosed) {
  ClientOptions o;
  // Held by pointer so that the server can be destroyed while the client and its pool live on.
  auto server = std::make_unique<HttpsTestServer>();
  server->serveFile("/a", "a");
  testsupport::trustTestCa(o, server->certs().caPem);
  o.connectTo["localhost:443"] = server->port();
  auto c = HttpsClient::create(o);
  ASSERT_TRUE(c);
  // Leaves one idle connection in the pool, which the next line turns into a dead one.
  ASSERT_TRUE((*c)->fetch(base::Context::background(), Request{.url = "https://localhost/a"}));
  server.reset();
  // The dead pooled connection is not the answer: a fresh dial is tried.
  auto r = (*c)->fetch(base::Context::background(), Request{.url = "https://localhost/a"});
  ASSERT_FALSE(r);
  const auto* io = base::as<net::IoError>(r.error());
  ASSERT_NE(io, nullptr) << r.error().message();
  // An error met on the old connection would name a read or a write. An operation that begins with
  // "connect " shows that the client went on to dial anew, and only that attempt was refused.
  EXPECT_EQ(io->op().rfind("connect ", 0), 0u) << r.error().message();
}

// The error must be the cause passed to cancel, not a general cancellation error. The two paths
// stall at different stages, one before the header and one inside the body.
TEST_F(HttpsClientTest, CancelEndsStalledCallsWithTheCause) {
  server.script("/stall-head", {{.body = "x", .delayBeforeHeaders = 5s}});
  server.script("/stall-body", {{.body = "abc", .delayBetweenBodyBytes = 5s}});
  // Both limits exceed the server's delay of 5s, so a timeout cannot end the call before the
  // cancellation does.
  auto c = client([](ClientOptions& o) {
    o.headerTimeout = 10s;
    o.readTimeout = 10s;
  });
  const base::Error cause = base::newError("user closed the window");
  for (const char* path : {"/stall-head", "/stall-body"}) {
    SCOPED_TRACE(path);
    base::Context ctx = base::Context::background().withCancel();
    auto start = std::chrono::steady_clock::now();
    std::jthread canceller([&] {
      std::this_thread::sleep_for(50ms);
      ctx.cancel(cause);
    });
    auto r = c->fetch(ctx, Request{.url = server.baseURL() + path});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), cause)) << r.error().message();
    // Well short of the server's stall: the call did not wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  }
  // A context cancelled before the call starts has to fail it as well, with the same cause.
  base::Context done = base::Context::background().withCancel();
  done.cancel(cause);
  auto r = c->fetch(done, Request{.url = server.baseURL() + "/stall-head"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), cause));
}

// The context given to open does not bind later reads: a read can bring its own deadline, here
// 50ms against a server that waits 5s between bytes.
TEST_F(HttpsClientTest, StreamReadsTakeTheirOwnContext) {
  server.script("/stall-body", {{.body = "abc", .delayBetweenBodyBytes = 5s}});
  auto c = client([](ClientOptions& o) { o.readTimeout = 10s; });
  auto s = c->open(base::Context::background(), Request{.url = server.baseURL() + "/stall-body"});
  ASSERT_TRUE(s) << s.error().message();
  char buf[8];
  auto first = (*s)->read(buf);
  ASSERT_TRUE(first);
  // The buffer has room for 8 bytes, but a plain read returns what is there, which is the single
  // byte sent before the stall.
  EXPECT_EQ(*first, 1u);
  base::Context ctx = base::Context::background().withTimeout(50ms);
  auto second = (*s)->read(ctx, buf);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::is(second.error(), base::ErrDeadlineExceeded)) << second.error().message();
  // Running out of time ends the stream for good, even for a read whose own context has no
  // deadline.
  auto third = (*s)->read(buf);
  ASSERT_FALSE(third) << "a failed stream stays failed";
}

// A blocking call on a shared loop would hold up the very thread that has to do the I/O, so the
// client refuses it with an error before it dials.
TEST_F(HttpsClientTest, RefusesBlockingCallsOnTheSharedLoops) {
  server.serveFile("/a", "a");
  auto c = client();
  // The loops are handed out in turn: twice round covers each of them.
  for (int i = 0; i < 8; ++i) {
    // Carries the result from the loop thread back to the test. Waiting for it also keeps the
    // captured locals alive while the posted call runs.
    std::promise<base::Error> refused;
    boost::asio::post(net::sharedIoContext(), [&] {
      auto r = get(*c, "/a");
      refused.set_value(r ? base::Error() : r.error());
    });
    base::Error err = refused.get_future().get();
    ASSERT_TRUE(err) << "call " << i;
    EXPECT_EQ(err.message(), "blocking HTTPS call on a shared I/O thread");
  }
  EXPECT_EQ(server.tcpConnectionCount(), 0u);
  EXPECT_TRUE(get(*c, "/a")) << "off the loops the same client works";
}

// A set refuseAll error is what both fetch and open return, although the server is up and would
// serve the path.
TEST_F(HttpsClientTest, RefuseAllFailsEveryRequestWithoutConnecting) {
  server.serveFile("/a", "a");
  const base::Error closed = base::newError("downloads are closed");
  auto c = client([&](ClientOptions& o) { o.refuseAll = closed; });
  auto r = get(*c, "/a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), closed);
  auto s = c->open(base::Context::background(), Request{.url = server.baseURL() + "/a"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), closed);
  EXPECT_EQ(server.tcpConnectionCount(), 0u);
}

// Two host names on one loopback server, so the pool sees two hosts.
TEST(HttpsClientPool, KeepsAtMostTheTotalAndDropsConnectionsIdleTooLong) {
  HttpsTestServer server({.certs = testsupport::makeTestCertificates({"a.test", "b.test"}, {})});
  server.serveFile("/x", "x");
  // Each case gets its own client and so starts with an empty pool. Both names lead to the same
  // server and port, yet the pool keeps them apart by host.
  auto make = [&](size_t total, std::chrono::milliseconds idle) {
    ClientOptions o = testsupport::trustingTestCa(server.certs().caPem);
    o.connectTo = {{"a.test:443", server.port()}, {"b.test:443", server.port()}};
    o.maxIdleTotal = total;
    o.idleTimeout = idle;
    auto c = HttpsClient::create(o);
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  };
  auto get = [](HttpsClient& c, const char* host) {
    auto r =
        c.fetch(base::Context::background(), Request{.url = fmt::format("https://{}/x", host)});
    EXPECT_TRUE(r) << r.error().message();
  };
  struct Case {
    const char* name;
    size_t total;
    std::chrono::milliseconds idle, pause;
    size_t connections;  // for a, b, a
  };
  // With room for both, the second visit to a.test reuses its connection and the count stays at 2.
  // With a total of one, storing the connection to b.test pushes out the one to a.test, so the
  // third fetch dials again and makes 3. A pause of 300ms against a limit of 50ms has the same
  // effect, while a limit of zero never expires a connection.
  const Case cases[] = {
      {"both kept", 32, 60s, 0ms, 2},
      {"total of one evicts the older host", 1, 60s, 0ms, 3},
      {"idle limit passed", 32, 50ms, 300ms, 3},
      {"no idle limit", 32, 0ms, 0ms, 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    size_t before = server.connectionCount();
    auto c = make(tc.total, tc.idle);
    get(*c, "a.test");
    get(*c, "b.test");
    std::this_thread::sleep_for(tc.pause);
    get(*c, "a.test");
    // The server is shared by the cases and its counter only grows, so each case looks at the
    // difference.
    EXPECT_EQ(server.connectionCount() - before, tc.connections);
  }
}

}  // namespace
