// The signed realm directory: the operator's list of game servers a player
// may choose. Signed with the realm directory key over a fixed 32-byte
// context label followed by the payload; both the payload and the envelope
// must be in canonical form. Pure; safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace launchercontrol210 {

inline constexpr size_t kMaxRealmDirectoryBytes = 32768;
inline constexpr size_t kMaxRealms = 16;

struct Realm {
  std::string ID;
  std::string Name;
  std::string IP;  // canonical text (NormalizeRealmIP)
  uint16_t Port = 0;

  // "https://IP:port", the IP in square brackets when it is IPv6.
  std::string URL() const;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("id", &Realm::ID), field("name", &Realm::Name), field("ip", &Realm::IP),
                      field("port", &Realm::Port)};
  }
  bool operator==(const Realm&) const = default;
};

struct RealmDirectory {
  int64_t Schema = 0;
  uint64_t Revision = 0;
  base::Time IssuedAt;  // the zero time counts as unset
  base::Time ExpiresAt;
  // Must be present as a list: null is refused, [] means no realms.
  base::json::NullableList<Realm> Servers;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{
        field("schema", &RealmDirectory::Schema), field("revision", &RealmDirectory::Revision),
        field("issuedAt", &RealmDirectory::IssuedAt),
        field("expiresAt", &RealmDirectory::ExpiresAt), field("servers", &RealmDirectory::Servers)};
  }
};

// The signed message is this label (its 31 characters and the NUL) followed
// by the payload bytes.
std::string_view realmDirectorySigningLabel();

// Verifies envelope bytes with a 32-byte Ed25519 public key and checks the
// content at the directory's own issue time; reads no clock, so an expired
// directory still verifies. Errors: "區服列表大小或公鑰不正確", the strict
// reading's errors, "區服列表封裝格式不正確", "區服列表簽名無效",
// "區服列表格式不正確", or ValidateRealmDirectory's error.
base::Result<RealmDirectory> VerifyRealmDirectory(std::string_view data, std::string_view key);

// VerifyRealmDirectory, then the time rule against now.
base::Result<RealmDirectory> ParseAndVerifyRealmDirectory(std::string_view data,
                                                          std::string_view key,
                                                          const base::Time& now);

// The content rules; the first failure names the realm by its 1-based
// position.
base::Error ValidateRealmDirectory(const base::Time& now, const RealmDirectory& directory);

// "區服列表版本或有效期不正確" unless the identity and lifetime hold at now.
base::Error validateRealmDirectoryTime(const base::Time& now, int64_t schema, uint64_t revision,
                                       const base::Time& issuedAt, const base::Time& expiresAt);

// 1..256 bytes of UTF-8, at most 64 code points, no white space at either
// end, no control, bidirectional formatting or line/paragraph separator.
bool validRealmName(std::string_view text);

inline const base::Error ErrRealmIPNotAddress = base::newError("區服 IP 必須是 IPv4 或 IPv6 位址");
inline const base::Error ErrRealmIPNotUnicast =
    base::newError("區服 IP 必須是可用於單播連線的位址");

// The canonical text of a usable unicast IPv4 or IPv6 address (IPv4-mapped
// IPv6 becomes IPv4; IPv6 written per RFC 5952). Errors: ErrRealmIPNotAddress
// for anything else (a zone suffix included), ErrRealmIPNotUnicast for the
// unspecified, multicast and broadcast addresses.
base::Result<std::string> NormalizeRealmIP(std::string_view text);

}  // namespace launchercontrol210
