/*
 * Drives the real HTTPS client into failures on loopback and checks which classes the errors it
 * returns belong to. Each test sets up a peer that misbehaves in a known way, builds a client that
 * trusts a single given CA, and passes the error from one fetch to the predicates of net/errors.h.
 * The peers are scripted TLS servers, a port that has been closed again, and a bare TCP listener
 * that answers without TLS. A script or file must be registered before the fetch that asks for it.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "net/errors.h"
#include "net/https_client.h"
#include "support/https_test_server.h"

// The classes hold for the failures the client really returns.

namespace {

using namespace std::chrono_literals;
using net::ClientOptions;
using net::HttpsClient;
using testsupport::HttpsTestServer;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// System roots are off, so the one PEM given here decides whether a server certificate verifies.
// Only the header limit is short: 300ms runs out well before the 5s stall scripted for /slow,
// while the 5s limits leave the other failures time to show themselves.
std::shared_ptr<HttpsClient> clientTrusting(const std::string& caPem) {
  ClientOptions o;
  o.tls.systemRoots = false;
  o.tls.extraRootsPem = {caPem};
  o.connectTimeout = 5s;
  o.headerTimeout = 300ms;
  o.readTimeout = 5s;
  return HttpsClient::create(std::move(o)).value();
}

// A fetch that succeeds comes back as an empty Error, so an unexpected success fails the class
// checks instead of reading an error that is not there.
base::Error fetchError(HttpsClient& c, const std::string& url) {
  auto r = c.fetch(base::Context::background(), net::Request{.url = url});
  return r ? base::Error() : r.error();
}

TEST(NetErrorClassesLive, StreamAndConnectionFailures) {
  HttpsTestServer server;
  // With 20 of 50 bytes sent the client still waits for 30 more, so the close falls in the middle
  // of the body and the phase is read.
  server.script("/cut", {{.body = std::string(50, 'z'), .truncateAfter = 20, .abruptClose = true}});
  server.script("/reset", {{.resetConnection = true}});
  server.script("/slow", {{.delayBeforeHeaders = 5s}});
  auto c = clientTrusting(server.certs().caPem);

  base::Error cut = fetchError(*c, server.baseURL() + "/cut");
  EXPECT_TRUE(net::isEndOfStream(cut)) << cut.message();
  EXPECT_TRUE(net::isTransportFailure(cut)) << cut.message();
  EXPECT_EQ(net::failedPhase(cut), net::FailedPhase::read) << cut.message();

  base::Error reset = fetchError(*c, server.baseURL() + "/reset");
  EXPECT_TRUE(net::isConnectionLost(reset)) << reset.message();
  EXPECT_EQ(net::failedPhase(reset), net::FailedPhase::read) << reset.message();
  EXPECT_FALSE(net::isTlsFailure(reset)) << reset.message();

  // The client's own deadline ends this call, not the network, which is why it counts as a timeout
  // but not as a transport failure.
  base::Error slow = fetchError(*c, server.baseURL() + "/slow");
  EXPECT_TRUE(net::isTimeout(slow)) << slow.message();
  EXPECT_FALSE(net::isTransportFailure(slow)) << slow.message();

  // A port nobody listens on any more.
  uint16_t closed = 0;
  {
    // Port 0 lets the system choose a free port. The acceptor closes at the end of this block, so
    // the number is kept outside it and the later connect is refused.
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  base::Error refused = fetchError(*c, "https://127.0.0.1:" + std::to_string(closed) + "/");
  EXPECT_TRUE(net::isConnectionLost(refused)) << refused.message();
  EXPECT_EQ(net::failedPhase(refused), net::FailedPhase::connect) << refused.message();
  EXPECT_FALSE(net::isTimeout(refused)) << refused.message();
}

TEST(NetErrorClassesLive, PlainHttpServerIsNoTlsRecord) {
  asio::io_context io;
  tcp::acceptor plain(io, {asio::ip::make_address("127.0.0.1"), 0});
  // The thread uses plain and io by reference. It is declared after them, so it is joined before
  // they are destroyed.
  std::jthread answer([&] {
    tcp::socket s(io);
    boost::system::error_code ec;
    plain.accept(s, ec);
    if (ec) return;
    // The read waits for 16 bytes, so the plain HTTP answer goes out only once the client has
    // begun its handshake.
    char hello[16];
    asio::read(s, asio::buffer(hello), ec);
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
  });
  // This server lends only its CA to build a client; the fetch below goes to the plain listener.
  HttpsTestServer ca;
  auto c = clientTrusting(ca.certs().caPem);
  base::Error err =
      fetchError(*c, "https://127.0.0.1:" + std::to_string(plain.local_endpoint().port()) + "/");
  EXPECT_TRUE(net::isNotTlsRecord(err)) << err.message();
  EXPECT_TRUE(net::isTlsFailure(err)) << err.message();
  // The failure arises inside TLS, so it names no network step even though the connection was just
  // being set up.
  EXPECT_EQ(net::failedPhase(err), net::FailedPhase::none) << err.message();
  EXPECT_FALSE(net::isConnectionLost(err)) << err.message();
}

// Each row varies the leaf certificate or the CA the client trusts, and names the one problem to
// be reported. The expired leaf was valid from two hours ago until one hour ago, so its chain and
// name are fine and only the dates fail.
TEST(NetErrorClassesLive, RefusedCertificatesByReason) {
  struct Case {
    const char* name;
    testsupport::TestCertificateOptions leaf;
    bool trustServer;
    net::CertificateProblem problem;
  } cases[] = {
      {"name not in certificate",
       {.dnsNames = {"other.test"}, .ips = {}},
       true,
       net::CertificateProblem::hostname},
      {"unknown CA", {}, false, net::CertificateProblem::unknownIssuer},
      {"self-signed leaf", {.selfSignedLeaf = true}, true, net::CertificateProblem::unknownIssuer},
      {"expired",
       {.leafNotBefore = -7200s, .leafNotAfter = -3600s},
       true,
       net::CertificateProblem::other},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpsTestServer server({.certs = testsupport::makeTestCertificates(tc.leaf)});
    server.serveFile("/a", "ok");
    // An untrusted row gets the CA of a separately made set, which did not sign this server's
    // leaf.
    auto c = clientTrusting(tc.trustServer ? server.certs().caPem
                                           : testsupport::makeTestCertificates().caPem);
    base::Error err = fetchError(*c, server.baseURL() + "/a");
    EXPECT_EQ(net::certificateProblem(err), tc.problem) << err.message();
    EXPECT_TRUE(net::isTlsFailure(err)) << err.message();
    EXPECT_FALSE(net::isTransportFailure(err)) << err.message();
  }
}

}  // namespace
