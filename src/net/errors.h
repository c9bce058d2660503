// Errors of the network layer that callers tell apart: the deadline
// sentinels by identity (base::is), socket and certificate failures by type
// (base::as), and the classes below, so that code reacting to a failure
// never reads Asio or OpenSSL codes itself.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

#include "base/error.h"

namespace net {

// Deadlines, told apart by identity (base::is).
inline const base::Error ErrConnectTimeout = base::newError("timeout while connecting");
inline const base::Error ErrHeaderTimeout = base::newError("timeout awaiting response headers");
inline const base::Error ErrReadTimeout = base::newError("timeout reading response body");
inline const base::Error ErrTotalTimeout = base::newError("request timeout exceeded");

// A failed socket or TLS operation: "<op>: <system message>", e.g.
// "read body: Connection reset by peer".
class IoError : public base::ErrorImpl {
 public:
  IoError(std::string op, boost::system::error_code code) : op_(std::move(op)), code_(code) {}
  std::string message() const override { return op_ + ": " + code_.message(); }
  const std::string& op() const { return op_; }
  const boost::system::error_code& code() const { return code_; }

 private:
  std::string op_;
  boost::system::error_code code_;
};

// The server's certificate was refused; the text carries OpenSSL's reason
// ("certificate verify failed: Hostname mismatch").
class TlsVerifyError : public base::ErrorImpl {
 public:
  TlsVerifyError(std::string host, long verifyResult, std::string reason)
      : host_(std::move(host)), verifyResult_(verifyResult), reason_(std::move(reason)) {}
  std::string message() const override {
    return "tls handshake with " + host_ + ": certificate verify failed: " + reason_;
  }
  // The X509_V_ERR_* value.
  long verifyResult() const { return verifyResult_; }

 private:
  std::string host_;
  long verifyResult_;
  std::string reason_;
};

// ---- classes --------------------------------------------------------------
// Each looks through err's whole cause tree, every member of a join
// included; false (or none) for a null error.

// A deadline ran out: one of the four above or base::ErrDeadlineExceeded.
bool isTimeout(const base::Error& err);
// A socket, name-lookup or TLS step failed (an IoError). A refused
// certificate (TlsVerifyError) is not one.
bool isTransportFailure(const base::Error& err);
// The peer ended the stream before the exchange was over: the socket's or
// TLS's end of stream, or an HTTP message cut off.
bool isEndOfStream(const base::Error& err);
// The connection could not be made or was lost (refused, reset, aborted,
// host or network down or unreachable, timed out), in a socket step or in a
// socket call's base::SystemError.
bool isConnectionLost(const base::Error& err);
// The socket itself timed out (ETIMEDOUT), as opposed to our deadlines.
bool isSocketTimeout(const base::Error& err);
// TLS failed: the certificate was refused, or a step failed in the TLS
// layer (an alert, a malformed record).
bool isTlsFailure(const base::Error& err);
// The peer's bytes were no TLS record at all (a plain HTTP server, say).
bool isNotTlsRecord(const base::Error& err);
// The host name could not be resolved.
bool isDnsFailure(const base::Error& err);

enum class CertificateProblem { none, hostname, unknownIssuer, other };
// Why the first refused certificate in err's tree was refused: its name or
// address does not match, its issuer is unknown or it signed itself, or
// another reason (expired, wrong purpose...).
CertificateProblem certificateProblem(const base::Error& err);

enum class FailedPhase { none, connect, read, write };
// The step that failed, from the operation's name: of the first IoError
// outside the TLS layer, else of the first base::SystemError. Connect takes
// in dialling and the TLS handshake.
FailedPhase failedPhase(const base::Error& err);

enum class AcceptFailure { retry, retryAfterPause, listenerClosed };
// How an accept loop goes on after accepting failed, from the first IoError
// or base::SystemError in err's tree: at once when only the pending
// connection failed, never once the listener was closed, and after a pause
// otherwise (descriptors or memory ran out, or a failure nobody knows).
AcceptFailure acceptFailure(const base::Error& err);

// Why an HTTP message read from a peer was refused: its head or body broke
// the reader's size limit, or it was no valid HTTP/1.1 message. none for
// anything else, a stream that ended early included.
enum class HttpMessageProblem { none, headTooLarge, bodyTooLarge, malformed };
HttpMessageProblem httpMessageProblem(const base::Error& err);

}  // namespace net
