// The project's one HTTPS client: HTTP/1.1 over TLS, nothing done behind the
// caller's back. No proxy (the environment is never read), no cookies, no
// redirects followed (a 3xx is returned like any response), no content
// decoding (chunked transfer coding is undone, content codings are not), no
// Accept-Encoding or User-Agent unless the caller sets one. Calls block the
// calling thread on the shared I/O loop (net/io_pool.h) and must not be made
// from that loop's threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "net/errors.h"
#include "net/tls.h"

namespace net {

struct ClientOptions {
  // tls.alpn may only hold "http/1.1": this client speaks nothing else.
  TlsOptions tls;
  // A zero or negative duration means no limit.
  // DNS, TCP connect and TLS handshake together.
  std::chrono::milliseconds connectTimeout{10000};
  // Writing the request; then, once it is written, awaiting the response
  // headers (each under its own limit of this length).
  std::chrono::milliseconds headerTimeout{30000};
  // Each body read (an idle limit, not a limit on the whole body).
  std::chrono::milliseconds readTimeout{30000};
  // The whole exchange, body included; 0 means none.
  std::chrono::milliseconds totalTimeout{0};
  // fetch() reads at most bodyLimit+1 bytes, so a body longer than
  // bodyLimit shows as body.size() > bodyLimit.
  size_t bodyLimit = 16 << 20;
  // Idle keep-alive connections kept per "host:port"; 0 disables reuse.
  size_t maxIdlePerHost = 4;
  // Idle connections kept in all; the longest idle one goes first.
  size_t maxIdleTotal = std::numeric_limits<size_t>::max();
  // An idle connection is closed once it has been idle this long.
  std::chrono::milliseconds idleTimeout{60000};
  // When set, every request fails at once with this error and no connection
  // is made (a client that must not download).
  base::Error refuseAll{};
  // When set, any 3xx answer fails open() and fetch() with this error instead
  // of coming back as a response (for callers that must refuse redirects
  // with a text of their own).
  base::Error redirectError{};
  // Test only: "host:port" (as HttpsUrl::authority() spells it) -> a port
  // on 127.0.0.1. TLS still verifies the URL's host. Never read from a file
  // or an argument.
  std::map<std::string, uint16_t> connectTo;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in order after Host. A caller's Host replaces ours; Content-Length
  // and Transfer-Encoding are the client's own and are refused here.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Overrides ClientOptions::bodyLimit for fetch().
  std::optional<size_t> bodyLimit{};
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The first value of the header, matched without regard to case; empty
  // when absent.
  std::string header(std::string_view name) const;
};

class HttpsClient;

// The size of each of a stream's two blocks for ResponseStream::readBlock.
// Smaller ones cost more hand-offs, larger ones no longer stay in the cache
// between the loop that fills them and the caller that reads them.
inline constexpr size_t kBodyBlockSize = 512 << 10;

// A response whose body is still on the wire. Reads use the Context given to
// open() unless one is passed; each read is bounded by readTimeout and by the
// total deadline. The connection returns to the pool once the body has been
// read to its end; destroying the stream earlier closes the connection.
// After an error every further read returns the same error.
class ResponseStream : public base::Reader {
 public:
  ~ResponseStream() override;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  int status() const;
  // First value, case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;
  // The declared Content-Length, if any (absent for chunked bodies).
  std::optional<uint64_t> contentLength() const;

  // 0 at the end of the body. A body that ends before its declared length
  // or its last chunk is an error, never a short end.
  base::Result<size_t> read(std::span<char> buf) override;
  base::Result<size_t> read(const base::Context& ctx, std::span<char> buf);

  // For a large body read to its end: the next at most max bytes, as a view
  // into the stream's own buffer that stays valid until the next call on the
  // stream or its end; empty only once the body has ended (or for max 0).
  // Where read() hands over what has arrived so far, this waits until a
  // block of kBodyBlockSize is in (or the body ends), and while the caller
  // works on one block the stream already reads the next: one hand-off per
  // block and no copy. idle (the readTimeout option when not given) bounds
  // each wait for the next byte, not the whole block, and fails with
  // ErrReadTimeout; the total deadline stays as it is; ctx ends a call's
  // wait. The connection returns to the pool at the call after the last
  // block, or when the stream ends. read() may follow, copying out of the
  // blocks.
  base::Result<std::span<const char>> readBlock(const base::Context& ctx, size_t max);
  base::Result<std::span<const char>> readBlock(const base::Context& ctx, size_t max,
                                                std::chrono::nanoseconds idle);

  struct Impl;
  explicit ResponseStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class HttpsClient {
 public:
  // Builds the TLS context once; fails when the TLS options do or ALPN
  // names another protocol than http/1.1.
  static base::Result<std::shared_ptr<HttpsClient>> create(ClientOptions opts);
  ~HttpsClient();

  // Sends the request and reads the whole response (see bodyLimit). Errors:
  // a URL or header the client refuses; ctx.cause() when ctx ends; the
  // Err*Timeout sentinels; IoError / TlsVerifyError for the connection.
  // Safe to call from many threads at once.
  base::Result<Response> fetch(const base::Context& ctx, const Request& req);
  // Like fetch() but returns once the headers are in; the body is read from
  // the stream, which keeps ctx for its reads.
  base::Result<std::unique_ptr<ResponseStream>> open(const base::Context& ctx, const Request& req);

  const ClientOptions& options() const;
  // Closes the pooled connections no request is using; those in use are
  // still handed back to the pool when their answer ends.
  void closeIdleConnections();

  struct Impl;

 private:
  explicit HttpsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
