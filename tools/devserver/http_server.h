// The HTTPS/1.1 side of devserver: TLS listeners on 127.0.0.1, one session
// per connection that reads requests with hard limits, asks a Router for the
// answer, applies the script's faults and writes the answer byte for byte,
// or hands the connection to a tunnel after a CONNECT. Nothing a client sends
// ends the process: a request that cannot be parsed, is too large or names
// an unsafe path gets a status and a log line, and only its connection ends.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "devserver/request_log.h"
#include "devserver/script.h"
#include "platform/files.h"

namespace devserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Largest request head and body any port reads; a larger one is answered
// 431 or 413 and its connection closed.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;
inline constexpr size_t kMaxBodyBytes = 1024 * 1024;

struct Request {
  std::string server;  // the listener's name: "realm", "content" or "control"
  std::string method;  // as sent
  std::string target;  // as sent
  // The target's path with every escape decoded, or empty when the target
  // is not in origin form or a segment is unsafe (".", "..", an encoded "/"
  // or "\", a NUL); the session answers those 400 before any router sees
  // them.
  std::string path;
  std::string query;  // as sent, without "?"
  Headers headers;
  std::string body;
  std::string alpn;  // agreed by ALPN; "" when none
  std::string sni;   // "" when none
  uint64_t connection = 0;

  // First value, name matched without regard to case; "" when absent.
  std::string header(std::string_view name) const;
  // Every value of the header, in order.
  std::vector<std::string> headerValues(std::string_view name) const;
};

// How a tunnel's stream runs once its CONNECT was answered 200.
struct TunnelPlan {
  std::string path;
  std::string greeting;                   // sent in the same write as the 200
  std::optional<uint64_t> cutAfterBytes;  // drop the connection once this many were echoed
  std::chrono::milliseconds cutAfter{0};  // drop it this long after the 200; 0: never
};

struct Reply {
  int status = 200;
  Headers headers;  // sent as given; Content-Length is the session's own
  std::string body;
  // When set, the body is fileLength bytes of this file from fileOffset.
  std::shared_ptr<const platform::Fd> file;
  int64_t fileOffset = 0;
  int64_t fileLength = 0;
  bool headOnly = false;  // HEAD: the length is announced, no body sent
  std::string note;       // why, for the log
  // Faults a script adds.
  std::chrono::milliseconds delay{0};
  std::optional<uint64_t> stallAfterBytes;
  std::chrono::milliseconds stallFor{0};
  std::optional<uint64_t> cutAfterBytes;  // send this much of the body, then drop
  bool close = false;
  // A 200 to CONNECT with a plan turns the connection into this tunnel.
  std::optional<TunnelPlan> tunnel;

  uint64_t bodyLength() const { return file ? uint64_t(fileLength) : body.size(); }
};

// A JSON answer {"error": note} with the status.
Reply errorReply(int status, std::string note);

class Router {
 public:
  virtual ~Router() = default;
  // Called on an I/O thread, so it must not block for long; any number of
  // calls may run at once.
  virtual Reply route(const Request& req) = 0;
};

// The event loop all listeners share.
class Loop {
 public:
  Loop();
  ~Loop();  // stop()
  boost::asio::io_context& ioc() { return ioc_; }
  void run(size_t threads);
  // Ends every connection and joins the threads.
  void stop();

 private:
  boost::asio::io_context ioc_;
  std::vector<std::thread> threads_;
};

struct TlsIdentity {
  std::string chainPem;  // leaf first
  std::string keyPem;
};

class Listener {
 public:
  // Binds 127.0.0.1:port (0: a free one) at once; accepts nothing before
  // start(). The protocol agreed by ALPN is "http/1.1" when the client
  // offers it, else none. Errors: the bind's or the certificate's.
  static base::Result<std::unique_ptr<Listener>> bind(Loop& loop, std::string name, uint16_t port,
                                                      const TlsIdentity& identity);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // router, script and log must outlive the loop's threads.
  void start(Router& router, Script& script, RequestLog& log);
  uint16_t port() const;
  const std::string& name() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devserver
