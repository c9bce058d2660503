// Errors of the network layer that callers tell apart: the deadline
// sentinels by identity (base::is), socket and certificate failures by type
// (base::as).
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

}  // namespace net
