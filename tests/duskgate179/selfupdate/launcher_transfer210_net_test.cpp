/*
 * Exercises the launcher's control document fetch and its general download against a scripted TLS
 * server. Each test scripts one path, performs the transfer with small limits, and checks the
 * result together with the number of requests, which shows whether an outcome was retried.
 * Truncated and stalled answers are tried up to three times, while finished answers with an error
 * are not. The remaining tests separate the idle limit, the overall limit and the caller's
 * cancellation, which end a transfer with different messages.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "duskgate179/selfupdate/launcher_transfer210.h"
#include "duskgate179/startup/errors.h"
#include "net/https_client.h"
#include "support/https_test_server.h"
#include "support/trusting_client.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::ScriptedResponse;

constexpr std::string_view kLabel = "讀取登入器更新策略";
constexpr std::string_view kKept = "現有登入器已保留";

class LauncherTransferTest : public ::testing::Test {
 protected:
  LauncherTransferTest() {
    net::ClientOptions o = testsupport::trustingTestCa(server_.certs().caPem);
    // Bound to another server's name, as the realm client is: the transfer
    // must verify each URL's own host instead.
    o.tls.serverName = "realm.example.invalid";
    client_ = net::HttpsClient::create(std::move(o)).value();
  }

  std::string url(std::string_view path) const { return server_.baseURL() + std::string(path); }

  base::Result<std::string> fetch(std::string_view path, size_t max = 64,
                                  LauncherTransferLimits limits = fast()) {
    return fetchControlContext241(base::Context::background(), *client_, url(path), max, limits);
  }

  // Overall time, longest wait for data, and pause between attempts, in that order. The 10 ms
  // pause keeps tests with retries short.
  static LauncherTransferLimits fast() { return {5s, 2s, 10ms}; }

  testsupport::HttpsTestServer server_;
  std::shared_ptr<net::HttpsClient> client_;
};

TEST_F(LauncherTransferTest, SendsIdentityAndNoCacheFromTheSecondAttempt) {
  // The first body arrives completely over HTTP but stops in the middle of its JSON, which is
  // enough to cause a second attempt. Only that attempt asks caches to step aside.
  server_.script("/p", {{.body = "{\"payload\":"}, {.body = "{\"ok\":true}"}});
  auto got = fetch("/p");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "{\"ok\":true}");
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.header("Accept-Encoding"), "identity");
  EXPECT_FALSE(reqs[0].hasHeader("Cache-Control"));
  EXPECT_EQ(reqs[1].header("Cache-Control"), "no-cache");
}

// What matters is whether the document stops before its end, not whether it is valid. "{]" is
// returned as it stands after one request, while an empty body or an open object is fetched again.
TEST_F(LauncherTransferTest, RetriesOnlyDocumentsThatStopTooEarly) {
  struct Case {
    std::string name;
    std::vector<ScriptedResponse> script;
    std::string want;  // the bytes kept; empty for an error
    std::string errorStart;
    size_t requests;
    // Left empty where only the message is checked; the check at the end of the loop then passes
    // without comparing.
    base::Error cause{};
  } cases[] = {
      {"complete but malformed", {{.body = "{]"}}, "{]", "", 1},
      {"empty body", {{.body = ""}, {.body = "[]"}}, "[]", "", 2},
      {"body cut by the server",
       {{.body = "{\"a\":\"0123456789\"}", .truncateAfter = 6, .abruptClose = true},
        {.body = "{}"}},
       "{}",
       "",
       2},
      {"connection reset", {{.resetConnection = true}, {.body = "{}"}}, "{}", "", 2},
      {"exactly the limit",
       {{.body = "\"" + std::string(62, 'x') + "\""}},
       "\"" + std::string(62, 'x') + "\"",
       "",
       1},
      {"one byte over the limit",
       {{.body = "\"" + std::string(63, 'x') + "\""}},
       "",
       "讀取登入器更新策略失敗，現有登入器已保留。遠端管理內容過大",
       1},
      {"server error",
       {{.status = 500, .body = "{}"}},
       "",
       "讀取登入器更新策略失敗，現有登入器已保留。伺服器回傳 HTTP 500",
       1},
      {"redirect",
       {{.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}}},
       "",
       "讀取登入器更新策略失敗，現有登入器已保留。拒絕更新位址重新導向",
       1,
       ErrLauncherRedirect},
      {"cut off every time",
       {{.body = "{\"a\":"}},
       "",
       "讀取登入器更新策略中斷，已嘗試 3 次。現有登入器已保留，請檢查網路後重新開啟登入器。"
       "unexpected EOF",
       3,
       base::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    // The index in the table gives each case its own path, so request counts do not add up across
    // cases.
    std::string path = "/" + std::to_string(&c - cases);
    server_.script(path, c.script);
    auto got = fetch(path);
    EXPECT_EQ(server_.requestCount(path), c.requests) << c.name;
    if (c.errorStart.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message().substr(0, c.errorStart.size()), c.errorStart) << c.name;
      EXPECT_TRUE(!c.cause || base::is(got.error(), c.cause)) << c.name;
    }
  }
}

TEST_F(LauncherTransferTest, AStalledServerIsTriedThreeTimes) {
  struct Case {
    std::string name;
    // Both delays of 20 s far exceed the 100 ms idle limit used below. In the second case three
    // bytes arrive before the stall, so the limit has to hold during the body too.
    ScriptedResponse stall;
  } cases[] = {
      {"before the headers", {.body = "{}", .delayBeforeHeaders = 20s}},
      {"inside the body", {.body = "{\"a\":1}", .delayBetweenBodyBytes = 20s, .bodyPieceSize = 3}},
  };
  for (const auto& c : cases) {
    std::string path = "/stall" + std::to_string(&c - cases);
    server_.script(path, {c.stall});
    // Three waits of 100 ms and two pauses of 10 ms come to about 320 ms, well within the overall
    // 5 s, so it is the idle limit that produces the error.
    auto got = fetch(path, 64, {5s, 100ms, 10ms});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(),
              std::string(kLabel) +
                  "中斷，已嘗試 3 次。現有登入器已保留，請檢查網路後重新開啟登入器。"
                  "等待網路資料逾時：context deadline exceeded")
        << c.name;
    EXPECT_TRUE(base::is(got.error(), errNetworkWaitTimeout)) << c.name;
    EXPECT_EQ(server_.requestCount(path), 3u) << c.name;
  }
}

TEST_F(LauncherTransferTest, TheIdleLimitCountsOnlyWhileAReadWaits) {
  // Ten pieces 50 ms apart take far longer than the idle limit in all, but
  // no single read waits that long. The client handed in gives up on a read
  // after 20 ms: the transfer's own idle limit is the one that counts.
  server_.script("/slow",
                 {{.body = "[0,1,2,3,4]", .delayBetweenBodyBytes = 50ms, .bodyPieceSize = 1}});
  // Starts from the fixture client's options, so the trusted CA and the foreign server name still
  // apply and only the read timeout differs.
  net::ClientOptions impatient = client_->options();
  impatient.readTimeout = 20ms;
  auto client = net::HttpsClient::create(std::move(impatient)).value();
  auto got = fetchControlContext241(base::Context::background(), *client, url("/slow"), 64,
                                    {10s, 400ms, 10ms});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "[0,1,2,3,4]");
  EXPECT_EQ(server_.requestCount("/slow"), 1u);

  // A consumer that dwells between reads longer than the idle limit: the
  // body is already at hand, so no read waits.
  server_.serveFile("/fast", "abc");
  std::string seen;
  base::Error err =
      downloadForLauncher210(base::Context::background(), *client_, url("/fast"), kLabel,
                             {10s, 100ms, 10ms}, [&](launcherIdleReader231& body) -> base::Error {
                               char c;
                               for (;;) {
                                 // Reads one byte at a time, and a count of zero marks the end of
                                 // the body. Three sleeps of 250 ms each exceed the 100 ms idle
                                 // limit, so a timer that kept running between reads would end the
                                 // transfer.
                                 auto n = body.read(std::span<char>(&c, 1));
                                 if (!n) return n.error();
                                 if (*n == 0) return {};
                                 seen += c;
                                 std::this_thread::sleep_for(250ms);
                               }
                             });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(seen, "abc");
  EXPECT_EQ(server_.requestCount("/fast"), 1u);
}

TEST_F(LauncherTransferTest, TheOverallLimitEndsAWaitBetweenAttempts) {
  server_.script("/cut", {{.body = ""}});
  // The empty body calls for another attempt, but the pause before it is 30 s and the overall
  // limit only 300 ms. The deadline therefore falls within the pause, and the message counts one
  // attempt.
  auto got = fetch("/cut", 64, {300ms, 2s, 30s});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            std::string(kLabel) +
                "逾時，已嘗試 1 次。現有登入器已保留，請檢查網路後重新開啟登入器。"
                "context deadline exceeded");
  EXPECT_EQ(server_.requestCount("/cut"), 1u);
}

TEST_F(LauncherTransferTest, TheCallersCancellationEndsTheTransfer) {
  server_.serveFile("/p", "{}");
  base::Context ctx = base::Context::background().withCancel();
  // Cancelled before the call, so the result does not depend on timing. The message must speak of
  // cancellation, not of a timeout or an interruption.
  ctx.cancel();
  auto got = fetchControlContext241(ctx, *client_, url("/p"), 64, fast());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            std::string(kLabel) + "已取消，" + std::string(kKept) + "。context canceled");
}

TEST_F(LauncherTransferTest, RefusesAnAddressThatIsNotHttps) {
  // The scheme is checked before anything is sent. The message stands alone, without the label and
  // the attempt count that transfer errors carry.
  auto got = fetchControlContext241(base::Context::background(), *client_, "http://127.0.0.1:1/p",
                                    64, fast());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "遠端管理位址必須使用 HTTPS");
  EXPECT_EQ(server_.tcpConnectionCount(), 0u);
}

}  // namespace
}  // namespace duskgate
