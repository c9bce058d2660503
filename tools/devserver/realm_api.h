// The test server's (the realm's) API on its own port:
//
//   GET      /realm/v1/release         the release status document
//   POST     /realm/v1/login           {"username","password"} + X-Realm-Release
//                                      -> 200 {"Token":"<64 hex>"}
//   POST     /realm/v1/register        {"username","password"[,"invite"]}
//                                      -> 201 (or as scripted: 200 with a token, 204)
//   POST     /realm/v1/logout          Authorization: Bearer <token> -> 204
//   CONNECT  /realm/tunnel/lobby|world Authorization: Bearer <token>, ALPN http/1.1
//                                      -> 200, then the echo peer (tunnels.h)
//   anything else not under /realm/    the game's platform API: 200 and a JSON
//                                      echo of method, path and Host
//
// Refusals, by status: 400 a body that is not the JSON object asked for
// (unknown members included), credentials outside the launcher's rules, a
// missing invite where one is required, a tunnel without ALPN http/1.1;
// 401 bad credentials or token; 405 a wrong method; 404 other /realm/
// paths; 409 a name taken or an invite unknown or used; 413 a body over
// 4096 bytes; 426 a login whose X-Realm-Release is not the current release
// (or absent), or a registration naming another; 429 after too many failed
// logins; 503 while the release status closes login, or has none.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "devserver/accounts.h"
#include "devserver/http_server.h"

namespace devserver {

inline constexpr size_t kMaxAccountBody = 4096;

class RealmRouter : public Router {
 public:
  // releaseStatus gives the current release status document's bytes; it
  // is asked on every request, so a republished release takes effect at once.
  RealmRouter(Accounts& accounts, std::function<base::Result<std::string>()> releaseStatus)
      : accounts_(accounts), releaseStatus_(std::move(releaseStatus)) {}
  Reply route(const Request& req) override;

 private:
  Reply release(const Request& req);
  Reply login(const Request& req);
  Reply registration(const Request& req);
  Reply logout(const Request& req);
  Reply tunnel(const Request& req);
  Reply platform(const Request& req);
  // 426 or 503 when release may not log in now; nullopt when it may.
  std::optional<Reply> releaseRefusal(std::string_view release, bool required);

  Accounts& accounts_;
  std::function<base::Result<std::string>()> releaseStatus_;
};

}  // namespace devserver
