// The one hardened HTTPS GET for everything that can change what the
// launcher trusts or runs: at most three attempts under one overall
// deadline, an idle timer on every wait for the network, no redirects, no
// content coding, and player-facing texts that say the installed launcher
// was kept. Every call blocks its caller; the client handed in is only read,
// so any number of transfers may share it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "net/https_client.h"

namespace duskgate {

// Every 3xx answer to a launcher transfer fails with this cause.
inline const base::Error ErrLauncherRedirect = base::newError("拒絕更新位址重新導向");

// A URL net::parseHttpsUrl reads (https in any letter case, a host, no user
// information) without a fragment; port and query are allowed.
bool controlURLValid210(std::string_view text);

// The idle timer of one attempt: once armed, it cancels the attempt's
// context with errNetworkWaitTimeout unless stopped within the limit.
// Used by one thread at a time.
class LauncherIdleTimer {
 public:
  explicit LauncherIdleTimer(base::Context attempt);
  ~LauncherIdleTimer();
  LauncherIdleTimer(const LauncherIdleTimer&) = delete;
  LauncherIdleTimer& operator=(const LauncherIdleTimer&) = delete;

  void arm(std::chrono::milliseconds idle);
  // Disarms; true when the timer had fired (now or at an earlier arm).
  bool stop();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The body of a 200 answer as the consumer sees it. Each read re-arms the
// idle timer, so the idle limit counts only while a read waits; a read the
// timer cut short fails with errNetworkWaitTimeout.
class launcherIdleReader231 : public base::Reader {
 public:
  launcherIdleReader231(net::ResponseStream& body, LauncherIdleTimer& timer,
                        std::chrono::milliseconds idle)
      : body_(body), timer_(timer), idle_(idle) {}
  base::Result<size_t> read(std::span<char> buf) override;
  net::ResponseStream& response() { return body_; }

 private:
  net::ResponseStream& body_;
  LauncherIdleTimer& timer_;
  std::chrono::milliseconds idle_;
};

// Receives the body of a 200 answer; an error ends the attempt and is
// classified like a transport error. Called at most once per attempt.
using LauncherConsumer = std::function<base::Error(launcherIdleReader231&)>;

// Fixed waits and limits of a transfer, as plain data so tests can shorten
// them.
struct LauncherTransferLimits {
  std::chrono::milliseconds overall;
  std::chrono::milliseconds idle;
  // After attempt n the transfer waits n times this.
  std::chrono::milliseconds retryWait{1000};
};

inline constexpr LauncherTransferLimits kControlTransferLimits{std::chrono::seconds(12),
                                                               std::chrono::seconds(3)};
inline constexpr LauncherTransferLimits kLauncherFileTransferLimits{std::chrono::seconds(600),
                                                                    std::chrono::seconds(30)};

// GET url through a private copy of client (overall limit as its total
// time-out, no fixed TLS server name, redirects refused with
// ErrLauncherRedirect). Only network interruptions are tried again, at most
// three attempts while the deadline lasts. Errors: a URL the client refuses,
// unchanged; otherwise one of the four transfer texts naming label, with the
// attempt's error as reachable cause. Blocks.
base::Error downloadForLauncher210(const base::Context& ctx, const net::HttpsClient& client,
                                   std::string_view url, std::string_view label,
                                   std::chrono::milliseconds overall,
                                   std::chrono::milliseconds idle, const LauncherConsumer& consumer,
                                   std::chrono::milliseconds retryWait = std::chrono::seconds(1));
base::Error downloadForLauncher210(const base::Context& ctx, const net::HttpsClient& client,
                                   std::string_view url, std::string_view label,
                                   const LauncherTransferLimits& limits,
                                   const LauncherConsumer& consumer);

// The text for a transfer that ended by the caller's cancellation or by the
// deadline after `attempts` attempts; cause stays reachable.
base::Error launcherTransferStopped210(std::string_view label, int attempts,
                                       const base::Error& cause);

// Whether err is a network interruption worth another attempt: an end of
// stream, a network time-out or a lost connection, but never a local file
// error, a cancellation, an HTTP status, a redirect or a check that failed.
bool launcherNetworkInterrupted231(const base::Error& err);

// Whether a system error about a path lies anywhere in err's chain: a local
// file problem that another location or attempt would not cure.
bool launcherLocalFileError(const base::Error& err);

// One attempt: sends request under a child of ctx that the idle timer
// cancels, then hands a 200 body to consumer. Errors: errNetworkWaitTimeout
// when the timer fired before the headers were in, the transport's error,
// "伺服器回傳 HTTP <status>", or the consumer's error. The body is closed and
// the child context cancelled on every way out. Blocks.
base::Error receiveLauncherResponse210(net::HttpsClient& client, const base::Context& ctx,
                                       const net::Request& request, std::chrono::milliseconds idle,
                                       const LauncherConsumer& consumer);

// A signed control document from url, at most maxBytes: "遠端管理位址必須使用
// HTTPS" for a URL that isn't one, "遠端管理內容過大" for a longer body, else
// the transfer's error. A body cut off before its JSON value ends is tried
// again; any other body is kept unchecked for the verifier. Blocks.
base::Result<std::string> fetchControlContext241(
    const base::Context& ctx, const net::HttpsClient& client, std::string_view url, size_t maxBytes,
    const LauncherTransferLimits& limits = kControlTransferLimits);

}  // namespace duskgate
