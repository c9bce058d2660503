// The realm's account table, in memory only: passwords kept as salted
// PBKDF2-HMAC-SHA-256 hashes, invite codes each good for one registration,
// session tokens of 64 random lower-case hexadecimal characters. Each call
// gives the HTTP status the realm answers with; the checks follow the
// launcher's own credential rules, so a launcher that lets bad input through
// is answered as the realm would. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"

namespace devserver {

struct AccountOutcome {
  int status = 200;
  std::string token;  // set for a login, and for a registration answered 200
  std::string note;   // why it was refused
};

class Accounts {
 public:
  struct Settings {
    bool requireInvite = false;
    int registerStatus = 201;       // 200, 201 or 204
    uint64_t maxLoginFailures = 5;  // in a row, per user name, before 429
  };
  explicit Accounts(Settings settings) : settings_(settings) {}

  // For accounts that exist from the start; no length rules apply.
  base::Error add(std::string_view username, std::string_view password);
  void addInvite(std::string code);

  // 200 and a token; 400 for a name or password under 3 characters or not
  // UTF-8; 401 for an unknown name or a wrong password; 429 once
  // maxLoginFailures attempts in a row failed for the name (a success
  // resets the count).
  AccountOutcome login(std::string_view username, std::string_view password);
  // settings.registerStatus (with a token when it is 200); 400 for a name
  // or password outside 3..11 characters, or no invite where one is needed;
  // 409 for a name taken or an invite unknown or used.
  AccountOutcome registerAccount(std::string_view username, std::string_view password,
                                 std::string_view invite);
  // 204 when the token was live (it is dropped), else 401.
  int logout(std::string_view token);
  // Whether token belongs to a signed-in session.
  bool live(std::string_view token) const;

 private:
  struct Account {
    std::string salt;
    std::string hash;
    uint64_t failures = 0;
  };
  base::Result<std::string> issueTokenLocked(const std::string& username);

  Settings settings_;
  mutable std::mutex mu_;
  std::map<std::string, Account, std::less<>> accounts_;
  std::set<std::string, std::less<>> invites_;
  std::map<std::string, std::string, std::less<>> tokens_;  // token -> user name
};

}  // namespace devserver
