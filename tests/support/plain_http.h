// A plain-HTTP client for the loopback page server: the request goes out as
// the bytes given (wrong Host, no Origin, odd methods and all), the answer is
// read and parsed by Beast. Every call is bounded by the connection's limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace testsupport {

struct PlainResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  bool keepAlive = false;

  // The first value, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

// "<method> <target> HTTP/1.1", the headers in order, a Content-Length when
// there is a body, then the body.
std::string plainRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body = "");

class PlainHttpConnection {
 public:
  explicit PlainHttpConnection(uint16_t port,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~PlainHttpConnection();
  PlainHttpConnection(const PlainHttpConnection&) = delete;
  PlainHttpConnection& operator=(const PlainHttpConnection&) = delete;

  base::Error send(std::string_view bytes);
  // The next answer; head: it answers a HEAD request (no body follows).
  base::Result<PlainResponse> readResponse(bool head = false);
  // Reads until the server ends the connection; true when it did so within
  // the limit (whatever it sent before is dropped).
  bool waitClosed();
  // Stops sending (the server reads an end of stream) but keeps reading.
  void shutdownSend();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection, and its answer.
base::Result<PlainResponse> plainExchange(uint16_t port, std::string_view request);

}  // namespace testsupport
