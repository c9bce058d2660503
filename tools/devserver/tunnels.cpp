/*
 * Runs the echo for one accepted tunnel as a loop of asynchronous steps: read a piece, write it
 * back, read again. Only one read or write is pending at a time, so both can share pending_, while
 * a timer may run beside them. Each handler holds a shared pointer to the tunnel, which keeps it
 * and its owner alive until the last one is gone. Every ending goes through finish, which reports
 * once.
 */
#include "devserver/tunnels.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "devserver/http_server.h"

namespace devserver {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr size_t kReadPiece = 4096;

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(std::shared_ptr<void> owner, TlsStream& stream, beast::flat_buffer& buffered,
         const TunnelPlan& plan, std::function<void(const TunnelStats&)> done)
      : owner_(std::move(owner)),
        stream_(stream),
        plan_(plan),
        done_(std::move(done)),
        timer_(stream.get_executor()) {
    // Bytes the client sent right behind the CONNECT head are already in buffered; they are taken
    // over here so that the echo starts with them.
    pending_ = beast::buffers_to_string(buffered.data());
    buffered.consume(buffered.size());
  }

  void start() {
    // A limit of zero ends the tunnel at once, without waiting for the client to send something.
    if (plan_.cutAfterBytes && *plan_.cutAfterBytes == 0) return finish("cut after 0 bytes");
    if (plan_.cutAfter.count() > 0) {
      timer_.expires_after(plan_.cutAfter);
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->finish(fmt::format("cut after {} ms", self->plan_.cutAfter.count()));
      });
    }
    if (!pending_.empty()) {
      stats_.bytesIn += pending_.size();
      return echo();
    }
    read();
  }

 private:
  void read() {
    pending_.resize(kReadPiece);
    stream_.async_read_some(asio::buffer(pending_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->finish("client closed");
                              self->pending_.resize(n);
                              self->stats_.bytesIn += n;
                              self->echo();
                            });
  }

  // Sends pending_ back, or as much of it as the cut allows.
  void echo() {
    size_t send = pending_.size();
    bool cut = false;
    if (plan_.cutAfterBytes) {
      // Cannot wrap, because reaching the limit ends the tunnel, so bytesOut is still below it
      // here. With a limit of 5000 and two reads of 4096, the first echo leaves 904 to go, and the
      // second sends those 904 and cuts.
      uint64_t left = *plan_.cutAfterBytes - stats_.bytesOut;
      if (send >= left) {
        send = size_t(left);
        cut = true;
      }
    }
    asio::async_write(
        stream_, asio::buffer(pending_.data(), send),
        [self = shared_from_this(), send, cut](beast::error_code ec, size_t) {
          if (ec) return self->finish("client closed");
          self->stats_.bytesOut += send;
          if (cut)
            return self->finish(fmt::format("cut after {} bytes", *self->plan_.cutAfterBytes));
          self->read();
        });
  }

  // Drops TCP without a TLS goodbye: to the client a cut looks like a
  // connection lost, as it would from a real server.
  void finish(std::string how) {
    // The timer and a failing read or write can both arrive here, and closing the socket makes a
    // pending operation fail in turn; the first reason stands.
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    beast::error_code ec;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
    stats_.how = std::move(how);
    done_(stats_);
  }

  std::shared_ptr<void> owner_;
  TlsStream& stream_;
  TunnelPlan plan_;
  std::function<void(const TunnelStats&)> done_;
  asio::steady_timer timer_;
  std::string pending_;
  TunnelStats stats_;
  bool finished_ = false;
};

}  // namespace

void runTunnel(std::shared_ptr<void> owner, TlsStream& stream, beast::flat_buffer& buffered,
               const TunnelPlan& plan, std::function<void(const TunnelStats&)> done) {
  std::make_shared<Tunnel>(std::move(owner), stream, buffered, plan, std::move(done))->start();
}

}  // namespace devserver
