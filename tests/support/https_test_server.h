// A scriptable HTTPS/1.1 server on 127.0.0.1 for network tests: it serves
// fixed files, plays scripted answers (delays, truncation, resets, false
// lengths) and records every request. Bytes go out exactly as scripted: it
// never compresses, decodes or reframes a body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace testsupport {

struct RecordedRequest {
  std::string method, target;                                // target as sent, e.g. "/chunks/ab?x"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // after chunked framing is removed
  size_t connection = 0;   // 1-based number of the TLS connection it came on
  std::string serverName;  // SNI the client sent; "" if none
  std::string alpn;        // protocol agreed by ALPN; "" if none

  std::string header(std::string_view name) const;  // first match, case-insensitive; "" if none
  bool hasHeader(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  // Extra headers, sent in this order. A Content-Length or Transfer-Encoding
  // here replaces the Content-Length the server would add.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delayBeforeHeaders{0};
  // The body goes out in pieces of bodyPieceSize with this pause between.
  std::chrono::milliseconds delayBetweenBodyBytes{0};
  size_t bodyPieceSize = 1;
  std::optional<size_t> truncateAfter{};  // send only this many body bytes, then close
  std::optional<uint64_t> contentLength{};  // Content-Length to announce instead of body.size()
  bool resetConnection = false;           // abort with a TCP RST (SO_LINGER 0) before answering
  bool closeAfter = false;                // "Connection: close" and close after the answer
  // When the server closes (closeAfter, truncateAfter, client asked to):
  // drop TCP without a TLS close_notify, so the client sees a truncated
  // stream rather than a clean end.
  bool abruptClose = false;
};

struct HttpsTestServerOptions {
  TestCertificates certs = makeTestCertificates();  // or supply your own
  std::string alpn{};  // the one protocol to agree on when the client offers it; empty = none
};

// All methods are thread-safe. Each connection is served asynchronously, so
// any number of them (slow ones included) run at once.
class HttpsTestServer {
 public:
  // Listens on 127.0.0.1 at an ephemeral port at once; TLS 1.2 and 1.3.
  // Aborts the test program when it cannot listen or load the certificates.
  explicit HttpsTestServer(HttpsTestServerOptions opts = {});
  // Stops at once: pending delays are cut short and connections dropped. It
  // waits only for handler calls already running.
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  uint16_t port() const;
  std::string baseURL() const;  // "https://127.0.0.1:<port>"
  const TestCertificates& certs() const;

  // 200 with body for GET/HEAD of exactly this path (target without query);
  // 405 for other methods. Replaces any script for path.
  void serveFile(const std::string& path, std::string body);
  // Answers requests to path with the responses in order; the last one
  // repeats. Replaces any file or earlier script for path; an empty list
  // removes the script.
  void script(const std::string& path, std::vector<ScriptedResponse> responses);
  // Called for paths neither served nor scripted (default: 404); an empty
  // function restores the default. Runs on a thread of its own per call in
  // progress, so it may block (e.g. to hold several requests at once), but
  // it must return: the destructor waits for it. An exception it throws
  // becomes a 500 whose body is the exception's text.
  void setHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;       // all, in arrival order
  size_t requestCount(const std::string& path) const;  // by path (target without query)
  size_t connectionCount() const;                      // TLS connections accepted (handshake done)
  size_t tcpConnectionCount() const;  // TCP connections accepted, failed TLS included
  // Forgets recorded requests; connection counts and script positions stay.
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
