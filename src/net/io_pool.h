// The process's shared Asio event loop: one io_context run by a few threads,
// created on first use and stopped and joined at exit. Network objects put
// their sockets and timers on it and block their callers, never its threads.
#pragma once

#include <boost/asio/io_context.hpp>

namespace net {

boost::asio::io_context& sharedIoContext();

// True on one of the shared loop's threads, where blocking calls would stall
// every connection in the process.
bool onSharedIoThread();

}  // namespace net
