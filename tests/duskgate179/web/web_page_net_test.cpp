// The local web page end to end: serveWebPage on a thread of its own with a
// cancellable root context, a real launcher behind it (its realm a loopback
// test server), and plain HTTP requests written byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "duskgate179/launcher.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "duskgate179/startup/routes.h"
#include "duskgate179/web/web_page.h"
#include "support/https_test_server.h"
#include "support/launcher_config_fixture.h"
#include "support/plain_http.h"
#include "support/served_page.h"
#include "support/temp_dir.h"

namespace duskgate {
namespace {

using namespace std::chrono_literals;
using testsupport::plainExchange;
using testsupport::plainRequest;
using testsupport::PlainResponse;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kFullClientFirst = "請先下載並校驗完整客戶端。";

// Each test gets its own realm server, directory and launcher. Set up l_ before serve(), since the
// page's thread uses it from then on; later access to fields that both sides touch takes l_.mu.
class WebPage : public ::testing::Test {
 protected:
  WebPage() : settings_(testsupport::plainRouteBuild()) {}

  void SetUp() override {
    // The launcher's configuration names its trusted certificate by file path, so the test
    // server's CA has to be on disk before remote() is called.
    tmp_.writeFile("ca.pem", realmServer_.certs().caPem);
    launcherConfig realmCfg;
    realmCfg.Server = realmServer_.baseURL();
    realmCfg.TrustedCA = tmp_.join("ca.pem");
    auto realm = remote(realmCfg);
    ASSERT_TRUE(realm) << realm.error().message();
    l_.realm = *realm;
    l_.cfg.UserDir = tmp_.join("user");
    l_.cfg.InstallRoot = tmp_.join("game");
    // The position in this list is what the forms send as the mirror, counted from zero: "1" means
    // the b.example address.
    l_.cfg.Mirrors = {"https://a.example/r", "https://b.example/r"};
    l_.installRoot = tmp_.join("game");
    tmp_.makeDir("user");
  }

  // l_.host and l_.path are filled in when the page starts, so requests can be built only after
  // this call. A failed assertion leaves just this helper; the calling test runs on.
  void serve(PageServerLimits limits = {}) {
    page_.emplace(l_, limits);
    ASSERT_FALSE(page_->setupError()) << page_->setupError().message();
  }

  Headers pageHeaders(Headers extra = {}) const {
    Headers h{{"Host", l_.host}};
    for (auto& e : extra) h.push_back(std::move(e));
    return h;
  }

  // A form post from the page itself.
  PlainResponse post(const std::string& body) {
    // Host, Origin and content type are all correct here, so a refusal comes from the action
    // itself. If the exchange fails, the failure is recorded and an empty response is returned, so
    // callers can go on comparing without a check.
    auto r = plainExchange(page_->port(), plainRequest("POST", l_.path, formHeaders(), body));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PlainResponse{};
  }
  Headers formHeaders() const {
    return {{"Host", l_.host},
            {"Origin", "http://" + l_.host},
            {"Content-Type", "application/x-www-form-urlencoded"}};
  }

  PlainResponse get(const std::string& target, Headers headers) {
    auto r = plainExchange(page_->port(), plainRequest("GET", target, headers));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : PlainResponse{};
  }

  // Work counts as running while either the busy flag or a stop handle is set. The function takes
  // l_.mu itself, so call it without holding that lock.
  bool workRuns() {
    std::lock_guard lock(l_.mu);
    return l_.releaseView.Busy || l_.stopDownload;
  }

  // Declared first, so the build settings are in place before the other members are made and last
  // until those are gone.
  ScopedBuildSettings settings_;
  testsupport::TempDir tmp_;
  testsupport::HttpsTestServer realmServer_;  // answers 404 to everything
  launcher l_;
  std::optional<testsupport::ServedPage> page_;  // last: ends before the launcher
};

void expectSecurityHeaders(const PlainResponse& r, const std::string& what) {
  SCOPED_TRACE(what);
  const std::pair<std::string, std::string> expected[] = {
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors "
       "'none'; base-uri 'none'"},
      {"X-Content-Type-Options", "nosniff"}};
  for (const auto& [name, value] : expected) {
    // The count is checked besides the value, because a header sent twice could still show the
    // right value on lookup.
    EXPECT_EQ(r.headerCount(name), 1u) << name;
    EXPECT_EQ(r.header(name), value);
  }
}

TEST_F(WebPage, PrintsTheTwoAddressLinesOfARandomSecretPath) {
  serve();
  const std::regex lines(
      "QJ 測試區登入器\nhttp://127\\.0\\.0\\.1:([0-9]+)(/launch/[0-9a-f]{48})\n");
  std::smatch m;
  const std::string printed = page_->printed();
  // The whole output has to match, so any extra line fails. The first group is the port and the
  // second the path with its 48 hexadecimal digits; both must agree with what the launcher holds.
  ASSERT_TRUE(std::regex_match(printed, m, lines)) << printed;
  EXPECT_EQ(l_.host, "127.0.0.1:" + m[1].str());
  EXPECT_EQ(l_.path, m[2].str());

  launcher other;
  other.cfg = l_.cfg;
  // Both pages listen at the same time on the same address, so their ports must differ; the path
  // differs because each launcher gets its own.
  testsupport::ServedPage second(other);
  EXPECT_NE(other.path, l_.path);
  EXPECT_NE(other.host, l_.host);
}

TEST_F(WebPage, AnswersOnlyTheExactHostAndPath) {
  serve();
  const std::string port = std::to_string(page_->port());
  // Host and target are compared as exact text, apart from a query, which is ignored. A missing or
  // repeated Host is refused even when the value itself is right.
  struct Case {
    std::string what, target;
    Headers headers;
    int status;
  } cases[] = {
      {"the page", l_.path, {{"Host", l_.host}}, 200},
      {"a query is no other path", l_.path + "?x=1", {{"Host", l_.host}}, 200},
      {"localhost for 127.0.0.1", l_.path, {{"Host", "localhost:" + port}}, 404},
      {"the address without its port", l_.path, {{"Host", "127.0.0.1"}}, 404},
      {"no Host", l_.path, {}, 404},
      {"two Host headers", l_.path, {{"Host", l_.host}, {"Host", l_.host}}, 404},
      {"the root path", "/", {{"Host", l_.host}}, 404},
      {"the folder of the path", "/launch/", {{"Host", l_.host}}, 404},
      {"a longer path", l_.path + "/x", {{"Host", l_.host}}, 404},
      {"another secret", "/launch/" + std::string(48, 'a'), {{"Host", l_.host}}, 404},
      {"an absolute target", "http://" + l_.host + l_.path, {{"Host", l_.host}}, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlainResponse r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status);
    expectSecurityHeaders(r, c.what);
    // A wrong host and a wrong path get the same status, body and headers, so the answer does not
    // tell which of the two was wrong.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(r.body.find("<title>QJ 測試區 · 登入器</title>"), std::string::npos);
    }
  }
}

TEST_F(WebPage, PostFromAnotherOriginIsRefusedAndChangesNothing) {
  serve();
  const std::string port = std::to_string(page_->port());
  const std::string body = "action=confirm";
  const Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  struct Case {
    std::string what;
    Headers origin;
  } cases[] = {
      {"no Origin", {}},
      {"another port", {{"Origin", "http://127.0.0.1:" + std::to_string(page_->port() + 1)}}},
      {"localhost", {{"Origin", "http://localhost:" + port}}},
      {"https", {{"Origin", "https://" + l_.host}}},
      {"an opaque origin", {{"Origin", "null"}}},
      {"a trailing slash", {{"Origin", "http://" + l_.host + "/"}}},
      {"two Origin headers", {{"Origin", "http://" + l_.host}, {"Origin", "http://" + l_.host}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Host and content type are right and the body is a valid action, so the Origin alone can
    // cause the 403.
    Headers h = pageHeaders(c.origin);
    h.insert(h.end(), form.begin(), form.end());
    auto r = plainExchange(page_->port(), plainRequest("POST", l_.path, h, body));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "invalid origin\n");
    expectSecurityHeaders(*r, c.what);
  }
  // The page's thread is still serving, so the launcher is read under its lock. The missing file
  // shows that no install location was saved either.
  std::lock_guard lock(l_.mu);
  EXPECT_FALSE(l_.installConfirmed);
  EXPECT_FALSE(l_.releaseView.Busy);
  EXPECT_FALSE(tmp_.exists("user/launcher-install-location.json"));
}

TEST_F(WebPage, OversizeOrMalformedFormsAreInvalid) {
  serve();
  l_.installConfirmed = false;
  // Padding that brings a body to exactly n bytes.
  auto sized = [](std::string start, size_t n) {
    // The padding is a field of its own and leaves the action readable. For "action=confirm" and
    // 65537 the start grows to 19 bytes and 65518 are added. n must not be smaller than the start
    // with "&pad=", or the unsigned subtraction wraps.
    start += "&pad=";
    start.append(n - start.size(), 'x');
    return start;
  };
  // Every case ends in 400, so the body tells them apart: 65537 bytes give "invalid form", while
  // 65536 bytes are still parsed and give "invalid action".
  struct Case {
    std::string what, body;
    std::string contentType = "application/x-www-form-urlencoded";
    int status = 400;
  } cases[] = {
      {"one byte over the cap", sized("action=confirm", 65537)},
      {"far over the cap", sized("action=confirm", 1 << 20)},
      {"a bad escape", "action=confirm&x=%zz"},
      {"a cut escape", "action=confirm&x=%4"},
      {"a semicolon separator", "action=confirm;x=1"},
      {"another content type", "action=confirm", "text/plain"},
      {"no content type", "action=confirm", ""},
      {"exactly the cap", sized("action=nothing", 65536), "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Headers h{{"Host", l_.host}, {"Origin", "http://" + l_.host}};
    // An empty type means that the header is left out, not sent with an empty value.
    if (!c.contentType.empty()) h.emplace_back("Content-Type", c.contentType);
    auto r = plainExchange(page_->port(), plainRequest("POST", l_.path, h, c.body));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    // A body at the cap is read: its action is the one refused.
    EXPECT_EQ(r->body,
              c.body.starts_with("action=nothing") ? "invalid action\n" : "invalid form\n");
    expectSecurityHeaders(*r, c.what);
  }
  std::lock_guard lock(l_.mu);
  EXPECT_FALSE(l_.installConfirmed);
}

TEST_F(WebPage, ChunkedBodyOverTheCapIsInvalid) {
  serve();
  testsupport::PlainHttpConnection c(page_->port());
  std::string chunk(40000, 'x');
  std::string request = "POST " + l_.path + " HTTP/1.1\r\nHost: " + l_.host +
                        "\r\nOrigin: http://" + l_.host +
                        "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk of 40000 bytes fits under the cap of 65536, but the two make 80000, so the limit
  // has to count the running total. Chunk sizes are written in hexadecimal, here 9c40.
  for (int i = 0; i < 2; ++i) request += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
  request += "0\r\n\r\n";
  ASSERT_FALSE(c.send(request));
  auto r = c.readResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "invalid form\n");
  // The connection has to end after this answer; otherwise body bytes left unread could be taken
  // for the next request.
  EXPECT_FALSE(r->keepAlive);
}

TEST_F(WebPage, ActionsAnswerWithARedirectOrThePageAndItsMessage) {
  l_.installConfirmed = true;
  serve();
  // Three outcomes are told apart: an accepted action redirects, a refused one shows the page with
  // its message, and an unknown or missing action is a plain 400.
  struct Case {
    std::string what, body;
    int status;
    std::string message;  // in the page's status paragraph
  } cases[] = {
      {"pause", "action=pause", 303, ""},
      {"route without a mirror", "action=route&mirror=", 303, ""},
      {"a route not listed", "action=route&mirror=7", 200, std::string(kRouteInvalidMessage)},
      {"resume with a refused route", "action=resume&mirror=auto7", 200,
       std::string(kRouteInvalidMessage)},
      {"install with a refused route", "action=install&mirror=-1", 200,
       std::string(kRouteInvalidMessage)},
      {"confirm of a confirmed root", "action=confirm", 303, ""},
      {"a relative directory", "action=directory&directory=game", 200,
       std::string(kInstallRootInvalidMessage)},
      {"no action", "mirror=1", 400, ""},
      {"an unknown action", "action=launch", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlainResponse r = post(c.body);
    EXPECT_EQ(r.status, c.status);
    expectSecurityHeaders(r, c.what);
    // A 303 makes the browser fetch the page with GET, so reloading it afterwards does not send
    // the form again.
    if (c.status == 303) {
      EXPECT_EQ(r.header("Location"), l_.path);
      EXPECT_EQ(r.body, "");
    } else if (c.status == 400) {
      EXPECT_EQ(r.body, "invalid action\n");
    } else if (!c.message.empty()) {
      EXPECT_NE(r.body.find("<p class=\"message\" role=\"status\">" + c.message + "</p>"),
                std::string::npos)
          << r.body;
    }
    // Checked after every case, since all of them share one launcher. For resume and install it
    // shows that the route is checked before any work starts.
    EXPECT_FALSE(workRuns());
  }
  std::lock_guard lock(l_.mu);
  EXPECT_EQ(l_.selectedMirror, "");
}

TEST_F(WebPage, RouteChoiceIsSavedAndRefreshIgnoresTheMirror) {
  l_.installConfirmed = true;
  serve();
  // Index 1 is the second configured mirror, and the launcher stores its address, not the index.
  PlainResponse r = post("action=route&mirror=1");
  EXPECT_EQ(r.status, 303);
  {
    std::lock_guard lock(l_.mu);
    EXPECT_EQ(l_.selectedMirror, "https://b.example/r");
  }
  // The mirror field is sent along but must have no effect here: "auto" would otherwise replace
  // the saved choice.
  r = post("action=refresh&mirror=auto");
  EXPECT_EQ(r.status, 303);
  std::lock_guard lock(l_.mu);
  EXPECT_EQ(l_.selectedMirror, "https://b.example/r");
  // The check run started (and may have ended against the silent realm).
  EXPECT_TRUE(l_.releaseView.Busy || !l_.releaseView.Message.empty());
}

TEST_F(WebPage, ResumeWithARefusedRouteStartsNoWork) {
  l_.installConfirmed = true;
  serve();
  {
    // A game that runs refuses every route change.
    std::lock_guard lock(l_.mu);
    l_.running = true;
  }
  // Mirror 1 is a valid choice, so the refusal can come only from the running game. The resume
  // must then stop as a whole instead of going on with the old route.
  PlainResponse r = post("action=resume&mirror=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(std::string(kRouteBusyMessage)), std::string::npos);
  EXPECT_FALSE(workRuns());
  std::lock_guard lock(l_.mu);
  EXPECT_EQ(l_.selectedMirror, "");
  l_.running = false;
}

TEST_F(WebPage, ConfirmStartsTheInstallAndRedirectsToThePath) {
  serve();
  PlainResponse r = post("action=confirm");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), l_.path);
  // The fixture leaves the root unconfirmed, so the flag can only come from this post.
  std::lock_guard lock(l_.mu);
  EXPECT_TRUE(l_.installConfirmed);
}

TEST_F(WebPage, LoginWhileWorkRunsAsksForTheFullClient) {
  l_.installConfirmed = true;
  {
    std::lock_guard lock(l_.mu);
    // Busy is set by hand, with no real work behind it, so the state holds still during the
    // request. It is reset at the end of the test.
    l_.releaseView.Busy = true;
  }
  serve();
  PlainResponse r = post("action=login&username=player&password=secret");
  EXPECT_EQ(r.status, 200);
  // The expected text stops before the closing tag, so the message only has to begin with this
  // sentence.
  EXPECT_NE(r.body.find("<p class=\"message\" role=\"status\">" + std::string(kFullClientFirst)),
            std::string::npos)
      << r.body;
  std::lock_guard lock(l_.mu);
  l_.releaseView.Busy = false;
}

TEST_F(WebPage, OtherMethodsAreNotAllowed) {
  serve();
  // Headers and body are those of a valid confirm post, so only the method can cause the 405. Each
  // method has its own connection, which keeps one answer from affecting the next.
  for (std::string method : {"PUT", "DELETE", "PATCH", "OPTIONS", "HEAD"}) {
    SCOPED_TRACE(method);
    testsupport::PlainHttpConnection c(page_->port());
    ASSERT_FALSE(c.send(plainRequest(method, l_.path, formHeaders(), "action=confirm")));
    // The flag tells the reader that no body follows. An answer to HEAD may announce a length
    // without sending the bytes, and waiting for them would stall the test.
    auto r = c.readResponse(method == "HEAD");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->header("Allow"), "GET, POST");
    if (method != "HEAD") {
      EXPECT_EQ(r->body, "method not allowed\n");
    }
    expectSecurityHeaders(*r, method);
  }
  std::lock_guard lock(l_.mu);
  EXPECT_FALSE(l_.installConfirmed);
}

TEST_F(WebPage, ValuesFromOutsideAreEscaped) {
  l_.installRoot = tmp_.join("<script>alert(1)</script>");
  // The quote and bracket in front try to close an attribute and its tag, since a mirror's address
  // and the account name may be placed inside attributes as well as in text.
  l_.cfg.Mirrors = {"https://a.example/r", "https://b.example/\"><script>x()</script>"};
  l_.recentAccount = "\"><img src=x>";
  serve();
  PlainResponse r = get(l_.path, pageHeaders());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("<script"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("<img"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(r.body.find("&quot;&gt;&lt;script&gt;x()&lt;/script&gt;"), std::string::npos);
  // The opening quote of the attribute is part of the match, which shows that the whole account
  // name stays inside the value.
  EXPECT_NE(r.body.find("value=\"&quot;&gt;&lt;img src=x&gt;\""), std::string::npos);
}

// The write limit counts from when the answer is ready: an action that takes
// longer than the limit (sign-in's network steps can) still gets its answer.
TEST_F(WebPage, AnswerThatTakesLongerThanTheWriteLimitStillArrives) {
  PageServerLimits limits;
  // The lock is held for 600 ms, three times this limit, so a limit counted from the arrival of
  // the request would have run out before the page could be rendered.
  limits.writeTimeout = 200ms;
  serve(limits);
  std::optional<base::Result<PlainResponse>> answer;
  {
    // The page waits for the launcher's lock well past the write limit.
    std::unique_lock lock(l_.mu);
    std::thread request([&] {
      answer = plainExchange(page_->port(), plainRequest("GET", l_.path, pageHeaders()));
    });
    std::this_thread::sleep_for(600ms);
    // The lock must be released before the join: the request thread waits for the page, and the
    // page waits for this lock. Joining first would hang the test.
    lock.unlock();
    request.join();
  }
  ASSERT_TRUE(*answer) << answer->error().message();
  EXPECT_EQ((*answer)->status, 200);
  // The closing tag shows that the page arrived whole and was not cut off part way.
  EXPECT_NE((*answer)->body.find("</html>"), std::string::npos);
}

TEST_F(WebPage, InterruptClosesOpenConnectionsAndReturnsNoError) {
  serve();
  // Two kinds of connection are open at the interrupt: this one has had its answer and is kept
  // alive, while the second has sent nothing yet. Neither may hold up the end of serving.
  testsupport::PlainHttpConnection idle(page_->port());
  ASSERT_FALSE(idle.send(plainRequest("GET", l_.path, pageHeaders())));
  auto r = idle.readResponse();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->keepAlive);
  testsupport::PlainHttpConnection fresh(page_->port());

  // A false result means no error: being interrupted is a normal end.
  EXPECT_FALSE(page_->interrupt());
  EXPECT_TRUE(idle.waitClosed());
  EXPECT_TRUE(fresh.waitClosed());
  // The listener is gone too.
  EXPECT_TRUE(testsupport::PlainHttpConnection(page_->port()).send("GET / HTTP/1.1\r\n\r\n"));
}

TEST_F(WebPage, ARootContextEndedBeforeServingReturnsAtOnce) {
  launcher l;
  l.ctx = base::Context::background().withCancel();
  // The context ends before the call, and serveWebPage runs on the test's own thread, so it must
  // notice this by itself or the test would hang. The address is still chosen and printed.
  l.ctx.cancel();
  std::string printed;
  base::StringWriter out(printed);
  WebPageOptions opts;
  opts.out = &out;
  EXPECT_FALSE(serveWebPage(l, opts));
  EXPECT_NE(printed.find("http://" + l.host + l.path), std::string::npos);
}

}  // namespace
}  // namespace duskgate
