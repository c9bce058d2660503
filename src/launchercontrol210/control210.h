// The signed launcher control document: which mirrors to use, which web site
// link and notice to show, and which launcher build to update to. The
// operator's tool signs it; this package only verifies bytes and never
// fetches them. Everything here is pure and safe to call from any thread.
//
// Two JSON disciplines shared by every signed policy document live here too:
// strict reading (strict below) and the canonical encoding (base::json::encode
// of the record: a signed payload must equal it byte for byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace launchercontrol210 {

inline constexpr size_t kMaxPolicyBytes = 32768;

// The signed form: the payload's exact bytes and a standard base64 (padded)
// Ed25519 signature over them.
struct Envelope {
  base::json::Raw Payload;
  std::string Signature;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("payload", &Envelope::Payload),
                      field("signature", &Envelope::Signature)};
  }
};

// A launcher update on offer.
struct Update {
  std::string Version;
  uint64_t Sequence = 0;
  std::string URL;
  std::string SHA256;  // lower-case hex
  int64_t Size = 0;
  bool Required = false;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("version", &Update::Version), field("sequence", &Update::Sequence),
                      field("url", &Update::URL),         field("sha256", &Update::SHA256),
                      field("size", &Update::Size),       field("required", &Update::Required)};
  }
  bool operator==(const Update&) const = default;
};

struct Document {
  int64_t Schema = 0;
  uint64_t Revision = 0;
  base::Time IssuedAt;  // the zero time counts as unset
  base::Time ExpiresAt;
  std::string Website;
  std::string Notice;
  // null reads as a null list and is written back as null; [] stays [].
  base::json::NullableList<std::string> Mirrors;
  // No update offered when null; the member is then left out.
  std::shared_ptr<const Update> Launcher;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{
        field("schema", &Document::Schema),     field("revision", &Document::Revision),
        field("issuedAt", &Document::IssuedAt), field("expiresAt", &Document::ExpiresAt),
        field("website", &Document::Website),   field("notice", &Document::Notice),
        field("mirrors", &Document::Mirrors),   field("launcher", &Document::Launcher)};
  }
};

// Verifies envelope bytes with a 32-byte Ed25519 public key and checks the
// content against now. The first failure ends it: "invalid policy size or
// key", the strict reading's errors, "invalid policy signature",
// "noncanonical policy payload", or Validate's error.
base::Result<Document> ParseAndVerify(std::string_view data, std::string_view key,
                                      const base::Time& now);

// The content rules; no error or the first failure.
base::Error Validate(const base::Time& now, const Document& d);

// At most 2048 bytes that net::parseHttpsUrl reads (an https URL with a host,
// no user information or opaque part, valid UTF-8 without surrounding white
// space, control characters or backslash), without a fragment. A query is
// allowed.
bool validURL(std::string_view text);

// Reads exactly one JSON value (then white space only, else "trailing JSON")
// into target: unknown members refused, keys matched regardless of letter
// case, the reader's own messages passed up. target is untouched on error.
template <class T>
base::Error strict(std::string_view data, T& target) {
  return base::json::decodeInto(data, target,
                                base::json::ReadOptions{base::json::Mode::strict, "trailing JSON"});
}

// Whether payload is exactly the canonical encoding of record.
template <class T>
bool isCanonical(std::string_view payload, const T& record) {
  return base::json::encode(record) == payload;
}

}  // namespace launchercontrol210
