/*
 * Sorts errors from network work into causes a caller can act on, such as timeouts, lost
 * connections, and TLS, DNS or HTTP message trouble. The functions look in the given error for an
 * IoError, a TlsVerifyError, a base::SystemError or a known deadline error, then judge its code or
 * the start of its operation name. Errno values are left to the platform helpers. Nothing is
 * stored, so the questions can be asked in any order, but the answers overlap: an error can be
 * both a transport failure and a DNS failure.
 */
#include "net/errors.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "base/context.h"
#include "platform/errors.h"

namespace net {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

template <class Match>
bool anyIoError(const base::Error& err, Match match) {
  return base::anyOfType<IoError>(err,
                                  [&](const IoError& io) { return match(io.code(), io.op()); });
}

// Codes that carry an errno: the ones a socket call reported.
bool errnoCode(const error_code& code) {
  // A code's number has meaning only within its category; without this test an OpenSSL or HTTP
  // parser code could be mistaken for an errno.
  return code.category() == boost::system::system_category() ||
         code.category() == boost::system::generic_category();
}

bool tlsLayer(const error_code& code) { return code.category() == asio::error::get_ssl_category(); }

// Matches by prefix, so the operation names given to IoError and SystemError are part of the
// contract: renaming one can change its phase. A name such as "resolve" gives none.
FailedPhase phaseOf(std::string_view op) {
  if (op.starts_with("connect") || op.starts_with("dial") || op.starts_with("tls handshake"))
    return FailedPhase::connect;
  if (op.starts_with("read")) return FailedPhase::read;
  if (op.starts_with("write")) return FailedPhase::write;
  return FailedPhase::none;
}

}  // namespace

bool isTimeout(const base::Error& err) {
  for (const base::Error& deadline : {base::ErrDeadlineExceeded, ErrConnectTimeout,
                                      ErrHeaderTimeout, ErrReadTimeout, ErrTotalTimeout}) {
    if (base::is(err, deadline)) return true;
  }
  return false;
}

bool isTransportFailure(const base::Error& err) { return base::as<IoError>(err) != nullptr; }

bool isEndOfStream(const base::Error& err) {
  return anyIoError(err, [](const error_code& code, const std::string&) {
    // Covers a plain close, a TLS stream cut off without its closing alert, and an HTTP peer that
    // closed in the middle of a message or before one began. A true result therefore does not mean
    // that the data was complete.
    return code == asio::error::eof || code == asio::ssl::error::stream_truncated ||
           code == boost::beast::http::error::partial_message ||
           code == boost::beast::http::error::end_of_stream;
  });
}

bool isConnectionLost(const base::Error& err) {
  if (anyIoError(err, [](const error_code& code, const std::string&) {
        return errnoCode(code) && platform::isConnectionLostErrno(code.value());
      }))
    return true;
  return base::anyOfType<base::SystemError>(
      err, [](const base::SystemError& s) { return platform::isConnectionLostErrno(s.errnum()); });
}

bool isSocketTimeout(const base::Error& err) {
  // Asks about timeouts reported by the operating system; isTimeout looks for the deadline errors
  // instead.
  if (anyIoError(err, [](const error_code& code, const std::string&) {
        return errnoCode(code) && platform::isTimedOutErrno(code.value());
      }))
    return true;
  return base::anyOfType<base::SystemError>(
      err, [](const base::SystemError& s) { return platform::isTimedOutErrno(s.errnum()); });
}

bool isTlsFailure(const base::Error& err) {
  if (base::as<TlsVerifyError>(err)) return true;
  return anyIoError(err, [](const error_code& code, const std::string&) { return tlsLayer(code); });
}

bool isNotTlsRecord(const base::Error& err) {
  return anyIoError(err, [](const error_code& code, const std::string&) {
    if (!tlsLayer(code)) return false;
    // OpenSSL packs library and reason into one number, so the reason is taken out first. These
    // reasons fit a peer that does not speak TLS: a plain reply starting with "HTTP" puts "TT"
    // where a record holds its version.
    switch (ERR_GET_REASON(static_cast<unsigned long>(code.value()))) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
      case SSL_R_UNKNOWN_PROTOCOL:
      case SSL_R_RECORD_LENGTH_MISMATCH:
        return true;
      default:
        return false;
    }
  });
}

bool isDnsFailure(const base::Error& err) {
  return anyIoError(err, [](const error_code& code, const std::string& op) {
    const auto& cat = code.category();
    // The operation name also catches lookup failures whose code belongs to neither resolver
    // category.
    return op.starts_with("resolve") || cat == asio::error::get_netdb_category() ||
           cat == asio::error::get_addrinfo_category();
  });
}

CertificateProblem certificateProblem(const base::Error& err) {
  const auto* tls = base::as<TlsVerifyError>(err);
  if (!tls) return CertificateProblem::none;
  switch (tls->verifyResult()) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return CertificateProblem::hostname;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return CertificateProblem::unknownIssuer;
    default:
      // An expired certificate, for one, ends up here.
      return CertificateProblem::other;
  }
}

FailedPhase failedPhase(const base::Error& err) {
  // A TLS protocol failure is no failure of the network step it ended.
  const auto* io = base::as<IoError>(err);
  if (io && !tlsLayer(io->code())) {
    // An operation that phaseOf does not know does not end the search; a SystemError in the same
    // error can still name the phase.
    if (FailedPhase phase = phaseOf(io->op()); phase != FailedPhase::none) return phase;
  }
  if (const auto* sys = base::as<base::SystemError>(err)) return phaseOf(sys->op());
  return FailedPhase::none;
}

AcceptFailure acceptFailure(const base::Error& err) {
  int errnum = 0;
  // An IoError whose code is no errno falls through to the SystemError branch. If that finds
  // nothing either, errnum stays 0 and is classified as such.
  if (const auto* io = base::as<IoError>(err); io && errnoCode(io->code())) {
    errnum = io->code().value();
  } else if (const auto* sys = base::as<base::SystemError>(err)) {
    errnum = sys->errnum();
  }
  switch (platform::acceptErrnoClass(errnum)) {
    case platform::AcceptErrno::retry:
      return AcceptFailure::retry;
    case platform::AcceptErrno::closed:
      return AcceptFailure::listenerClosed;
    case platform::AcceptErrno::exhausted:
    case platform::AcceptErrno::other:
      break;
  }
  // Pausing before the next accept keeps a loop from spinning on a failure that persists.
  return AcceptFailure::retryAfterPause;
}

HttpMessageProblem httpMessageProblem(const base::Error& err) {
  namespace http = boost::beast::http;
  HttpMessageProblem found = HttpMessageProblem::none;
  anyIoError(err, [&](const error_code& code, const std::string&) {
    if (code == http::error::header_limit || code == http::error::buffer_overflow) {
      // A full buffer is reported as an oversized head too.
      found = HttpMessageProblem::headTooLarge;
    } else if (code == http::error::body_limit) {
      found = HttpMessageProblem::bodyTooLarge;
    } else if (code.category() == http::make_error_code(http::error::bad_method).category() &&
               code != http::error::partial_message && code != http::error::end_of_stream) {
      // What remains of Beast's HTTP category counts as malformed; bad_method above serves only to
      // get that category. The limit codes belong to it as well, so they must be tested first. The
      // two excluded codes mean the stream ended, which isEndOfStream reports.
      found = HttpMessageProblem::malformed;
    }
    return found != HttpMessageProblem::none;
  });
  return found;
}

}  // namespace net
