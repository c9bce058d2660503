/*
 * Small decisions around launcher transfers are checked here: which control URLs are accepted,
 * which errors count as a broken network, what the user reads when a transfer stops, and whether
 * JSON text was cut short or is malformed. Three of the tests walk a table that pairs an input
 * with its expected answer, so a new case is a new row. No server or file is involved: the errors
 * are built in memory, partly from Boost codes that ioError wraps.
 */
#include "duskgate179/selfupdate/launcher_transfer210.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <string>

#include "duskgate179/startup/errors.h"
#include "duskgate179/startup/json_ends_early.h"
#include "net/errors.h"

namespace duskgate {
namespace {

// The scheme is matched in any letter case, and a port must be digits alone, so `8443abc` and
// `1:2` fail. Odd path characters such as a space or braces do not make a URL invalid.
TEST(ControlURLValidTest, NeedsHttpsAndAHostWithoutUserOrFragment) {
  struct Case {
    std::string url;
    bool valid;
  } cases[] = {
      {"https://control.example.com/policy.json", true},
      {"HTTPS://control.example.com/p", true},
      {"https://control.example.com:8443/p?channel=a", true},
      {"https://127.0.0.1:9/p", true},
      {"http://control.example.com/p", false},
      {"https:///p", false},
      {"https://user@control.example.com/p", false},
      {"https://control.example.com/p#top", false},
      {"control.example.com/p", false},
      {"", false},
      {"https://control.example.com/a b|{}", true},
      {"https://control.example.com:8443abc", false},
      {"https://control.example.com:1:2/p", false},
  };
  for (const auto& c : cases) EXPECT_EQ(controlURLValid210(c.url), c.valid) << c.url;
}

base::Error ioError(boost::system::error_code code) {
  return base::Error::make<net::IoError>("read body", code);
}

// The errno alone does not decide. ECONNREFUSED from a connect without a path counts as an
// interruption, while ECONNRESET from a write that names a file does not. A cancellation or file
// error joined with an interruption wins, and for cancellation both join orders are tried.
TEST(LauncherNetworkInterruptedTest, RetriesOnlyNetworkInterruptions) {
  namespace asio = boost::asio;
  // Held in a variable because one row needs both its message and the error itself as the cause.
  base::Error reset = ioError(asio::error::connection_reset);
  struct Case {
    std::string name;
    base::Error err;
    bool interrupted;
  } cases[] = {
      {"none", {}, false},
      {"end of stream", base::ErrEOF, true},
      {"unexpected end of stream", base::wrap(base::ErrUnexpectedEOF, "read"), true},
      {"TLS stream cut", ioError(asio::ssl::error::stream_truncated), true},
      {"short body", ioError(boost::beast::http::error::partial_message), true},
      {"socket EOF", ioError(asio::error::eof), true},
      {"idle timer", errNetworkWaitTimeout, true},
      {"deadline", base::ErrDeadlineExceeded, true},
      {"read time-out", net::ErrReadTimeout, true},
      {"connect time-out", net::ErrConnectTimeout, true},
      {"connection reset", base::withCause("已收到 1/2 位元組：" + reset.message(), reset), true},
      {"refused", base::sysError("connect", "", ECONNREFUSED), true},
      {"host unreachable", ioError(asio::error::host_unreachable), true},
      {"network down", ioError(asio::error::network_down), true},
      {"timed out", ioError(asio::error::timed_out), true},
      {"canceled", base::wrap(base::ErrCanceled, "read"), false},
      {"cancellation beside an EOF", base::join({base::ErrCanceled, base::ErrEOF}), false},
      {"cancellation beside a reset", base::join({reset, base::ErrCanceled}), false},
      {"local file", base::sysError("write", "/stage/.launcher210-1", ECONNRESET), false},
      {"file error beside an EOF",
       base::join({base::sysError("sync", "/stage/x", EIO), base::ErrUnexpectedEOF}), false},
      {"HTTP status", base::newError("伺服器回傳 HTTP 503"), false},
      {"redirect", ErrLauncherRedirect, false},
      {"no such host", ioError(asio::error::host_not_found), false},
      {"permission", ioError(asio::error::access_denied), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launcherNetworkInterrupted231(c.err), c.interrupted) << c.name;
}

// The attempt count 2 shows up in the time-out text only. Both results keep their original error
// reachable through base::is, so callers can still tell the two apart without reading the message.
TEST(LauncherTransferStoppedTest, TellsCancellationFromTimeOut) {
  base::Error canceled = launcherTransferStopped210("讀取區服列表", 2, base::ErrCanceled);
  EXPECT_EQ(canceled.message(), "讀取區服列表已取消，現有登入器已保留。context canceled");
  EXPECT_TRUE(base::is(canceled, base::ErrCanceled));
  base::Error late = launcherTransferStopped210("讀取區服列表", 2, base::ErrDeadlineExceeded);
  EXPECT_EQ(late.message(),
            "讀取區服列表逾時，已嘗試 2 次。現有登入器已保留，請檢查網路後重新開啟登入器。"
            "context deadline exceeded");
  EXPECT_TRUE(base::is(late, base::ErrDeadlineExceeded));
}

// Early means that more text could still complete the document: `[tr` may become `[true]`, but
// nothing rescues `[trx` or the leading zero in `01`. A complete value such as `12` is not early.
// The last row demands that 100,000 open brackets are handled like one.
TEST(JsonEndsEarlyTest, TellsACutOffDocumentFromAMalformedOne) {
  struct Case {
    std::string text;
    bool early;
  } cases[] = {
      {"", true},
      {" \n", true},
      {"{", true},
      {"{\"payload\"", true},
      {"{\"payload\":", true},
      {"{\"payload\":{\"schema\":1,", true},
      {"{\"a\":\"x\\", true},
      {"{\"a\":\"\\u00", true},
      {"[1, 2", true},
      {"[tr", true},
      {"{\"a\":-", true},
      {"{\"a\":1.", true},
      {"{\"a\":1e+", true},
      {"{\"a\":1}", false},
      {"12", false},
      {"{\"a\":1} garbage", false},
      {"{]", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{\"a\" 1", false},
      {"[trx", false},
      {"{\"a\":\"\\q", false},
      {"{\"a\":01", false},
      {"<html>", false},
      {std::string(100000, '['), true},
  };
  // Only the first 40 characters are printed, or a failure in the bracket row would flood the log.
  for (const auto& c : cases) EXPECT_EQ(jsonEndsEarly(c.text), c.early) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace duskgate
