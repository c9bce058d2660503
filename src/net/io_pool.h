// The process's shared Asio event loops: a few io_contexts with a thread
// each, created on first use and stopped and joined at exit. Each call of
// sharedIoContext() hands out the next loop in turn, so the objects built on
// them spread over the threads while all handlers of one object run on one
// thread. Network objects put their sockets and timers on them and block
// their callers, never their threads.
#pragma once

#include <boost/asio/io_context.hpp>

namespace net {

boost::asio::io_context& sharedIoContext();

// True on one of the shared loops' threads, where blocking calls would stall
// every connection on that loop.
bool onSharedIoThread();

}  // namespace net
