/*
 * Downloads content-addressed chunks from local HTTPS servers into an on-disk store and checks
 * resuming, retries, stall detection, route order and publication. Bytes first collect in
 * .chunks/.resume-<digest>; once complete and verified they appear as .chunks/<digest>. Most tests
 * plant a partial file or script the server, call obtain, which goes through routes and passes,
 * and then compare the recorded requests with the files left behind. transferOnce runs a single
 * transfer for tests that need its own error. After each test TearDown inspects the chunk
 * directory, also when the download was meant to fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "clientdist/resumable_download.h"
#include "support/https_test_server.h"
#include "support/manifest_builder.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace clientdist {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testsupport::HttpsTestServer;
using testsupport::pattern;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

// The end position is inclusive, hence the minus one: from 100000 in 300000 bytes gives "bytes
// 100000-299999/300000".
std::string contentRange(int64_t from, const std::string& bytes) {
  return fmt::format("bytes {}-{}/{}", from, bytes.size() - 1, bytes.size());
}

// A route that honours "Range: bytes=N-" with a correct 206.
ScriptedResponse rangeAnswer(const RecordedRequest& r, const std::string& bytes) {
  std::string range = r.header("Range");
  if (range.empty()) return {.body = bytes};
  // Skips the six characters of "bytes="; stoll then stops at the dash, so "bytes=100000-" yields
  // 100000.
  int64_t from = std::stoll(range.substr(6));
  return {.status = 206,
          .headers = {{"Content-Range", contentRange(from, bytes)}},
          .body = bytes.substr(from)};
}

// Sends the body as one chunk with its size in hex, then the zero-size chunk that ends the
// message. 100 bytes start with "64". No total length is declared, so the client finds out only
// while reading that a body is too long or too short.
std::string chunked(const std::string& body) {
  return fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
}

// Member order matters: server is built from certs, and store is destroyed before the temporary
// directory under it.
class ResumableDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = openInstallStore(tmp.join("root"), true);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    // Made up front, so that a test can plant a partial file or call downloadResumeChunk directly.
    ASSERT_FALSE(store.mkdirAll(kChunksDir));
    // The client trusts the test authority behind certs. Tests with a second server give it the
    // same certs, so one client reaches both.
    net::ClientOptions o = testsupport::trustingTestCa(certs.caPem);
    auto c = newInstallClient(&o);
    ASSERT_TRUE(c) << c.error().message();
    client = *c;
  }

  void TearDown() override { expectCacheClean(); }

  net::HttpsUrl routeOf(const HttpsTestServer& s, const std::string& path = "") {
    auto u = net::parseHttpsUrl(s.baseURL() + path);
    EXPECT_TRUE(u) << u.error().message();
    return *u;
  }

  // The object `bytes` through obtainObject over routes, with short waits.
  base::Error obtain(resumeRoutes& routes, const std::string& bytes,
                     const base::Context& ctx = base::Context::background(),
                     const ChunkSourceLabelFunc& onSource = {}) {
    // The digest serves as URL path, file name and checksum at once, so a test that serves other
    // bytes under it gets a mismatch.
    std::string digest = base::sha256Hex(bytes);
    return obtainObject(store, ctx, *client, routes, static_cast<int64_t>(bytes.size()), digest,
                        onSource, "/chunks/" + digest, nullptr, timings);
  }

  // Builds new routes for each call, so nothing learned about a route carries over. Tests about
  // route order keep their own resumeRoutes and use the other overload.
  base::Error obtain(const std::string& bytes, const DownloadOptions& options = {}) {
    resumeRoutes routes({routeOf(server)}, options);
    return obtain(routes, bytes);
  }

  // One transfer of bytes from server into the cache.
  base::Error transferOnce(const std::string& bytes, const DownloadOptions& options,
                           const base::Context& ctx = base::Context::background()) {
    std::string digest = base::sha256Hex(bytes);
    // Goes below the route and pass logic, so the caller sees the error of this one transfer and
    // not a ChunkDownloadError that sums up several attempts.
    return downloadResumeChunk(store, ctx, *client, server.baseURL() + "/chunks/" + digest,
                               ".chunks/" + digest, false, static_cast<int64_t>(bytes.size()),
                               digest, false, options, nullptr, timings);
  }

  // Relative to tmp, hence the "root/" in front; paths handed to the store itself start at
  // ".chunks/".
  std::string partialRel(const std::string& bytes) {
    return "root/.chunks/.resume-" + base::sha256Hex(bytes);
  }
  std::string objectRel(const std::string& bytes) {
    return "root/.chunks/" + base::sha256Hex(bytes);
  }
  // Returns -1 for a file whose size cannot be read, which keeps a missing file apart from an
  // empty one.
  int64_t sizeOf(const std::string& rel) {
    std::error_code ec;
    auto n = std::filesystem::file_size(tmp.join(rel), ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }

  // What every run must leave: no temporary file, and no cache name whose
  // bytes are not its digest's.
  void expectCacheClean() { testsupport::expectChunkCacheClean(tmp.join("root/.chunks")); }

  testsupport::TestCertificates certs = testsupport::makeTestCertificates();
  HttpsTestServer server{{.certs = certs}};
  testsupport::TempDir tmp{"dg-resume"};
  installStore store;
  std::shared_ptr<net::HttpsClient> client;
  // Short waits between passes keep the retry tests quick; the test of the real waits puts the
  // defaults back.
  ResumeTimings timings{.secondPassWait = 10ms, .thirdPassWait = 20ms};
};

// 300000 bytes of which 100000 are already held, so a correct continuation brings 200000.
const std::string kObject = pattern(300000, 3);
constexpr int64_t kHave = 100000;

struct RangeCase {
  std::string name;
  // The answer to the range request; bytes = the whole object.
  std::function<ScriptedResponse(const RecordedRequest&, const std::string& bytes)> answer;
  bool askedAgain;  // without Range in the next pass
};

// Without this, GoogleTest would print a failing parameter as raw bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

std::vector<RangeCase> rangeCases() {
  // Builds a 206 whose body is the correct remainder, so that only the Content-Range value or the
  // declared length can be wrong.
  auto with = [](std::string range, std::optional<uint64_t> length = std::nullopt) {
    return [range, length](const RecordedRequest&, const std::string& bytes) {
      return ScriptedResponse{.status = 206,
                              .headers = {{"Content-Range", range}},
                              .body = bytes.substr(kHave),
                              .contentLength = length};
    };
  };
  const std::string right = contentRange(kHave, kObject);
  // The first three answers finish in one request, among them a whole object sent in place of the
  // range. The others contradict the request or the object and must lead to a second request
  // without Range. In WrongLength the header promises 200000 bytes while the declared length is
  // 199999.
  return {
      {"Continued", rangeAnswer, false},
      {"ContentRangeInOtherCaseAndSpaced", with("  BYTES 100000-299999/300000 "), false},
      {"WholeObjectInstead", [](auto&, auto& bytes) { return ScriptedResponse{.body = bytes}; },
       false},
      {"WrongStart", with("bytes 99999-299999/300000"), true},
      {"WrongTotal", with("bytes 100000-299999/300001"), true},
      {"WrongLength", with(right, 199999), true},
      {"TwoContentRanges",
       [right](auto&, auto& bytes) {
         // Both values are correct and equal; the repetition alone makes the answer unusable.
         return ScriptedResponse{.status = 206,
                                 .headers = {{"Content-Range", right}, {"Content-Range", right}},
                                 .body = bytes.substr(kHave)};
       },
       true},
      {"Refused", [](auto&, auto&) { return ScriptedResponse{.status = 416}; }, true},
      {"BodyBeyondRange",
       [right](auto&, auto& bytes) {
         // One byte more than the range allows, visible only when the body is read, because
         // chunked encoding declares no length.
         return ScriptedResponse{
             .status = 206,
             .headers = {{"Content-Range", right}, {"Transfer-Encoding", "chunked"}},
             .body = chunked(bytes.substr(kHave) + "x")};
       },
       true},
  };
}

class ResumeRangeTest : public ResumableDownloadTest,
                        public ::testing::WithParamInterface<RangeCase> {};

TEST_P(ResumeRangeTest, ContinuesOrStartsAgainWithoutRange) {
  const RangeCase& c = GetParam();
  tmp.writeFile(partialRel(kObject), kObject.substr(0, kHave));
  // The handler runs outside the test's own thread, so its writes to partialSeen are guarded.
  std::mutex mu;
  std::vector<int64_t> partialSeen;
  server.setHandler([&](const RecordedRequest& r) {
    {
      std::lock_guard lock(mu);
      // Records the size of the partial file as each request arrives, which shows whether the
      // client emptied it before it had a new answer.
      partialSeen.push_back(sizeOf(partialRel(kObject)));
    }
    // A request without Range gets the correct whole object in each case, so the second pass can
    // succeed.
    return r.hasHeader("Range") ? c.answer(r, kObject) : ScriptedResponse{.body = kObject};
  });

  base::Error err = obtain(kObject);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(tmp.readFile(objectRel(kObject)), kObject);
  EXPECT_FALSE(tmp.exists(partialRel(kObject)));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), c.askedAgain ? 2u : 1u);
  EXPECT_EQ(reqs[0].header("Range"), "bytes=100000-");
  // Offsets and digest count the object's plain bytes, so a compressed answer could not be
  // appended to the partial file.
  EXPECT_EQ(reqs[0].header("Accept-Encoding"), "identity");
  EXPECT_FALSE(reqs[0].hasHeader("Cache-Control"));
  if (c.askedAgain) {
    EXPECT_FALSE(reqs[1].hasHeader("Range"));
    // Asks caches on the way to revalidate, so that the retry is not simply given the same stored
    // answer again.
    EXPECT_EQ(reqs[1].header("Cache-Control"), "no-cache");
    // The partial file stays as it was until the whole answer empties it.
    EXPECT_EQ(partialSeen, (std::vector<int64_t>{kHave, kHave}));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, ResumeRangeTest, ::testing::ValuesIn(rangeCases()),
                         [](const auto& info) { return info.param.name; });

// One attempt means the route's answer is final; three means the route is asked again in each
// pass. The tail is the end of the message, after the host and port.
struct FullRequestCase {
  std::string name;
  ScriptedResponse response;
  int attempts;
  std::string tail;
};

void PrintTo(const FullRequestCase& c, std::ostream* os) { *os << c.name; }

std::vector<FullRequestCase> fullRequestCases() {
  // Must stay the same pattern as in FailsAfterItsAttempts, which serves these responses under the
  // digest of its own copy.
  const std::string obj = pattern(4096, 9);
  std::string flipped = obj;
  // Flips one bit and keeps the length, so only the digest can reveal it.
  flipped[10] ^= 1;
  const std::vector<std::pair<std::string, std::string>> te = {{"Transfer-Encoding", "chunked"}};
  // Only the 503 and the body that ends early are retried. ShortCleanEnd closes its chunked body
  // correctly after 100 of 4096 bytes, so the shortfall shows only against the expected size.
  return {
      {"Gzip",
       {.headers = {{"Content-Encoding", "gzip"}}, .body = obj},
       1,
       "不支援的分塊編碼 \"gzip\""},
      {"DeclaredShorter",
       {.body = obj, .contentLength = 4095},
       1,
       "線路回傳的長度 4095，應為 4096 位元組"},
      {"PartialToFullRequest",
       {.status = 206, .headers = {{"Content-Range", "bytes 0-4095/4096"}}, .body = obj},
       1,
       "線路在完整請求中回傳了部分分塊"},
      {"RefusedFullRequest", {.status = 416}, 1, "線路拒絕完整分塊請求（HTTP 416）"},
      {"NotFound", {.status = 404}, 1, "HTTP 404"},
      {"Unavailable", {.status = 503}, 3, "HTTP 503"},
      {"OneByteTooMany", {.headers = te, .body = chunked(obj + "x")}, 1, "分塊回應超過簽名大小"},
      {"WrongBytes", {.body = flipped}, 1, "分塊 SHA-256 與簽名清單不符"},
      {"ShortCleanEnd",
       {.headers = te, .body = chunked(obj.substr(0, 100))},
       3,
       "已接收 100/4096 位元組：unexpected EOF"},
  };
}

class ResumeFullRequestTest : public ResumableDownloadTest,
                              public ::testing::WithParamInterface<FullRequestCase> {};

TEST_P(ResumeFullRequestTest, FailsAfterItsAttempts) {
  const FullRequestCase& c = GetParam();
  const std::string obj = pattern(4096, 9);
  const std::string digest = base::sha256Hex(obj);
  // A single scripted response answers all the attempts, up to three.
  server.script("/chunks/" + digest, {c.response});

  base::Error err = obtain(obj);
  const auto* dl = base::as<ChunkDownloadError>(err);
  ASSERT_NE(dl, nullptr) << err.message();
  EXPECT_EQ(dl->Attempts, c.attempts);
  EXPECT_THAT(err.message(), StartsWith(fmt::format("分塊 {}，嘗試 {} 次，127.0.0.1:{}：", digest,
                                                    c.attempts, server.port())));
  EXPECT_THAT(err.message(), EndsWith(c.tail));
  ASSERT_EQ(server.requests().size(), size_t(c.attempts));
  // Checked for the first request only: ShortCleanEnd leaves bytes behind, from which a later
  // attempt may continue.
  EXPECT_FALSE(server.requests()[0].hasHeader("Range"));
  EXPECT_FALSE(tmp.exists(objectRel(obj)));
}

INSTANTIATE_TEST_SUITE_P(Responses, ResumeFullRequestTest, ::testing::ValuesIn(fullRequestCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ResumableDownloadTest, PartialOfTheObjectsSizeOrLarger) {
  // Same length as the object with one bit changed, so size alone cannot tell it from the intact
  // one.
  std::string damaged = kObject;
  damaged[5] ^= 1;
  struct {
    std::string name, partial;
    size_t requests;
  } cases[] = {
      {"intact: published without a request", kObject, 0},
      {"damaged: downloaded from the start", damaged, 1},
      {"longer: emptied first", kObject + "tail", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    // Removes what the previous case published; otherwise the object would already be in the
    // cache. Removing a file that does not exist is no error.
    std::filesystem::remove(tmp.join(objectRel(kObject)));
    tmp.writeFile(partialRel(kObject), c.partial);
    server.setHandler([&](const RecordedRequest& r) { return rangeAnswer(r, kObject); });

    base::Error err = obtain(kObject);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(tmp.readFile(objectRel(kObject)), kObject);
    EXPECT_FALSE(tmp.exists(partialRel(kObject)));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), c.requests);
    if (!reqs.empty()) {
      // With no bytes left to ask for, a full-size or longer partial file is never continued; the
      // download starts from zero.
      EXPECT_FALSE(reqs[0].hasHeader("Range"));
    }
  }
}

TEST_F(ResumableDownloadTest, MismatchAfterContinuingStartsAgainFromZero) {
  std::string bad = kObject.substr(0, kHave);
  // The damage lies in the bytes already held. The range answer is correct, so the mismatch
  // appears only when the joined file is hashed, and the second request has to fetch everything.
  bad[7] ^= 1;
  tmp.writeFile(partialRel(kObject), bad);
  server.setHandler([&](const RecordedRequest& r) { return rangeAnswer(r, kObject); });

  base::Error err = obtain(kObject);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(tmp.readFile(objectRel(kObject)), kObject);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Range"), "bytes=100000-");
  EXPECT_FALSE(reqs[1].hasHeader("Range"));
}

TEST_F(ResumableDownloadTest, ProgressNeverPassesTheSize) {
  const int64_t size = static_cast<int64_t>(kObject.size());
  const std::string digest = base::sha256Hex(kObject);
  struct {
    std::string name;
    bool partial;  // kHave bytes held, so the first request asks for a range
    bool succeeds;
  } cases[] = {
      {"whole answer one byte too long", false, false},
      {"range answer one byte too long, then the whole object", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case fails and may leave a partial file, which would turn the next request into a
    // range request.
    std::filesystem::remove(tmp.join(partialRel(kObject)));
    if (c.partial) tmp.writeFile(partialRel(kObject), kObject.substr(0, kHave));
    const std::vector<std::pair<std::string, std::string>> te = {{"Transfer-Encoding", "chunked"}};
    server.setHandler([&](const RecordedRequest& r) {
      if (r.hasHeader("Range")) {
        auto headers = te;
        headers.emplace_back("Content-Range", contentRange(kHave, kObject));
        return ScriptedResponse{
            .status = 206, .headers = headers, .body = chunked(kObject.substr(kHave) + "x")};
      }
      // With a partial file this is the second pass and gets the correct object. Without one it is
      // the first request and gets one byte too many.
      if (c.partial) return ScriptedResponse{.body = kObject};
      return ScriptedResponse{.headers = te, .body = chunked(kObject + "x")};
    });
    resumeRoutes routes({routeOf(server)}, {});
    std::vector<std::pair<int64_t, int64_t>> seen;
    // Called directly because the obtain helpers pass no progress callback.
    base::Error err = obtainObject(
        store, base::Context::background(), *client, routes, size, digest, {}, "/chunks/" + digest,
        [&](int64_t done, int64_t total) { seen.emplace_back(done, total); }, timings);
    EXPECT_EQ(!err, c.succeeds) << err.message();
    ASSERT_FALSE(seen.empty());
    int64_t most = 0;
    for (const auto& [done, total] : seen) {
      EXPECT_EQ(total, size);
      EXPECT_LE(done, total);
      most = std::max(most, done);
    }
    // Together with the upper bound in the loop this pins the maximum to exactly the size, so
    // reports that stop early fail as well.
    EXPECT_EQ(most, size) << "the over-long body reached the size";
    std::filesystem::remove(tmp.join(objectRel(kObject)));
  }
}

struct WatchCase {
  std::string name;
  size_t size;
  ScriptedResponse response;
  DownloadOptions options;
  base::Error want;  // null: the transfer completes
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

std::vector<WatchCase> watchCases() {
  // Each option set leaves one watch short and the other far too long to fire, so the error names
  // the watch under test. With idle, 150 ms of silence ends the transfer while the speed window is
  // 10 s.
  const DownloadOptions idle{.IdleTimeout = 150ms, .SlowWindow = 10s, .MinBytesPerSecond = 1};
  // About 800 KB/s against a floor of 8 MiB/s over 150 ms.
  const DownloadOptions slow{.IdleTimeout = 5s, .SlowWindow = 150ms, .MinBytesPerSecond = 8 << 20};
  // 16384 bytes every 20 ms is 819200 bytes per second. In a 150 ms window about 120 KB arrive
  // where the floor asks for about 1.26 MB.
  const ScriptedResponse paced{.delayBetweenBodyBytes = 20ms, .bodyPieceSize = 16384};
  auto sized = [](ScriptedResponse r, size_t n) {
    r.body = pattern(n, 11);
    return r;
  };
  // HeadStalls shows that the idle watch already covers the wait for headers. The last case has
  // 409600 bytes, less than the 524288 of half a mebibyte, so it may finish below the floor
  // although its 25 pieces take about 500 ms, well over the window.
  return {
      {"HeadStalls", 4096, sized({.delayBeforeHeaders = 10s}, 4096), idle, errResumeIdle},
      {"BodyStalls", 4096, sized({.delayBetweenBodyBytes = 10s, .bodyPieceSize = 1000}, 4096), idle,
       errResumeIdle},
      {"SlowWithMuchLeft", 1 << 20, sized(paced, 1 << 20), slow, errResumeSlow},
      {"SlowInTheLastHalfMebibyte", 400 << 10, sized(paced, 400 << 10), slow, {}},
  };
}

class ResumeWatchTest : public ResumableDownloadTest,
                        public ::testing::WithParamInterface<WatchCase> {};

TEST_P(ResumeWatchTest, CancelsStalledOrSlowTransfers) {
  const WatchCase& c = GetParam();
  // The object is the scripted body itself, so its digest is right and only the timing decides the
  // outcome.
  const std::string obj = c.response.body;
  server.script("/chunks/" + base::sha256Hex(obj), {c.response});

  base::Error err = transferOnce(obj, c.options);
  if (!c.want) {
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(tmp.readFile(objectRel(obj)), obj);
    return;
  }
  const auto* source = base::as<chunkSourceError>(err);
  ASSERT_NE(source, nullptr) << err.message();
  // Stalls and slowness count as retryable, so a caller with passes left may try again.
  EXPECT_TRUE(source->retry());
  EXPECT_TRUE(base::is(err, c.want)) << err.message();
  EXPECT_EQ(err.message(), c.want.message());
  // What arrived survives for the next transfer.
  EXPECT_EQ(tmp.readFile(partialRel(obj)), obj.substr(0, sizeOf(partialRel(obj))));
  EXPECT_FALSE(tmp.exists(objectRel(obj)));
}

INSTANTIATE_TEST_SUITE_P(Transfers, ResumeWatchTest, ::testing::ValuesIn(watchCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(ResumableDownloadTest, FailingRouteMovesBehindForTheRestOfTheJob) {
  HttpsTestServer good{{.certs = certs}};
  const std::string first = pattern(5000, 1), second = pattern(6000, 2);
  for (const std::string* obj : {&first, &second}) {
    good.serveFile("/cdn/chunks/" + base::sha256Hex(*obj), *obj);
    server.script("/chunks/" + base::sha256Hex(*obj), {{.status = 503}});
  }
  // The second route has a path of its own, under which the chunk path is placed:
  // /cdn/chunks/<digest>.
  resumeRoutes routes({routeOf(server), routeOf(good, "/cdn/")}, {});
  std::vector<std::string> sources;
  auto onSource = [&](const std::string& route) { sources.push_back(route); };

  // Both objects use the same routes, which is how the order learned from the first reaches the
  // second. The first asks server, gets 503 and moves on to good; the second starts with good.
  // That makes three source labels.
  for (const std::string* obj : {&first, &second}) {
    base::Error err = obtain(routes, *obj, base::Context::background(), onSource);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(tmp.readFile(objectRel(*obj)), *obj);
  }
  EXPECT_EQ(server.requests().size(), 1u) << "only the first object asked it";
  EXPECT_EQ(good.requests().size(), 2u);
  EXPECT_EQ(sources, (std::vector<std::string>{server.baseURL() + "/", good.baseURL() + "/cdn/",
                                               good.baseURL() + "/cdn/"}));
  EXPECT_EQ(routes.order[0].port, good.port());
}

TEST_F(ResumableDownloadTest, ThreePassesWithRealWaitsNameTheLastHost) {
  // Restores the default waits that the fixture shortens.
  timings = ResumeTimings{};
  HttpsTestServer second{{.certs = certs}};
  const std::string digest = base::sha256Hex(kObject);
  server.script("/chunks/" + digest, {{.status = 404}});
  second.script("/chunks/" + digest, {{.status = 503}});
  resumeRoutes routes({routeOf(server), routeOf(second)}, {});

  auto start = std::chrono::steady_clock::now();
  base::Error err = obtain(routes, kObject);
  auto took = std::chrono::steady_clock::now() - start;
  // The first pass asks both hosts. The 404 is final for the first one, so passes two and three
  // ask only the second: 2 + 1 + 1 = 4 attempts.
  EXPECT_EQ(err.message(),
            fmt::format("分塊 {}，嘗試 4 次，127.0.0.1:{}：HTTP 503", digest, second.port()));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(second.requests().size(), 3u);
  // The waits before the second and third pass must add up to at least three seconds.
  EXPECT_GE(took, 3s);
}

TEST_F(ResumableDownloadTest, CancellationDuringAStalledReadEndsAtOnce) {
  const std::string digest = base::sha256Hex(kObject);
  std::atomic<bool> started = false;
  server.setHandler([&](const RecordedRequest&) {
    started = true;
    // Sends 1000 bytes and then pauses for 30 s. With an idle timeout of 60 s, neither can end the
    // read within the 20 s checked below.
    return ScriptedResponse{.body = kObject, .delayBetweenBodyBytes = 30s, .bodyPieceSize = 1000};
  });
  resumeRoutes routes({routeOf(server)}, {.IdleTimeout = 60s});
  base::Context ctx = base::Context::background().withCancel();
  // Declared after started and ctx, so the thread is joined before the variables it uses are
  // destroyed.
  std::jthread canceller([&] {
    while (!started) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // the body has begun
    ctx.cancel();
  });

  auto start = std::chrono::steady_clock::now();
  base::Error err = obtain(routes, kObject, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(base::is(err, base::ErrCanceled)) << err.message();
  // A cancellation comes back as itself and is not reported as a failure of the routes.
  EXPECT_FALSE(base::as<ChunkDownloadError>(err));
  EXPECT_LT(took, 20s) << "woken by the cancellation, not by a timer";
  // Exactly the first piece: bytes received before the cancellation stay for a later resume.
  EXPECT_EQ(tmp.readFile(partialRel(kObject)), kObject.substr(0, 1000));
  EXPECT_FALSE(tmp.exists(objectRel(kObject)));
}

using testsupport::FileSizeLimit;

TEST_F(ResumableDownloadTest, FullDiskStopsTheObjectWithoutOtherRoutes) {
  HttpsTestServer second{{.certs = certs}};
  const std::string digest = base::sha256Hex(kObject);
  server.serveFile("/chunks/" + digest, kObject);
  second.serveFile("/chunks/" + digest, kObject);
  resumeRoutes routes({routeOf(server), routeOf(second)}, {});

  base::Error err;
  {
    // Stands in for a full disk: a write past 1000 bytes fails with EFBIG. The inner block
    // confines the limit to the download.
    FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok());
    err = obtain(routes, kObject);
  }
  EXPECT_EQ(base::errnoOf(err), EFBIG) << err.message();
  EXPECT_FALSE(base::as<ChunkDownloadError>(err));
  // Either server could deliver the object, but a local write error is not the route's fault, so
  // the second one is not asked.
  EXPECT_EQ(server.requests().size() + second.requests().size(), 1u);
  EXPECT_FALSE(tmp.exists(objectRel(kObject)));
}

TEST_F(ResumableDownloadTest, PublicationNeverReplacesAnObject) {
  // Partial file and object are both intact and equal; even so, publishing must report the
  // existing name and leave both files in place.
  tmp.writeFile(partialRel(kObject), kObject);
  tmp.writeFile(objectRel(kObject), kObject);
  const std::string digest = base::sha256Hex(kObject);
  base::Error err =
      publishResumeChunk(store, base::Context::background(), ".chunks/.resume-" + digest,
                         ".chunks/" + digest, static_cast<int64_t>(kObject.size()), digest);
  EXPECT_EQ(err.message(), "chunk cache destination appeared");
  EXPECT_TRUE(tmp.exists(partialRel(kObject)));
}

}  // namespace
}  // namespace clientdist
