// The signed regional CDN policy: a region endpoint and two mirror roots, one
// for mainland China and one for players overseas, signed with the control
// key. This package only verifies bytes; it never fetches them. Everything
// here is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace regionalcdn {

inline constexpr size_t kMaxPolicyBytes = 8192;

struct Policy {
  int64_t Schema = 0;
  base::Time ExpiresAt;
  std::string RegionURL;
  std::string Mainland;
  std::string Overseas;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("schema", &Policy::Schema), field("expiresAt", &Policy::ExpiresAt),
                      field("regionURL", &Policy::RegionURL), field("mainland", &Policy::Mainland),
                      field("overseas", &Policy::Overseas)};
  }
};

// The signed form: the payload's exact bytes and a lower-case hex signature.
struct envelope {
  base::json::Raw Payload;
  std::string Signature;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("payload", &envelope::Payload),
                      field("signature", &envelope::Signature)};
  }
};

// Checks the envelope's size, signature (pure Ed25519 with the 32-byte key),
// the payload's canonical form and the policy's content against now; the
// verified policy, or the first failure's error.
base::Result<Policy> Verify(std::string_view data, std::string_view key, const base::Time& now);

// The content rules: schema 1 and not expired, a valid region endpoint (root
// path allowed) and two different valid mirrors.
base::Error validate(const base::Time& now, const Policy& policy);

// An https URL written in its one plain form: lower-case DNS host of two or
// more labels (no IP, port, user, query, fragment or escape), not a public
// object-storage endpoint, path empty or of clean non-empty segments; "/" too
// when rootAllowed.
bool validHTTPS(std::string_view text, bool rootAllowed);

// True for hosts of the public object-storage services, whose buckets anyone
// can rent and which must never stand in for an operator's mirror.
bool rawObjectStorage(std::string_view host);

// Strict reading: exactly one JSON value, no member the record lacks; keys
// match without regard to letter case; the reader's own errors pass up.
template <class T>
base::Error strictJSON(std::string_view data, T& target) {
  base::json::ReadOptions opts;
  opts.mode = base::json::Mode::strict;
  opts.trailingText = "trailing JSON in regional CDN policy";
  return base::json::decodeInto(data, target, opts);
}

}  // namespace regionalcdn
