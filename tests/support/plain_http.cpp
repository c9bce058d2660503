/*
 * Speaks HTTP/1.1 over one loopback TCP connection, making asynchronous Beast operations look
 * blocking. Connecting, sending and reading each set the stream's deadline, start an operation
 * whose handler stores its error code in a local, and drive the io_context until it completes.
 * This detour is needed because tcp_stream's deadline applies only to asynchronous operations. A
 * failed connect is kept in connectError, which send and readResponse hand back.
 */
#include "support/plain_http.h"

#include <strings.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string PlainResponse::header(std::string_view name) const {
  // Comparing sizes first keeps strncasecmp inside name, which need not be null-terminated, and
  // stops "Content" from matching "Content-Type".
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  return {};
}

size_t PlainResponse::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& [n, v] : headers)
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) ++count;
  return count;
}

std::string plainRequest(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body) {
  // Nothing is validated or escaped. A 5-byte body adds "Content-Length: 5" even if headers
  // already holds one.
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

struct PlainHttpConnection::Impl {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  // Kept across calls: bytes read beyond one answer stay here for the next readResponse.
  beast::flat_buffer buffer;
  std::chrono::milliseconds limit;
  base::Error connectError;

  // Runs the one operation started before it to its end.
  void run() {
    // A context that has run out of work counts as stopped, and run() would return at once without
    // this.
    ioc.restart();
    ioc.run();
  }
};

PlainHttpConnection::PlainHttpConnection(uint16_t port, std::chrono::milliseconds limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->limit = limit;
  // The handler writes to this local by reference, which holds because run() returns only after
  // the handler has been called.
  error_code result;
  impl_->stream.expires_after(limit);
  impl_->stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                              [&](error_code ec) { result = ec; });
  impl_->run();
  if (result) impl_->connectError = base::newError("connect: " + result.message());
}

PlainHttpConnection::~PlainHttpConnection() = default;

base::Error PlainHttpConnection::send(std::string_view bytes) {
  if (impl_->connectError) return impl_->connectError;
  error_code result;
  impl_->stream.expires_after(impl_->limit);
  asio::async_write(impl_->stream, asio::buffer(bytes.data(), bytes.size()),
                    [&](error_code ec, size_t) { result = ec; });
  impl_->run();
  return result ? base::newError("send: " + result.message()) : base::Error{};
}

base::Result<PlainResponse> PlainHttpConnection::readResponse(bool head) {
  if (impl_->connectError) return impl_->connectError;
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default cap on body size, which would turn a large answer into an error.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length; without skip the parser would wait for that
  // body until the deadline.
  parser.skip(head);
  error_code result;
  impl_->stream.expires_after(impl_->limit);
  http::async_read(impl_->stream, impl_->buffer, parser,
                   [&](error_code ec, size_t) { result = ec; });
  impl_->run();
  if (result) return base::newError("read response: " + result.message());
  const auto& msg = parser.get();
  PlainResponse r;
  r.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) r.headers.emplace_back(f.name_string(), f.value());
  r.body = msg.body();
  r.keepAlive = msg.keep_alive();
  return r;
}

bool PlainHttpConnection::waitClosed() {
  if (impl_->connectError) return true;
  // Set once, outside the loop, so a server that keeps sending cannot extend the wait.
  impl_->stream.expires_after(impl_->limit);
  for (;;) {
    error_code result;
    char scratch[4096];
    impl_->stream.async_read_some(asio::buffer(scratch),
                                  [&](error_code ec, size_t) { result = ec; });
    impl_->run();
    // Only the deadline means the connection is still open; an end of stream or a reset both count
    // as closed.
    if (result == beast::error::timeout) return false;
    if (result) return true;
  }
}

void PlainHttpConnection::shutdownSend() {
  error_code ignored;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A failed connect surfaces through send. The answer is read as one with a body, so a HEAD request
// needs PlainHttpConnection and readResponse(true) instead.
base::Result<PlainResponse> plainExchange(uint16_t port, std::string_view request) {
  PlainHttpConnection c(port);
  if (base::Error err = c.send(request)) return err;
  return c.readResponse();
}

}  // namespace testsupport
