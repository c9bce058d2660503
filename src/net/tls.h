// The one place TLS client contexts are made: TLS 1.2 or later, peer
// verification against the system roots and/or extra PEM roots, and the
// per-connection name checks.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace net {

struct TlsOptions {
  // Trust the system's default CA store.
  bool systemRoots = true;
  // Further trust anchors, each a PEM text holding one or more certificates.
  // Any certificate in them may anchor a chain (partial chains are allowed),
  // so an intermediate or a pinned leaf works too.
  std::vector<std::string> extraRootsPem;
  // ALPN protocols offered, in order of preference; none when empty.
  std::vector<std::string> alpn;
  // When set, SNI and the certificate name check use this name instead of
  // each URL's host (a client pinned to one server). Empty: the URL's host.
  std::string serverName;
};

// A client context that verifies the peer. Fails when a PEM in
// extraRootsPem holds no certificate or a malformed one (the error names it by
// its 1-based position), or when an ALPN name is empty or longer than 255
// bytes.
base::Result<std::shared_ptr<boost::asio::ssl::context>> makeTlsContext(const TlsOptions& opts);

// Every certificate of a PEM text that decodes, written again as PEM, so
// that a bundle with one damaged block still yields the others; blocks of
// other kinds and text between blocks are passed over. Fails only when no
// certificate decodes.
base::Result<std::string> pemCertificates(std::string_view pem);

// Sets up one connection of a context from makeTlsContext for `host`: a DNS
// name gets SNI and host name verification; an IP literal (no brackets) gets
// IP address verification and no SNI. Call before the handshake.
base::Error prepareTlsConnection(SSL* ssl, std::string_view host);

// Null when the system's default CA store loads and holds at least one
// certificate; else why not.
base::Error systemRootsAvailable();

// True for an IPv4 or IPv6 literal (no brackets).
bool isIpLiteral(std::string_view host);

}  // namespace net
