/*
 * Keeps test accounts, invite codes and session tokens in maps behind one mutex, and turns each
 * login, registration or sign-out into an HTTP status. Passwords are hashed outside the lock,
 * which is then held to check or change the maps. A login, or a registration set to answer 200,
 * ends by storing a fresh token, which later sign-out and liveness checks look up.
 */
#include "devserver/accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"

namespace devserver {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr size_t kTokenBytes = 32;  // 64 hex characters
// A stand-in's table of test accounts: salted and slowed enough that no
// password is kept as it was typed, cheap enough for tests that log in often.
constexpr int kIterations = 1000;

// Gives 32 raw bytes, not text. The same password and salt give the same bytes, which is how login
// checks a password against the stored hash.
base::Result<std::string> hashPassword(std::string_view password, std::string_view salt) {
  std::string out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), int(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), int(salt.size()),
                        kIterations, EVP_sha256(), int(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return base::newError("password hash failed");
  return out;
}

bool lengthWithin(std::string_view s, size_t min, size_t max) {
  if (!base::validUTF8(s)) return false;
  // Code points are counted, not bytes: "añb" is 4 bytes but 3 characters, so it meets a minimum
  // of 3.
  size_t n = base::codePointCount(s);
  return n >= min && n <= max;
}

constexpr size_t kNoUpperBound = ~size_t(0);

}  // namespace

base::Error Accounts::add(std::string_view username, std::string_view password) {
  base::Result<std::string> salt = base::randomBytes(kSaltBytes);
  if (!salt) return salt.error();
  base::Result<std::string> hash = hashPassword(password, *salt);
  if (!hash) return hash.error();
  std::lock_guard lock(mu_);
  // Replaces an entry of the same name and clears its failures, where registerAccount would answer
  // 409.
  accounts_[std::string(username)] = Account{std::move(*salt), std::move(*hash), 0};
  return {};
}

void Accounts::addInvite(std::string code) {
  std::lock_guard lock(mu_);
  invites_.insert(std::move(code));
}

// The caller must hold mu_; locking it again here would deadlock. Earlier tokens of the same user
// stay live.
base::Result<std::string> Accounts::issueTokenLocked(const std::string& username) {
  base::Result<std::string> raw = base::randomBytes(kTokenBytes);
  if (!raw) return raw.error();
  std::string token = base::hexEncode(*raw);
  tokens_[token] = username;
  return token;
}

AccountOutcome Accounts::login(std::string_view username, std::string_view password) {
  if (!lengthWithin(username, 3, kNoUpperBound) || !lengthWithin(password, 3, kNoUpperBound))
    return {400, "", "user name and password need 3 characters or more"};
  std::unique_lock lock(mu_);
  auto it = accounts_.find(username);
  if (it == accounts_.end()) return {401, "", "unknown user name"};
  Account& a = it->second;
  // Tested before the password: with a limit of 5, five wrong logins in turn get 401 and the sixth
  // gets 429, even with the right password.
  if (a.failures >= settings_.maxLoginFailures) return {429, "", "too many failed logins"};
  // Copied because add may overwrite the entry once the lock is released.
  std::string salt = a.salt, stored = a.hash;
  lock.unlock();  // the hash is slow on purpose; others need not wait for it
  base::Result<std::string> hash = hashPassword(password, salt);
  if (!hash) return {500, "", hash.error().message()};
  lock.lock();
  it = accounts_.find(username);
  if (it == accounts_.end()) return {401, "", "unknown user name"};
  // Takes the same time wherever the bytes differ. Both sides are kHashBytes long, since
  // hashPassword made both.
  if (CRYPTO_memcmp(hash->data(), stored.data(), kHashBytes) != 0) {
    ++it->second.failures;
    return {401, "", "wrong password"};
  }
  it->second.failures = 0;
  base::Result<std::string> token = issueTokenLocked(it->first);
  if (!token) return {500, "", token.error().message()};
  return {200, *token, ""};
}

AccountOutcome Accounts::registerAccount(std::string_view username, std::string_view password,
                                         std::string_view invite) {
  if (!lengthWithin(username, 3, 11) || !lengthWithin(password, 3, 11))
    return {400, "", "user name and password need 3 to 11 characters"};
  if (settings_.requireInvite && invite.empty()) return {400, "", "an invite is required"};
  base::Result<std::string> salt = base::randomBytes(kSaltBytes);
  if (!salt) return {500, "", salt.error().message()};
  base::Result<std::string> hash = hashPassword(password, *salt);
  if (!hash) return {500, "", hash.error().message()};
  std::lock_guard lock(mu_);
  // Checked before the invite is spent, so a taken name does not use up a code.
  if (accounts_.contains(username)) return {409, "", "user name taken"};
  // An invite that is given but not required must still be known, and is used up.
  if (settings_.requireInvite || !invite.empty()) {
    auto inv = invites_.find(invite);
    if (inv == invites_.end()) return {409, "", "invite unknown or used"};
    invites_.erase(inv);
  }
  std::string name(username);
  accounts_[name] = Account{std::move(*salt), std::move(*hash), 0};
  // With 201 or 204 the account exists but has no session; the client must log in.
  if (settings_.registerStatus != 200) return {settings_.registerStatus, "", ""};
  base::Result<std::string> token = issueTokenLocked(name);
  if (!token) return {500, "", token.error().message()};
  return {200, *token, ""};
}

int Accounts::logout(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return 401;
  tokens_.erase(it);
  return 204;
}

bool Accounts::live(std::string_view token) const {
  std::lock_guard lock(mu_);
  return tokens_.contains(token);
}

}  // namespace devserver
