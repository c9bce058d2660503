/*
 * Checks how net/errors.h sorts errors, using errors built by hand so that no network is needed.
 * Small builders make I/O, certificate and TLS errors, and tables pair each one with the expected
 * answer: its set of classes, certificate problem, failed phase, accept strategy or HTTP message
 * problem. Several rows wrap or join an error first, because the classification has to find the
 * cause inside a larger error. The operation text given to an I/O error matters as much as its
 * code, since the failed phase is taken from it.
 */
#include "net/errors.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <string>

#include "base/context.h"

namespace {

namespace ae = boost::asio::error;
using boost::system::error_code;

// Builds the pair the classifiers look at: the operation text, which decides the phase, and the
// code, which decides the class.
base::Error io(std::string op, error_code code) {
  return base::Error::make<net::IoError>(std::move(op), code);
}

// Only the verify result matters to the tables; the host and the last text are fillers.
base::Error verify(long result) {
  return base::Error::make<net::TlsVerifyError>("cdn.example", result, "x");
}

// Packs the reason under OpenSSL's SSL library number and puts it in Asio's SSL category, the form
// in which Asio reports a failed handshake. A bare reason number would not carry the library it
// belongs to.
error_code sslReason(int reason) {
  return error_code(ERR_PACK(ERR_LIB_SSL, 0, reason), ae::get_ssl_category());
}

// The classes each error belongs to, as a string of letters so a table row
// reads at a glance: t timeout, f transport failure, e end of stream,
// l connection lost, s socket timeout, L TLS failure, r not a TLS record,
// d DNS failure.
std::string classes(const base::Error& err) {
  // Letters are added in this fixed order, so expected strings must use it too: a socket that
  // timed out is "fls", never "lsf". Since the whole string is compared, a class too many fails a
  // row just as a missing one does.
  std::string out;
  if (net::isTimeout(err)) out += 't';
  if (net::isTransportFailure(err)) out += 'f';
  if (net::isEndOfStream(err)) out += 'e';
  if (net::isConnectionLost(err)) out += 'l';
  if (net::isSocketTimeout(err)) out += 's';
  if (net::isTlsFailure(err)) out += 'L';
  if (net::isNotTlsRecord(err)) out += 'r';
  if (net::isDnsFailure(err)) out += 'd';
  return out;
}

// The rows also pin where classes part. A deadline of the client is "t" alone, while a socket that
// timed out is "fls" and not "t". A refused connect is "fl" as an I/O error but only "l" as a bare
// socket call, and a refused certificate is a TLS failure without being a transport failure.
TEST(NetErrorClasses, EachFailureFallsInItsClasses) {
  // Shared by two rows, one that wraps it and one that joins it to an unrelated error; both must
  // still give "fl".
  const base::Error reset = io("read body", ae::connection_reset);
  struct Case {
    const char* name;
    base::Error err;
    std::string classes;
  } cases[] = {
      {"none", {}, ""},
      {"plain error", base::newError("HTTP 503"), ""},
      {"canceled", base::ErrCanceled, ""},
      {"context deadline", base::wrap(base::ErrDeadlineExceeded, "fetch"), "t"},
      {"connect deadline", net::ErrConnectTimeout, "t"},
      {"header deadline", net::ErrHeaderTimeout, "t"},
      {"read deadline", net::ErrReadTimeout, "t"},
      {"total deadline", net::ErrTotalTimeout, "t"},
      {"socket EOF", io("read body", ae::eof), "fe"},
      {"TLS stream cut", io("read body", boost::asio::ssl::error::stream_truncated), "fe"},
      {"short HTTP body", io("read body", boost::beast::http::error::partial_message), "fe"},
      {"HTTP end of stream", io("read header", boost::beast::http::error::end_of_stream), "fe"},
      {"reset, wrapped", base::wrap(reset, "chunk"), "fl"},
      {"reset beside a plain error", base::join({base::newError("x"), reset}), "fl"},
      {"refused", io("connect 10.0.0.1 port 443", ae::connection_refused), "fl"},
      {"aborted", io("read body", ae::connection_aborted), "fl"},
      {"host unreachable", io("connect h", ae::host_unreachable), "fl"},
      {"network down", io("connect h", ae::network_down), "fl"},
      {"network reset", io("read body", ae::network_reset), "fl"},
      {"network unreachable", io("connect h", ae::network_unreachable), "fl"},
      {"host down", io("connect h", error_code(EHOSTDOWN, boost::system::system_category())), "fl"},
      {"socket timed out", io("connect h", ae::timed_out), "fls"},
      {"refused socket call", base::sysError("connect", "", ECONNREFUSED), "l"},
      {"timed-out socket call", base::sysError("recv", "", ETIMEDOUT), "ls"},
      {"broken pipe", io("write request", ae::broken_pipe), "f"},
      {"permission", io("connect h", ae::access_denied), "f"},
      {"no such host", io("resolve nothing.example", ae::host_not_found), "fd"},
      {"lookup failed later", io("resolve nothing.example", ae::host_not_found_try_again), "fd"},
      {"lookup by another name", io("lookup", ae::service_not_found), "fd"},
      {"plain HTTP answer", io("tls handshake with h", sslReason(SSL_R_WRONG_VERSION_NUMBER)),
       "fLr"},
      {"oversized record", io("tls handshake with h", sslReason(SSL_R_PACKET_LENGTH_TOO_LONG)),
       "fLr"},
      {"TLS alert", io("tls handshake with h", sslReason(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)),
       "fL"},
      {"refused certificate", verify(X509_V_ERR_CERT_HAS_EXPIRED), "L"},
      {"file error", base::sysError("write", "/stage/x", EIO), ""},
  };
  // The row name is printed on failure, since the letters alone would not tell which error was
  // meant.
  for (const auto& c : cases) EXPECT_EQ(classes(c.err), c.classes) << c.name;
}

// Host name, IP address and email mismatches all count as a hostname problem, and the various ways
// a chain can lack a trusted root all count as an unknown issuer. Other verify results, such as an
// expired date or a wrong purpose, fall into other. An error without a verify result gives none,
// even when it comes from a TLS handshake.
TEST(NetErrorClasses, CertificateProblems) {
  const std::pair<base::Error, net::CertificateProblem> cases[] = {
      {base::Error(), net::CertificateProblem::none},
      {io("tls handshake with h", sslReason(SSL_R_WRONG_VERSION_NUMBER)),
       net::CertificateProblem::none},
      {base::wrap(verify(X509_V_ERR_HOSTNAME_MISMATCH), "dial"), net::CertificateProblem::hostname},
      {verify(X509_V_ERR_IP_ADDRESS_MISMATCH), net::CertificateProblem::hostname},
      {verify(X509_V_ERR_EMAIL_MISMATCH), net::CertificateProblem::hostname},
      {verify(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT), net::CertificateProblem::unknownIssuer},
      {verify(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
       net::CertificateProblem::unknownIssuer},
      {verify(X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE), net::CertificateProblem::unknownIssuer},
      {verify(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), net::CertificateProblem::unknownIssuer},
      {verify(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN), net::CertificateProblem::unknownIssuer},
      {verify(X509_V_ERR_CERT_UNTRUSTED), net::CertificateProblem::unknownIssuer},
      {verify(X509_V_ERR_CERT_HAS_EXPIRED), net::CertificateProblem::other},
      {verify(X509_V_ERR_INVALID_PURPOSE), net::CertificateProblem::other},
  };
  for (const auto& [err, problem] : cases)
    EXPECT_EQ(net::certificateProblem(err), problem) << err.message();
}

// The start of the operation text selects the phase: connect, dial and tls handshake mean connect,
// while read and write stand for themselves. So "read response header" with an EOF gives read, and
// "resolve h" gives none because a lookup is not one of these steps.
TEST(NetErrorClasses, FailedPhaseComesFromTheOperation) {
  const std::pair<base::Error, net::FailedPhase> cases[] = {
      {base::Error(), net::FailedPhase::none},
      {base::newError("x"), net::FailedPhase::none},
      {io("connect 10.0.0.1 port 443", ae::connection_refused), net::FailedPhase::connect},
      {io("dial cdn.example", ae::connection_refused), net::FailedPhase::connect},
      {io("tls handshake with h", ae::connection_reset), net::FailedPhase::connect},
      {io("read body", ae::connection_reset), net::FailedPhase::read},
      {io("read response header", ae::eof), net::FailedPhase::read},
      {io("write request", ae::broken_pipe), net::FailedPhase::write},
      {io("resolve h", ae::host_not_found), net::FailedPhase::none},
      // A failure inside TLS names no network step, but a socket call beside
      // it still does.
      {io("tls handshake with h", sslReason(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)),
       net::FailedPhase::none},
      {base::join({io("read body", sslReason(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)),
                   base::sysError("write", "", EPIPE)}),
       net::FailedPhase::write},
      {base::sysError("connect", "", ECONNREFUSED), net::FailedPhase::connect},
      {base::sysError("lstat", "/x", ENOENT), net::FailedPhase::none},
  };
  // Two rows separate text from cause: the same "tls handshake with h" gives connect for a reset
  // socket but none for an alert raised by TLS itself.
  for (const auto& [err, phase] : cases) EXPECT_EQ(net::failedPhase(err), phase) << err.message();
}

// Sorts accept errors by what the loop should do next. Trouble with one incoming connection or an
// interrupted call can be retried at once. Running out of descriptors or buffers calls for a
// pause, since an immediate retry would meet the same shortage and spin. A closed listener ends
// the loop.
TEST(NetErrorClasses, AcceptFailureSaysHowTheLoopGoesOn) {
  using F = net::AcceptFailure;
  // Wraps a raw errno in the system category, the one socket errors arrive in.
  auto sys = [](int e) { return error_code(e, boost::system::system_category()); };
  const std::pair<base::Error, F> cases[] = {
      {io("accept", sys(ECONNABORTED)), F::retry},
      {io("accept", sys(EINTR)), F::retry},
      {io("accept", sys(EPROTO)), F::retry},
      {io("accept", sys(EMFILE)), F::retryAfterPause},
      {io("accept", sys(ENFILE)), F::retryAfterPause},
      {io("accept", sys(ENOBUFS)), F::retryAfterPause},
      {base::sysError("accept", "", EMFILE), F::retryAfterPause},
      // Closing the listener ends a waiting accept so, or a later one so.
      {io("accept", ae::operation_aborted), F::listenerClosed},
      {io("accept", ae::bad_descriptor), F::listenerClosed},
      {io("accept", sys(EINVAL)), F::listenerClosed},
      // Nobody knows these: try again, but not in a tight loop.
      {io("accept", sys(EIO)), F::retryAfterPause},
      {base::newError("x"), F::retryAfterPause},
  };
  for (const auto& [err, how] : cases) EXPECT_EQ(net::acceptFailure(err), how) << err.message();
}

// Tells a message over a size limit from one that breaks the HTTP grammar, and both from a
// connection that merely ended. A full buffer counts as a head that is too large, just like the
// parser's own header limit. End of stream and a partial message give none, because there the peer
// stopped sending rather than sent something wrong.
TEST(NetErrorClasses, HttpMessageProblemTellsLimitsFromBadMessages) {
  namespace http = boost::beast::http;
  using P = net::HttpMessageProblem;
  const std::pair<base::Error, P> cases[] = {
      {io("read request head", http::error::header_limit), P::headTooLarge},
      {io("read request head", http::error::buffer_overflow), P::headTooLarge},
      {io("read request body", http::error::body_limit), P::bodyTooLarge},
      {io("read request head", http::error::bad_target), P::malformed},
      {io("read request head", http::error::bad_version), P::malformed},
      {io("read request body", http::error::bad_chunk), P::malformed},
      {io("read request head", http::error::end_of_stream), P::none},
      {io("read request body", http::error::partial_message), P::none},
      {io("read request head", ae::eof), P::none},
      {base::newError("x"), P::none},
  };
  for (const auto& [err, problem] : cases)
    EXPECT_EQ(net::httpMessageProblem(err), problem) << err.message();
}

}  // namespace
