#include "duskgate179/session/realm_api.h"

#include <span>
#include <vector>

#include "duskgate179/startup/errors.h"

namespace duskgate {

namespace {

struct TokenAnswer {
  std::string Token;
  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Token", &TokenAnswer::Token)};
  }
};

// The player text of a refusal; the realm's own body is never shown.
base::Error refusal(int status) {
  switch (status) {
    case 400:
      return ErrRealmBadInput;
    case 401:
      return ErrRealmBadCredentials;
    case 409:
      return ErrRealmConflict;
    case 413:
      return ErrRealmTooLarge;
    case 426:
      return errVersionSwitched;
    case 429:
      return ErrRealmTooFrequent;
    case 503:
      return ErrRealmUnavailable;
    default:
      return ErrRealmCannotHandle;
  }
}

// At most limit+1 bytes, so an overlong body shows as one.
base::Result<std::string> readCapped(net::ResponseStream& stream, size_t limit) {
  std::string body;
  std::vector<char> buf(limit + 1);
  while (body.size() <= limit) {
    auto n = stream.read(std::span<char>(buf.data(), limit + 1 - body.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  return body;
}

}  // namespace

base::Result<std::string> parseRealmToken(std::string_view body) {
  if (body.size() > kRealmTokenBodyLimit) return ErrRealmBadAnswer;
  auto answer = base::json::decode<TokenAnswer>(body, {.mode = base::json::Mode::lenient});
  if (!answer) return ErrRealmBadAnswer;
  size_t n = answer->Token.size();
  if (n < kRealmTokenMinBytes || n > kRealmTokenMaxBytes) return ErrRealmBadAnswer;
  // The token goes into Authorization and CONNECT headers: a space, a
  // control byte or a non-ASCII byte there could end or split a header.
  for (unsigned char c : answer->Token)
    if (c < 0x21 || c > 0x7E) return ErrRealmBadAnswer;
  return std::move(answer->Token);
}

base::Result<std::string> remoteRealm::request(const base::Context& ctx, std::string_view path,
                                               std::string_view token,
                                               const loginInput& input) const {
  // A realm that was never set up reaches no server.
  if (!client) return base::withCause(std::string(kRealmUnreachable), ErrRealmWithoutClient);
  net::Request req;
  req.method = "POST";
  req.url = endpoint(path);
  req.body = base::json::encode(input);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!input.Release.empty()) req.headers.emplace_back(kRealmReleaseHeader, input.Release);
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));

  auto stream = client->open(ctx, req);
  // A header the client refuses counts as a failed send too; the cause is
  // kept for is() (cancellation), its text is not shown.
  if (!stream) return base::withCause(std::string(kRealmUnreachable), stream.error());
  int status = (*stream)->status();
  if (status == 201 || status == 204) return std::string();
  if (status != 200) return refusal(status);
  auto body = readCapped(**stream, kRealmTokenBodyLimit);
  if (!body) return ErrRealmBadAnswer;
  return parseRealmToken(*body);
}

}  // namespace duskgate
