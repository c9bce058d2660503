// The byte stream of an accepted tunnel: devserver plays the game server's
// side with an echo peer, which sends every byte it receives straight back.
// A script can make it greet the client first (the greeting goes out in the
// same write as the 200, as a real server's first bytes may) and cut the
// connection after so many echoed bytes or so long after the 200.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace devserver {

struct TunnelPlan;

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

struct TunnelStats {
  uint64_t bytesIn = 0;   // from the client
  uint64_t bytesOut = 0;  // echoed back (the greeting not counted)
  std::string how;  // "client closed", "cut after N bytes", "cut after N ms", "server stopped"
};

// Echoes on stream, starting with the bytes left in buffered after the
// CONNECT head, until the client ends, a cut comes or the loop stops. owner
// keeps stream and buffered alive; done is called once, on the stream's
// strand, when the tunnel has ended and the connection is closed.
void runTunnel(std::shared_ptr<void> owner, TlsStream& stream, boost::beast::flat_buffer& buffered,
               const TunnelPlan& plan, std::function<void(const TunnelStats&)> done);

}  // namespace devserver
