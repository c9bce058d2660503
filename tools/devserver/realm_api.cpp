/*
 * Picks a handler by path and method; whatever lies outside /realm falls through to an echo of the
 * request. Login and registration go through the same steps, body, release and then the account
 * store, and the first step that refuses supplies the reply. Logout and tunnel read their token
 * through one helper and ask the account store about it. The router itself holds only a reference
 * to that store and the release status callback.
 */
#include "devserver/realm_api.h"

#include "base/json.h"
#include "clientdist/release_status.h"
#include "devserver/static_content.h"

namespace devserver {

namespace {

// Login and registration decode into this same type, so a login body may carry an invite too;
// login leaves it unread.
struct Credentials {
  std::string Username;
  std::string Password;
  std::string Invite;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("username", &Credentials::Username),
                      field("password", &Credentials::Password),
                      field("invite", &Credentials::Invite)};
  }
};

struct TokenAnswer {
  std::string Token;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Token", &TokenAnswer::Token)};
  }
};

struct PlatformEcho {
  std::string Method;
  std::string Path;
  std::string Host;
  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("method", &PlatformEcho::Method), field("path", &PlatformEcho::Path),
                      field("host", &PlatformEcho::Host)};
  }
};

Reply methodNotAllowed(std::string_view allow) {
  Reply r = errorReply(405, "method not allowed here");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

Reply jsonReply(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The bearer token of the Authorization header; "" when there is none.
std::string bearerToken(const Request& req) {
  constexpr std::string_view kBearer = "Bearer ";
  std::string value = req.header("Authorization");
  // The match is case-sensitive, so "bearer abc" counts as no token. "Bearer " with nothing after
  // it yields "" as well, which the callers answer with 401.
  if (!value.starts_with(kBearer)) return {};
  return value.substr(kBearer.size());
}

// The body read as credentials, or the 413 / 400 that refuses it.
base::Result<Credentials> credentialsOf(const Request& req, Reply& refusal) {
  // The size is tested before decoding, so an oversized body is never parsed: 4096 bytes pass,
  // 4097 get the 413. Callers return refusal and drop the error, so every failing path here has to
  // fill refusal.
  if (req.body.size() > kMaxAccountBody) {
    refusal = errorReply(413, "body over " + std::to_string(kMaxAccountBody) + " bytes");
    return base::newError("too large");
  }
  base::Result<Credentials> c = base::json::decode<Credentials>(req.body);
  if (!c) refusal = errorReply(400, "body is not the credentials object: " + c.error().message());
  return c;
}

}  // namespace

Reply RealmRouter::route(const Request& req) {
  const std::string& p = req.path;
  // CONNECT is settled first, so a CONNECT to anything but the two tunnels is a 404 and never
  // reaches the platform echo.
  if (req.method == "CONNECT") {
    if (p == "/realm/tunnel/lobby" || p == "/realm/tunnel/world") return tunnel(req);
    return errorReply(404, "no such tunnel");
  }
  if (p == "/realm/v1/release") return release(req);
  if (p == "/realm/v1/login") return req.method == "POST" ? login(req) : methodNotAllowed("POST");
  if (p == "/realm/v1/register")
    return req.method == "POST" ? registration(req) : methodNotAllowed("POST");
  if (p == "/realm/v1/logout") return req.method == "POST" ? logout(req) : methodNotAllowed("POST");
  if (p == "/realm/tunnel/lobby" || p == "/realm/tunnel/world") return methodNotAllowed("CONNECT");
  // Has to follow the known calls and precede the echo. The slash in the prefix matters: /realm/x
  // is refused here, while /realms goes on to platform.
  if (p == "/realm" || p.starts_with("/realm/")) return errorReply(404, "no such realm call");
  return platform(req);
}

Reply RealmRouter::release(const Request& req) {
  base::Result<std::string> status = releaseStatus_();
  if (!status) return errorReply(503, "no release status: " + status.error().message());
  // serveBytes refuses methods other than GET and HEAD, which is why route passes this path on
  // without a method test.
  return serveBytes(req, std::move(*status), "application/json");
}

std::optional<Reply> RealmRouter::releaseRefusal(std::string_view release, bool required) {
  base::Result<std::string> bytes = releaseStatus_();
  if (!bytes) return errorReply(503, "no release status: " + bytes.error().message());
  base::Result<clientdist::Status> status = clientdist::ParseStatus(*bytes);
  if (!status) return errorReply(503, "release status unreadable: " + status.error().message());
  if (!required && release.empty()) return std::nullopt;
  // Only 200 lets the release in; a code other than 200 and 503 ends as 426, with the text telling
  // an absent header from a wrong one.
  switch (status->LoginCode(release)) {
    case 200:
      return std::nullopt;
    case 503:
      return errorReply(503, "login is closed");
    default:
      return errorReply(426, release.empty() ? "no X-Realm-Release" : "not the current release");
  }
}

Reply RealmRouter::login(const Request& req) {
  Reply refusal;
  base::Result<Credentials> c = credentialsOf(req, refusal);
  if (!c) return refusal;
  // Comes before the account store, so a login from a refused release never reaches accounts_.
  if (std::optional<Reply> r = releaseRefusal(req.header("X-Realm-Release"), true)) return *r;
  AccountOutcome out = accounts_.login(c->Username, c->Password);
  if (out.status != 200) return errorReply(out.status, out.note);
  return jsonReply(200, base::json::encode(TokenAnswer{out.token}));
}

Reply RealmRouter::registration(const Request& req) {
  Reply refusal;
  base::Result<Credentials> c = credentialsOf(req, refusal);
  if (!c) return refusal;
  // The front ends send no release here; one that does must name the current one.
  std::string release = req.header("X-Realm-Release");
  if (!release.empty()) {
    if (std::optional<Reply> r = releaseRefusal(release, false)) return *r;
  }
  AccountOutcome out = accounts_.registerAccount(c->Username, c->Password, c->Invite);
  if (out.status >= 400) return errorReply(out.status, out.note);
  if (out.status == 200) return jsonReply(200, base::json::encode(TokenAnswer{out.token}));
  // What is left is success without a token: 204 goes out with an empty body, 201 with an empty
  // JSON object.
  return jsonReply(out.status, out.status == 204 ? "" : "{}");
}

Reply RealmRouter::logout(const Request& req) {
  if (req.body.size() > kMaxAccountBody)
    return errorReply(413, "body over " + std::to_string(kMaxAccountBody) + " bytes");
  std::string token = bearerToken(req);
  if (token.empty()) return errorReply(401, "no bearer token");
  if (accounts_.logout(token) != 204) return errorReply(401, "token not live");
  Reply r;
  r.status = 204;
  return r;
}

Reply RealmRouter::tunnel(const Request& req) {
  if (req.alpn != "http/1.1") return errorReply(400, "a tunnel needs ALPN http/1.1");
  std::string token = bearerToken(req);
  if (token.empty()) return errorReply(401, "no bearer token");
  if (!accounts_.live(token)) return errorReply(401, "token not live");
  Reply r;
  // This plan has no cuts: no byte limit, and a duration of zero, which the tunnel takes as no
  // timer.
  r.tunnel = TunnelPlan{req.path, "", std::nullopt, std::chrono::milliseconds(0)};
  return r;
}

Reply RealmRouter::platform(const Request& req) {
  return jsonReply(200, base::json::encode(PlatformEcho{req.method, req.path, req.header("Host")}));
}

}  // namespace devserver
