/*
 * Turns relay traffic into a bounded JSON-lines log whose texts come from fixed vocabularies.
 * Creating a log first prunes old ones, then opens a new file and places it in a state that copies
 * of the handle share; writing and closing go through that state's mutex. The diagnostic transport
 * performs the exchange first, passes its path, method and outcome through the classifiers, hands
 * the event to the log and returns the answer as it got it. The classifiers hold no state and give
 * back constants or paths rebuilt from known words, so unknown input ends up as a placeholder.
 */
#include "duskgate179/session/relay_log.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "duskgate179/startup/secure_files210.h"
#include "net/errors.h"
#include "net/url.h"
#include "platform/files.h"
#include "platform/path.h"

namespace duskgate {

namespace {

// Prefix and suffix are used both to build a name and to recognise it when pruning; changing
// either leaves files with the old names behind, since relayLogName no longer matches them.
constexpr std::string_view kLogPrefix = "launcher-relay198-";
constexpr std::string_view kLogSuffix = ".jsonl";
constexpr size_t kSafePathMax = 128;
constexpr size_t kSafePathSegments = 8;

// The known path words of the realm's platform API; constant data, so it
// exists before any code runs and never changes.
constexpr std::array<std::string_view, 40> kSafePathWords = {
    "MobileAppConfigSdk",
    "app",
    "key",
    "policy",
    "maintenance",
    "sessions",
    "v1.0",
    "v2.0",
    "authn_token",
    "account",
    "me",
    "user_credentials",
    "Country",
    "device_auth",
    "my",
    "devices",
    "mobile_warehouse",
    "items",
    "virtual_currency",
    "balance",
    "mobile_trade",
    "policies",
    "favorites",
    "sales",
    "valid",
    "pages",
    "summary",
    "min_unit_price",
    "sorted",
    "prices",
    "realm",
    "v1",
    "logout",
    "health",
    "lab",
    "deviceinfo",
    "subject",
    "geolocations",
    "campaigns",
    "placements",
};

// The match is exact and case-sensitive: "app" passes, "App" does not and ends up as ":opaque".
bool safePathWord(std::string_view part) {
  return std::find(kSafePathWords.begin(), kSafePathWords.end(), part) != kSafePathWords.end();
}

// False for an empty segment, so a path starting with "//" is not taken to have the prefix.
bool onlyLetterP(std::string_view s) {
  return !s.empty() && s.find_first_not_of('p') == std::string_view::npos;
}

// True for an empty view, as is isLowerHex; the caller fixes the length first.
bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// launcher-relay198-<8 digits>T<6 digits>-<16 lower hex>.jsonl
bool relayLogName(std::string_view name) {
  // The prefix holds no dot, so it cannot overlap the suffix and the cut below stays in range.
  if (!name.starts_with(kLogPrefix) || !name.ends_with(kLogSuffix)) return false;
  std::string_view mid = name.substr(kLogPrefix.size());
  mid.remove_suffix(kLogSuffix.size());
  // 32 characters in all: digits at 0 to 7, "T" at 8, digits at 9 to 14, "-" at 15, hex from 16.
  // The size test comes first so that the indexing is in bounds.
  if (mid.size() != 8 + 1 + 6 + 1 + 16 || mid[8] != 'T' || mid[15] != '-') return false;
  return isDigits(mid.substr(0, 8)) && isDigits(mid.substr(9, 6)) && isLowerHex(mid.substr(16));
}

// "yyyymmddThhmmss" in UTC.
std::string compactUTC(std::chrono::system_clock::time_point t) {
  std::string rfc = base::formatRFC3339(base::Time::fromSystem(t));  // yyyy-mm-ddThh:mm:ssZ
  std::string out;
  // Dropping the separators turns "2024-05-06T07:08:09Z" into "20240506T070809", the 15 characters
  // relayLogName expects.
  for (char c : rfc)
    if (c != '-' && c != ':' && c != 'Z') out += c;
  return out;
}

// A handle on the user data folder opened beneath "/" without following any
// link, after the path itself passed securePath210.
base::Result<platform::Fd> openUserDir(std::string_view userDir) {
  if (base::Error err = securePath210(userDir)) return err;
  std::string clean = platform::cleanPath(userDir);
  auto root = platform::openPath("/", platform::kPathOnly | platform::kDirectory);
  // The root itself has no remainder to open beneath it, so its own handle is the answer.
  if (!root || clean == "/") return root;
  // The leading "/" is cut because the path is opened relative to the root handle.
  return platform::openBeneath(*root, clean.substr(1), platform::kPathOnly | platform::kDirectory);
}

std::string joinSafe(const std::vector<std::string_view>& tokens) {
  std::string out = "/";
  for (size_t i = 0; i < tokens.size(); i++) {
    if (i > 0) out += '/';
    out += tokens[i];
  }
  return out;
}

// The length joinSafe would produce, without building the string: "app" and "key" give 1 + 3 + 1 +
// 3 = 8, as in "/app/key".
size_t joinedLength(const std::vector<std::string_view>& tokens) {
  size_t n = 1;
  for (size_t i = 0; i < tokens.size(); i++) n += tokens[i].size() + (i > 0 ? 1 : 0);
  return n;
}

// ---- error classes ----------------------------------------------------------

const char* certificateClass(net::CertificateProblem problem) {
  switch (problem) {
    case net::CertificateProblem::hostname:
      return "tls-hostname";
    case net::CertificateProblem::unknownIssuer:
      return "tls-unknown-ca";
    default:
      return "tls-certificate";
  }
}

// Null when no phase is known, which lets relayErrorClass198 fall through to its last class.
const char* phaseClass(net::FailedPhase phase) {
  switch (phase) {
    case net::FailedPhase::connect:
      return "connect";
    case net::FailedPhase::read:
      return "read";
    case net::FailedPhase::write:
      return "write";
    default:
      return nullptr;
  }
}

}  // namespace

// ---- the log ------------------------------------------------------------------

struct relayDiagnostics198::State {
  // Guards file and written. path is set before the handle is given out and not changed
  // afterwards, so path() reads it without the lock.
  std::mutex mu;
  platform::Fd file;  // empty once closed or failed
  int written = 0;
  std::string path;
};

void relayDiagnostics198::event(const relayEvent198& e) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->file || state_->written >= kRelayLogMaxEvents) return;
  // Counted before the write, so the limit bounds attempts. The 129th event is dropped while the
  // file stays open until close().
  state_->written++;
  std::string line = base::json::encode(e);
  line += '\n';
  // A true result is an error. Dropping the file here makes later events return early, so nothing
  // is appended after a possibly partial line.
  if (platform::writeAll(state_->file, line)) state_->file.reset();
}

void relayDiagnostics198::close() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->file.reset();
}

std::string relayDiagnostics198::path() const { return state_ ? state_->path : std::string(); }

void pruneRelayLogs213(std::string_view userDir) {
  auto dir = openUserDir(userDir);
  if (!dir) return;
  auto names = platform::listDir(*dir);
  if (!names) return;
  std::vector<std::string> logs;
  for (std::string& name : *names) {
    if (!relayLogName(name)) continue;
    auto st = platform::statAt(*dir, name);
    if (st && st->isRegular()) logs.push_back(std::move(name));
  }
  // The names carry the UTC time in fixed width, so name order is age order.
  std::sort(logs.begin(), logs.end(), std::greater<>());
  std::string clean = platform::cleanPath(userDir);
  // Newest first, so indexes 0 to 14 stay. Called before a new log is created, this leaves up to
  // 16 files once that one exists.
  for (size_t i = kRelayLogKeep; i < logs.size(); i++) {
    // Each path is checked again right before its deletion; one that fails is skipped and the rest
    // are still handled.
    if (securePath210(platform::joinPath(clean, logs[i]))) continue;
    (void)platform::unlinkAt(*dir, logs[i]);
  }
}

relayDiagnostics198 newRelayDiagnostics198(std::string_view userDir,
                                           const RelayLogOptions& options) {
  relayDiagnostics198 log;
  if (userDir.empty()) return log;
  pruneRelayLogs213(userDir);
  // An empty options.random falls back to base::randomBytes. Eight bytes become the 16 hex digits
  // the name pattern needs, hence the size check.
  auto random = options.random ? options.random(8) : base::randomBytes(8);
  if (!random || random->size() != 8) return log;
  std::string name = std::string(kLogPrefix) + compactUTC(options.clock->wallNow()) + "-" +
                     base::hexEncode(*random) + std::string(kLogSuffix);
  auto dir = openUserDir(userDir);
  if (!dir) return log;
  // Exclusive creation makes a name that already exists a failure, giving an empty handle instead
  // of writing into another log.
  auto file = platform::openBeneath(
      *dir, name, platform::kWriteOnly | platform::kCreate | platform::kExclusive, 0600);
  if (!file) return log;
  auto state = std::make_shared<relayDiagnostics198::State>();
  state->file = std::move(*file);
  state->path = platform::joinPath(platform::cleanPath(userDir), name);
  log.state_ = std::move(state);
  return log;
}

// ---- classifiers ----------------------------------------------------------------

std::string relayRouteAlias198(std::string_view path) {
  if (path.starts_with("/p")) {
    size_t next = path.find('/', 1);
    std::string_view first = path.substr(1, next == std::string_view::npos ? path.npos : next - 1);
    // "/pp/sessions/v1.0/authn_token" becomes "/sessions/v1.0/authn_token", while "/policy" is
    // left alone because its first segment has other letters. A lone "/p" becomes "/".
    if (onlyLetterP(first)) path = next == std::string_view::npos ? "/" : path.substr(next);
  }
  if (path == "/sessions/v1.0/authn_token") return "authn";
  if (path == "/MobileAppConfigSdk/app/key") return "key";
  if (path == "/MobileAppConfigSdk/app/policy" ||
      path == "/MobileAppConfigSdk/app/policy/maintenance")
    return "policy";
  constexpr std::string_view sessions = "/sessions/v1.0/";
  if (path.starts_with(sessions)) {
    std::string_view rest = path.substr(sessions.size());
    // Exactly one non-empty segment may follow: "/sessions/v1.0/abc" is "session",
    // "/sessions/v1.0/abc/d" is "other". The authn_token path has already been answered above.
    if (!rest.empty() && rest.find('/') == std::string_view::npos) return "session";
  }
  return "other";
}

std::string relayTunnelAlias198(std::string_view path) {
  if (path == "/realm/tunnel/lobby") return "lobby";
  if (path == "/realm/tunnel/world") return "world";
  return "other";
}

std::string relayMethod198(std::string_view method) {
  // Compared case-sensitively, so "get" gives "OTHER".
  for (std::string_view known : {"GET", "HEAD", "POST", "CONNECT", "OPTIONS"})
    if (method == known) return std::string(known);
  return "OTHER";
}

std::string relaySafePath200(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return "/";

  // At most 9 parts; the ninth keeps the unsplit rest.
  std::vector<std::string_view> parts;
  while (parts.size() < 8) {
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) break;
    parts.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
  parts.push_back(path);

  // An optional leading prefix segment moves the place where "sessions" is looked for from 0 to 1.
  const bool sdkPrefix = onlyLetterP(parts[0]);
  const size_t sessionsAt = sdkPrefix ? 1 : 0;
  const bool sessionsPath =
      parts.size() > sessionsAt && base::equalFold(parts[sessionsAt], "sessions");

  bool truncated = parts.size() == 9;
  // Nine parts mean the path is too deep: seven are kept so that the marker makes the eighth
  // segment. Exactly eight parts are all kept.
  const size_t count = truncated ? 7 : parts.size();
  std::vector<std::string_view> tokens;
  for (size_t i = 0; i < count; i++) {
    std::string_view token;
    if (parts[i].empty())
      token = ":empty";
    else if (i == 0 && sdkPrefix)
      token = ":sdkPrefix";
    else if (sessionsPath && i >= sessionsAt + 2)
      token = ":opaque";
    else if (!safePathWord(parts[i]))
      token = ":opaque";
    else
      token = parts[i];
    // Under "sessions" everything from the second segment after it is hidden, even a known word:
    // "/sessions/v1.0/me" gives "/sessions/v1.0/:opaque". Folding case only widens this hiding;
    // "Sessions" itself still fails the word test.
    tokens.push_back(token);
    // Known words alone can pass the limit: seven times "MobileAppConfigSdk" is 7 * 18 + 7 = 133.
    // The seventh is dropped, leaving 114, or 125 with the marker.
    if (joinedLength(tokens) > kSafePathMax) {
      tokens.pop_back();
      truncated = true;
      break;
    }
  }
  if (truncated) {
    constexpr std::string_view marker = ":truncated";
    tokens.push_back(marker);
    // The marker may itself overflow the limit, so tokens just before it are removed until the
    // path fits; the marker stays last.
    while (tokens.size() > 1 &&
           (joinedLength(tokens) > kSafePathMax || tokens.size() > kSafePathSegments))
      tokens.erase(tokens.end() - 2);
  }
  return joinSafe(tokens);
}

std::string relayOtherSafePath200(std::string_view path) {
  return relayRouteAlias198(path) == "other" ? relaySafePath200(path) : std::string();
}

std::string relayContentTypeClass200(std::string_view contentType) {
  // Parameters are cut and case is folded first, so "Application/Problem+JSON; charset=utf-8"
  // counts as "json". Without a semicolon the whole text is used.
  std::string mediaType =
      base::asciiLower(base::trimSpace(contentType.substr(0, contentType.find(';'))));
  std::string_view t = mediaType;
  if (t == "application/json" || (t.starts_with("application/") && t.ends_with("+json")))
    return "json";
  if (t.starts_with("text/")) return "text";
  return "other";
}

// An error may match several tests and the first one wins, so the order is part of the result:
// cancellation comes before everything else, and a DNS failure before a socket timeout.
std::string relayErrorClass198(const base::Error& err) {
  if (!err) return {};
  if (base::is(err, base::ErrCanceled)) return "canceled";
  if (net::isTimeout(err)) return "timeout";
  if (auto problem = net::certificateProblem(err); problem != net::CertificateProblem::none)
    return certificateClass(problem);
  if (net::isNotTlsRecord(err)) return "tls-record";
  if (net::isDnsFailure(err)) return "dns";
  if (net::isSocketTimeout(err)) return "timeout";
  if (net::isEndOfStream(err)) return "eof";
  if (const char* phase = phaseClass(net::failedPhase(err))) return phase;
  return "transport-other";
}

// ---- transports -----------------------------------------------------------------

base::Result<std::unique_ptr<net::ResponseStream>> RelayHttpsRoundTripper::RoundTrip(
    const base::Context& ctx, const net::Request& req) {
  return client_->open(ctx, req);
}

namespace {

// The decoded path of the outgoing URL; empty when it is no URL.
std::string requestPath(std::string_view url) {
  // An unparsable URL gives an empty path, which is then logged as route "other" with safe path
  // "/".
  auto u = net::parseHttpsUrl(url);
  if (!u) return {};
  return u->path();
}

}  // namespace

base::Result<std::unique_ptr<net::ResponseStream>> relayDiagnosticTransport198::RoundTrip(
    const base::Context& ctx, const net::Request& req) {
  // The exchange runs first, so the event carries its outcome. The body is not read here and is
  // left to the caller.
  auto answer = base_->RoundTrip(ctx, req);
  std::string path = requestPath(req.url);
  relayEvent198 e;
  e.Kind = "platform";
  e.Stage = "upstream";
  e.Route = relayRouteAlias198(path);
  e.SafePath = relayOtherSafePath200(path);
  e.Method = relayMethod198(req.method);
  if (!answer) {
    e.TransportError = relayErrorClass198(answer.error());
  } else if (*answer) {
    const net::ResponseStream& r = **answer;
    e.UpstreamStatus = r.status();
    // Only a 404 on an unrecognised route records the body's type and length.
    if (e.Route == "other" && r.status() == 404) {
      e.ContentTypeClass = relayContentTypeClass200(r.header("Content-Type"));
      auto length = r.contentLength();
      // An unknown length, or one too large for int64_t, is logged as -1.
      e.ContentLength = length && *length <= uint64_t(std::numeric_limits<int64_t>::max())
                            ? int64_t(*length)
                            : -1;
    }
  }
  log_.event(e);
  return answer;
}

}  // namespace duskgate
