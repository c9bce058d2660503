// The realm's account calls (login, registration, logout) and the texts
// their answers turn into.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "duskgate179/startup/remote.h"

namespace duskgate {

// What the player typed to sign in or register; also the body of every
// account call. Release travels as a header, never in the body.
struct loginInput {
  std::string Username{};
  std::string Password{};
  std::string Invite{};
  std::string Release{};  // release identity; empty sends no release header

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("username", &loginInput::Username),
                      base::json::field("password", &loginInput::Password),
                      base::json::field("invite", &loginInput::Invite, base::json::omitEmpty)};
  }
};

inline constexpr std::string_view kRealmLoginPath = "/realm/v1/login";
inline constexpr std::string_view kRealmRegisterPath = "/realm/v1/register";
inline constexpr std::string_view kRealmLogoutPath = "/realm/v1/logout";

inline constexpr std::string_view kRealmReleaseHeader = "X-Realm-Release";

// A 200 body is read up to this many bytes; a longer one is refused.
inline constexpr size_t kRealmTokenBodyLimit = 4096;
inline constexpr size_t kRealmTokenMinBytes = 32;
inline constexpr size_t kRealmTokenMaxBytes = 128;

// The player texts of the account calls.
inline constexpr std::string_view kRealmUnreachable = "無法透過 HTTPS 連線測試服，請檢查位址和憑證";
inline constexpr std::string_view kRealmBadAnswer = "登入服務回應無效";
inline constexpr std::string_view kRealmBadInput = "請檢查帳號、密碼和邀請碼（如需）。";
inline constexpr std::string_view kRealmBadCredentials = "帳號或密碼有誤";
inline constexpr std::string_view kRealmConflict = "帳號已存在，或邀請碼無效、已使用";
inline constexpr std::string_view kRealmTooLarge = "請求內容過大。";
inline constexpr std::string_view kRealmTooFrequent = "嘗試過於頻繁，請稍後再試";
inline constexpr std::string_view kRealmUnavailable = "登入暫未開放或服務繁忙，請稍後再試";
inline constexpr std::string_view kRealmCannotHandle = "測試服暫時無法處理請求";

// The answers that carry one of the texts above, found by identity.
inline const base::Error ErrRealmBadAnswer = base::newError(std::string(kRealmBadAnswer));
inline const base::Error ErrRealmBadInput = base::newError(std::string(kRealmBadInput));
inline const base::Error ErrRealmBadCredentials = base::newError(std::string(kRealmBadCredentials));
inline const base::Error ErrRealmConflict = base::newError(std::string(kRealmConflict));
inline const base::Error ErrRealmTooLarge = base::newError(std::string(kRealmTooLarge));
inline const base::Error ErrRealmTooFrequent = base::newError(std::string(kRealmTooFrequent));
inline const base::Error ErrRealmUnavailable = base::newError(std::string(kRealmUnavailable));
inline const base::Error ErrRealmCannotHandle = base::newError(std::string(kRealmCannotHandle));

// The cause under kRealmUnreachable when request is called on a realm that
// has no HTTPS client.
inline const base::Error ErrRealmWithoutClient = base::newError("realm has no HTTPS client");

// The token member of a 200 answer: the body as read (at most
// kRealmTokenBodyLimit bytes), its "Token" member matched without regard to
// case, 32 to 128 bytes long and made only of visible ASCII (0x21..0x7E), as
// it travels in request headers. Any failure is ErrRealmBadAnswer.
base::Result<std::string> parseRealmToken(std::string_view body);

}  // namespace duskgate
