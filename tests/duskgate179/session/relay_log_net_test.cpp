/*
 * Drives the relay's logging transport over real connections to local servers and checks both what
 * the caller gets back and what reaches the log file. A client built by realm() is wrapped in a
 * relayDiagnosticTransport198 that shares its log with the test; a request goes through
 * RoundTrip(), and the text from logText() is then compared with exact JSON lines. Marker words
 * placed in the requests let expectNoSecrets() show that a line describes an exchange by its class
 * alone. Failures are forced at different points, from a refused connect to headers that come too
 * late.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/io.h"
#include "duskgate179/session/relay_log.h"
#include "support/https_test_server.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

using testsupport::HttpsTestServer;
using testsupport::ScriptedResponse;
using testsupport::TempDir;

// The server's address is searched for along with the marker words. Its port is only known at run
// time, so expectNoSecrets() takes that as an argument.
constexpr std::string_view kSecrets[] = {"SECRETPATH",   "SECRETQUERY", "SECRETBEARER",
                                         "SECRETCOOKIE", "SECRETBODY",  "127.0.0.1"};

std::shared_ptr<RelayRoundTripper> realm(net::ClientOptions o) {
  auto client = net::HttpsClient::create(std::move(o));
  EXPECT_TRUE(client) << client.error().message();
  return std::make_shared<RelayHttpsRoundTripper>(*client);
}

net::ClientOptions trusting(const HttpsTestServer& server) {
  return testsupport::trustingTestCa(server.certs().caPem);
}

// A request as the relay forwards it: the game's path and query, the bearer
// token and whatever else the game sent.
net::Request forwarded(uint16_t port, std::string method, std::string path) {
  net::Request r;
  r.method = std::move(method);
  r.url = fmt::format("https://127.0.0.1:{}{}", port, path);
  r.headers = {{"Authorization", "Bearer SECRETBEARER"}, {"Cookie", "SECRETCOOKIE"}};
  // Compares r.method, not the parameter, which has been moved from by now.
  if (r.method == "POST") r.body = "SECRETBODY";
  return r;
}

std::string logText(const relayDiagnostics198& log) {
  // A stream buffer iterator skips no whitespace, so the comparisons cover the line feed after
  // each event too.
  std::ifstream in(log.path());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void expectNoSecrets(const std::string& text, uint16_t port) {
  for (std::string_view s : kSecrets) EXPECT_EQ(text.find(s), std::string::npos) << s;
  EXPECT_EQ(text.find(std::to_string(port)), std::string::npos);
}

std::string readAll(net::ResponseStream& r) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = r.read(buf);
    // A read error ends the loop just like the end of the body, so a body cut short shows up as a
    // mismatch in the caller's comparison.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST(RelayDiagnosticTransport, LogsEachExchangeAndReturnsTheAnswer) {
  HttpsTestServer server;
  // One branch for each of the three requests below. The first leaves the default status, which is
  // logged as 200; the second sends its body in chunks, so no length is announced; the third sends
  // JSON of 23 bytes, the contentLength expected in the log.
  server.setHandler([](const testsupport::RecordedRequest& req) {
    ScriptedResponse r;
    if (req.target.starts_with("/sessions/")) {
      r.body = "token-reply";
    } else if (req.target.starts_with("/x/")) {
      r.status = 404;
      r.headers = {{"Transfer-Encoding", "chunked"}};
      r.body = "4\r\ngone\r\n0\r\n\r\n";
    } else {
      r.status = 404;
      r.headers = {{"Content-Type", "application/problem+json; charset=utf-8"}};
      r.body = "{\"detail\":\"SECRETBODY\"}";
    }
    return r;
  });
  TempDir dir;
  relayDiagnostics198 log = newRelayDiagnostics198(dir.path());
  ASSERT_TRUE(log);
  relayDiagnosticTransport198 transport(realm(trusting(server)), log);
  auto ctx = base::Context::background();

  auto missing = transport.RoundTrip(
      ctx, forwarded(server.port(), "GET", "/p/account/SECRETPATH?access_token=SECRETQUERY"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ((*missing)->status(), 404);
  // The body must still arrive whole after the exchange was logged, so the transport may not use
  // it up.
  EXPECT_EQ(readAll(**missing), "{\"detail\":\"SECRETBODY\"}");

  auto login =
      transport.RoundTrip(ctx, forwarded(server.port(), "POST", "/sessions/v1.0/authn_token?q=1"));
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(readAll(**login), "token-reply");

  auto chunked = transport.RoundTrip(ctx, forwarded(server.port(), "DELETE", "/x/SECRETPATH"));
  ASSERT_TRUE(chunked) << chunked.error().message();
  EXPECT_EQ(readAll(**chunked), "gone");

  // The realm saw the request as it was sent.
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer SECRETBEARER");

  log.close();
  std::string text = logText(log);
  // Only route "other" carries a safePath, a content class and a length; the authn line stops at
  // the status. DELETE is logged as OTHER, and the chunked answer as length -1.
  EXPECT_EQ(
      text,
      R"({"kind":"platform","stage":"upstream","route":"other",)"
      R"("safePath":"/:sdkPrefix/account/:opaque","method":"GET","upstreamStatus":404,)"
      R"("contentTypeClass":"json","contentLength":23})"
      "\n"
      R"({"kind":"platform","stage":"upstream","route":"authn","method":"POST",)"
      R"("upstreamStatus":200})"
      "\n"
      R"({"kind":"platform","stage":"upstream","route":"other","safePath":"/:opaque/:opaque",)"
      R"("method":"OTHER","upstreamStatus":404,"contentTypeClass":"other",)"
      R"("contentLength":-1})"
      "\n");
  expectNoSecrets(text, server.port());
}

TEST(RelayDiagnosticTransport, AHostNameThatBeginsWithAnAddressIsLoggedByItsPath) {
  const std::string host = "203.0.113.5.sslip.io";
  HttpsTestServer server({.certs = testsupport::makeTestCertificates({host}, {})});
  server.setHandler([](const testsupport::RecordedRequest&) { return ScriptedResponse{}; });
  TempDir dir;
  relayDiagnostics198 log = newRelayDiagnostics198(dir.path());
  ASSERT_TRUE(log);
  net::ClientOptions opts = trusting(server);
  // Sends connections for the name to the local server while the URL and the certificate check
  // keep the name. The key says 443 because an https URL without a port means that one.
  opts.connectTo[host + ":443"] = server.port();
  relayDiagnosticTransport198 transport(realm(opts), log);
  net::Request req;
  req.method = "POST";
  req.url = "https://" + host + "/sessions/v1.0/authn_token";
  auto got = transport.RoundTrip(base::Context::background(), req);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/sessions/v1.0/authn_token");
  log.close();
  EXPECT_EQ(logText(log),
            R"({"kind":"platform","stage":"upstream","route":"authn","method":"POST",)"
            R"("upstreamStatus":200})"
            "\n");
}

// Answers anything with plain HTTP, as a server that does not speak TLS.
class PlainServer {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor is built from
  // ioc_, so ioc_ must stay declared before it.
  PlainServer() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec) return;
      char buf[64];
      // Waits for the first bytes of the client's handshake, then answers in clear text. The
      // client cannot read that as a TLS record, which is the case logged as "tls-record".
      s.read_some(boost::asio::buffer(buf), ec);
      boost::asio::write(s,
                         boost::asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n"
                                                              "Content-Length: 0\r\n\r\n")),
                         ec);
    });
  }
  ~PlainServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Destroying a std::thread that is still joinable ends the process, so the join has to come
    // before the members go.
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// The acceptor is gone when the function returns, so nothing listens on the port it was given and
// a connect to it is refused.
uint16_t closedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(RelayDiagnosticTransport, FailuresAreLoggedAsClassesOnly) {
  testsupport::TestCertificateOptions expired;
  expired.leafNotBefore = std::chrono::seconds(-7200);
  expired.leafNotAfter = std::chrono::seconds(-3600);
  testsupport::TestCertificateOptions namesOnly;
  // The client connects by IP address, so a certificate that lists no addresses is valid but does
  // not match.
  namesOnly.ips = {};

  HttpsTestServer good;
  // The two answers are used up in order: "reset" takes the first and "slow" the second. "unknown
  // CA" uses the same server but fails in the handshake, before any request, so it takes neither.
  // Reordering the cases would break this.
  good.script("/account/SECRETPATH",
              {ScriptedResponse{.resetConnection = true},
               ScriptedResponse{.delayBeforeHeaders = std::chrono::milliseconds(3000)}});
  HttpsTestServer expiredServer({.certs = testsupport::makeTestCertificates(expired)});
  HttpsTestServer wrongName({.certs = testsupport::makeTestCertificates(namesOnly)});
  PlainServer plain;

  struct Case {
    std::string name;
    uint16_t port;
    net::ClientOptions opts;
    std::string cls;
  };
  net::ClientOptions untrusting;
  // With no system roots and no CA added, no certificate chain can be verified. The plain HTTP and
  // refused cases use these options too, because they fail before a certificate is seen.
  untrusting.tls.systemRoots = false;
  net::ClientOptions impatient = trusting(good);
  // 200 ms is well under the 3000 ms the scripted answer waits before its headers.
  impatient.headerTimeout = std::chrono::milliseconds(200);
  const Case cases[] = {
      {"unknown CA", good.port(), untrusting, "tls-unknown-ca"},
      {"expired", expiredServer.port(), trusting(expiredServer), "tls-certificate"},
      {"name mismatch", wrongName.port(), trusting(wrongName), "tls-hostname"},
      {"plain HTTP", plain.port(), untrusting, "tls-record"},
      {"refused", closedPort(), untrusting, "connect"},
      {"reset", good.port(), trusting(good), "read"},
      {"slow", good.port(), impatient, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    relayDiagnostics198 log = newRelayDiagnostics198(dir.path());
    ASSERT_TRUE(log);
    relayDiagnosticTransport198 transport(realm(c.opts), log);
    auto got = transport.RoundTrip(base::Context::background(),
                                   forwarded(c.port, "GET", "/account/SECRETPATH?k=SECRETQUERY"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().find("SECRETBEARER"), std::string::npos);
    // Read without closing the log first, so the event must be in the file by the time RoundTrip()
    // returns.
    std::string text = logText(log);
    // A failed exchange has transportError in place of a status. Doubled braces are fmt's way to
    // write a single one.
    EXPECT_EQ(text, fmt::format(R"({{"kind":"platform","stage":"upstream","route":"other",)"
                                R"("safePath":"/account/:opaque","method":"GET",)"
                                R"("transportError":"{}"}})"
                                "\n",
                                c.cls))
        << got.error().message();
    expectNoSecrets(text, c.port);
  }
}

}  // namespace
}  // namespace duskgate
