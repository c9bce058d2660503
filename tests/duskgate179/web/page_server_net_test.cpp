// The page's HTTP server on its own, with short limits and handlers that
// show what reached them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "duskgate179/web/page_server.h"
#include "support/plain_http.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::PlainHttpConnection;
using testsupport::plainRequest;

// Joins method, target and body with single spaces, so a request without a body ends in a space,
// as in "GET /one ".
PageResponse echo(const base::Context&, const PageRequest& req) {
  return {200, {{"Content-Type", "text/plain"}}, req.method + " " + req.target + " " + req.body};
}

// Runs a server on its own thread for one test. The wrapper counts requests before passing them
// on, so calls shows how many got as far as a handler.
class Served {
 public:
  explicit Served(PageServerLimits limits, PageHandler handler = echo) {
    auto s = PageServer::listenLoopback(limits);
    EXPECT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    thread_ = std::thread([this, handler] {
      result_ = server_->serve(base::Context::background(), [this, handler](auto& ctx, auto& req) {
        ++calls;
        return handler(ctx, req);
      });
    });
  }
  ~Served() { stop(); }
  base::Error stop() {
    // Closing comes first, because serve would otherwise keep running and the join would not
    // return. The joinable check lets a test call stop and the destructor call it again. result_
    // is read after the join, when the thread can no longer write it.
    server_->close();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  uint16_t port() const { return server_->port(); }
  // Atomic because handlers run off the test's thread.
  std::atomic<int> calls{0};

 private:
  std::unique_ptr<PageServer> server_;
  std::thread thread_;
  base::Error result_;
};

PageServerLimits shortLimits() {
  PageServerLimits l;
  l.headerTimeout = 300ms;
  l.readTimeout = 600ms;
  l.idleTimeout = 300ms;
  return l;
}

TEST(PageServer, SlowRequestsAreClosedAtTheirDeadlinesUnanswered) {
  Served s(shortLimits());
  struct Case {
    std::string what, first;
    // 200 bytes at 30 ms each take about 6 seconds, far past the 300 and 600 ms limits. A deadline
    // that restarted with each byte would let them through. The body stops at 199 of 200 bytes so
    // the request stays incomplete.
    std::string trickle;  // sent a byte every 30 ms after `first`
  } cases[] = {
      {"headers that never end", "GET / HTTP/1.1\r\nHost: a\r\n", ""},
      {"headers sent a byte at a time", "GET / HTTP/1.1\r\n", std::string(200, 'X')},
      {"a body that never ends", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"a body sent a byte at a time", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 200\r\n\r\n",
       std::string(199, 'x')},
      {"a connection that sends nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlainHttpConnection conn(s.port());
    if (!c.first.empty()) {
      ASSERT_FALSE(conn.send(c.first));
    }
    bool cut = false;
    for (char b : c.trickle) {
      // Sending fails once the server has closed the connection. If the bytes run out first,
      // waitClosed below decides.
      if (conn.send(std::string(1, b))) {
        cut = true;
        break;
      }
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(cut || conn.waitClosed());
  }
  // None of these requests was complete, so none may reach the handler.
  EXPECT_EQ(s.calls, 0);
}

TEST(PageServer, KeptAliveConnectionIsClosedWhenIdle) {
  Served s(shortLimits());
  PlainHttpConnection conn(s.port());
  ASSERT_FALSE(conn.send(plainRequest("GET", "/a", {{"Host", "a"}})));
  auto r = conn.readResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->keepAlive);
  // The answer offered to keep the connection open, so this close comes from the idle limit.
  EXPECT_TRUE(conn.waitClosed());
}

TEST(PageServer, HeaderLimitAndMalformedRequests) {
  Served s(PageServerLimits{});
  // The 8200-byte header passes the 8192 limit by itself, while 8000 bytes plus the short lines
  // stay under it.
  struct Case {
    std::string what, request;
    int status;
  } cases[] = {
      {"headers over 8192 bytes",
       plainRequest("GET", "/", {{"Host", "a"}, {"X-Pad", std::string(8200, 'p')}}), 431},
      {"headers just under",
       plainRequest("GET", "/", {{"Host", "a"}, {"X-Pad", std::string(8000, 'p')}}), 200},
      {"no request line", "GARBAGE\r\n\r\n", 400},
      {"a bad header line", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlainHttpConnection conn(s.port());
    ASSERT_FALSE(conn.send(c.request));
    auto r = conn.readResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    // After a malformed request the server cannot tell where the next one would begin, so it
    // answers and closes.
    if (c.status != 200) {
      EXPECT_FALSE(r->keepAlive);
      EXPECT_TRUE(conn.waitClosed());
    }
  }
  EXPECT_EQ(s.calls, 1);
}

TEST(PageServer, PipelinedRequestsAreAnsweredInOrder) {
  Served s(PageServerLimits{});
  PlainHttpConnection conn(s.port());
  // The requests arrive in one write. The body of /two must be consumed to its exact length, or
  // its bytes would be read as the start of /three.
  ASSERT_FALSE(conn.send(plainRequest("GET", "/one", {{"Host", "a"}}) +
                         plainRequest("POST", "/two", {{"Host", "a"}}, "body") +
                         plainRequest("GET", "/three", {{"Host", "a"}, {"Connection", "close"}})));
  for (std::string want : {"GET /one ", "POST /two body", "GET /three "}) {
    auto r = conn.readResponse();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, want);
  }
  EXPECT_TRUE(conn.waitClosed());
}

TEST(PageServer, ExpectContinueGetsLeaveToSendTheBody) {
  Served s(PageServerLimits{});
  PlainHttpConnection conn(s.port());
  // Sends the headers and holds the body back until the interim 100 arrives.
  ASSERT_FALSE(conn.send(
      "POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = conn.readResponse();
  ASSERT_TRUE(interim) << interim.error().message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_FALSE(conn.send("abc"));
  auto r = conn.readResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "POST /f abc");
}

TEST(PageServer, ClientThatGoesAwayEndsItsHandlersContext) {
  // Declared before the server because the handler uses it by reference, and Served joins its
  // thread on destruction while the promise still exists.
  std::promise<bool> ended;
  auto seen = ended.get_future();
  Served s(PageServerLimits{}, [&](const base::Context& ctx, const PageRequest&) {
    // The 30-second wait outlasts the test's own 20 seconds, so a context that is not ended fails
    // the assertion below.
    ended.set_value(ctx.waitFor(30s));
    return PageResponse{};
  });
  {
    PlainHttpConnection conn(s.port());
    ASSERT_FALSE(conn.send(plainRequest("GET", "/", {{"Host", "a"}})));
  }
  ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(seen.get());
}

TEST(PageServer, CloseEndsRunningHandlersAndServeReturnsNoError) {
  std::promise<void> started;
  Served s(PageServerLimits{}, [&](const base::Context& ctx, const PageRequest&) {
    started.set_value();
    // Waits without a limit, so the handler returns when close ends its context.
    ctx.wait();
    return PageResponse{};
  });
  PlainHttpConnection conn(s.port());
  ASSERT_FALSE(conn.send(plainRequest("GET", "/", {{"Host", "a"}})));
  // Makes sure the handler is running before the server is stopped.
  started.get_future().wait();
  EXPECT_FALSE(s.stop());
  EXPECT_TRUE(conn.waitClosed());
}

TEST(PageServer, CloseBeforeServeMakesServeReturnAtOnce) {
  auto s = PageServer::listenLoopback();
  ASSERT_TRUE(s) << s.error().message();
  (*s)->close();
  // Runs on the test's own thread, so a close forgotten by serve would hang here.
  EXPECT_FALSE((*s)->serve(base::Context::background(), echo));
}

}  // namespace
}  // namespace duskgate
