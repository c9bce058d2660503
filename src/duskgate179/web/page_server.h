// The local web page's HTTP/1.1 server: plain TCP on 127.0.0.1 only, its
// I/O on the one thread that calls serve(), each request's handler on a task
// of its own, so a slow action never holds up another request.
//
// A connection's request is read under two deadlines counted from its start
// (the accept, or the first byte of a kept-alive connection's next request):
// headerTimeout for the request line and headers, readTimeout for the whole
// request. A deadline that passes closes the connection without an answer.
// The answer is then written under writeTimeout counted from the moment the
// handler has it ready, not from the request: an action that takes longer
// than the write limit (a sign-in's network steps) still gets its answer to
// the player. Headers over maxHeaderBytes get 431, a request that does not
// parse 400, both with the connection closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace duskgate {

struct PageServerLimits {
  std::chrono::milliseconds headerTimeout{3000};
  std::chrono::milliseconds readTimeout{6000};
  std::chrono::milliseconds writeTimeout{25000};
  // How long a kept-alive connection waits for its next request.
  std::chrono::milliseconds idleTimeout{6000};
  // The request line and headers together.
  size_t maxHeaderBytes = 8192;
  // A body over this is not read: the handler sees bodyTooLarge and the
  // connection closes after the answer.
  size_t bodyLimit = 65536;
};

struct PageRequest {
  std::string method;                                        // as sent: "GET", "PUT"...
  std::string target;                                        // as sent: "/launch/ab?x"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;                                          // empty when bodyTooLarge
  bool bodyTooLarge = false;

  // Every value of the header called name in any letter case, in order.
  std::vector<std::string> headerValues(std::string_view name) const;
};

struct PageResponse {
  int status = 200;
  // Sent in this order; Content-Length and Connection are the server's.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Runs on the request's own task. ctx ends when the client goes away (its
// end of the connection closes) or the server closes.
using PageHandler = std::function<PageResponse(const base::Context& ctx, const PageRequest& req)>;

class PageServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks; "listen: <reason>" on
  // failure.
  static base::Result<std::unique_ptr<PageServer>> listenLoopback(PageServerLimits limits = {});
  // Closes the listener (also when serve() never ran).
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  uint16_t port() const;

  // Serves on the calling thread until close(); request contexts are
  // children of parent. Returns null once closed, or the failure of the
  // listener ("accept: <reason>"), having closed everything. Waits for the
  // handlers still running, whose contexts have ended. Call once.
  base::Error serve(const base::Context& parent, PageHandler handler);

  // Closes the listener and every open connection at once and ends the
  // contexts of running handlers. Never blocks: safe from any thread and
  // from a Context callback. Later calls do nothing; called before serve(),
  // serve() returns at once.
  void close();

  struct Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace duskgate
