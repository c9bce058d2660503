/*
 * Turns an operator's JSON payload into a signed envelope, with one switch case for each document
 * kind. Every case follows the same path: canonicalAndSigned parses, re-encodes and signs, the
 * case wraps the result in its kind's envelope, and the matching verifier judges that finished
 * text before it is returned. The cases differ in record type, signing prefix, signature encoding
 * and verifier. No state is kept between calls.
 */
#include "publish/signed_documents.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "launchercontrol210/control210.h"
#include "launchercontrol210/realm_directory.h"
#include "regionalcdn/policy.h"

namespace publish {

using base::Error;
using base::Result;

namespace {

// No reader takes an envelope above this, so a larger payload can only fail.
constexpr size_t kMaxPayloadBytes = launchercontrol210::kMaxPolicyBytes;

// The exact bytes that were signed, without any prefix, and the raw signature, which each caller
// encodes in its own way.
struct Signed {
  std::string canonical;
  std::string signature;
};

// Reads payload strictly into T with read, re-encodes it canonically and
// signs prefix + the canonical bytes.
template <class T, class Read>
Result<Signed> canonicalAndSigned(DocumentKind kind, std::string_view seed,
                                  std::string_view payload, std::string_view prefix, Read read) {
  // Measured on the input as written, so whitespace counts too; a payload of exactly the limit
  // passes.
  if (payload.size() > kMaxPayloadBytes)
    return base::errorf("invalid {} payload: larger than {} bytes", documentKindName(kind),
                        kMaxPayloadBytes);
  T record{};
  if (Error err = read(payload, record))
    return base::wrap(err, fmt::format("invalid {} payload", documentKindName(kind)));
  Signed out{base::json::encode(record), {}};
  // The prefix is covered by the signature but left out of out.canonical, so a verifier has to
  // supply the same prefix itself.
  Result<std::string> sig = base::ed25519Sign(seed, std::string(prefix) + out.canonical);
  if (!sig) return sig.error();
  out.signature = std::move(*sig);
  return out;
}

// The verifier's verdict on env, under the name the operator knows.
Error checked(DocumentKind kind, Error verdict) {
  // An empty Error means the verifier accepted the envelope, and it stays empty here.
  if (!verdict) return {};
  return base::wrap(verdict, fmt::format("the signed {} would be refused", documentKindName(kind)));
}

}  // namespace

// Compares against documentKindName, so the two directions cannot disagree; a new kind must also
// join this list to be found. "unknown" gives nullopt.
std::optional<DocumentKind> documentKindNamed(std::string_view name) {
  for (DocumentKind k :
       {DocumentKind::control, DocumentKind::realmDirectory, DocumentKind::regionalCDN}) {
    if (documentKindName(k) == name) return k;
  }
  return std::nullopt;
}

std::string_view documentKindName(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::control:
      return "control";
    case DocumentKind::realmDirectory:
      return "realms";
    case DocumentKind::regionalCDN:
      return "regional";
  }
  return "unknown";
}

Result<std::string> signDocument(DocumentKind kind, std::string_view seed, std::string_view payload,
                                 const base::Time& now) {
  // Derived before the payload is looked at, so a bad seed is reported ahead of a bad payload. The
  // public key serves the check at the end of each case.
  Result<base::Ed25519KeyPair> keys = base::ed25519FromSeed(seed);
  if (!keys) return keys.error();
  const std::string& pub = keys->publicKey;
  switch (kind) {
    case DocumentKind::control: {
      auto s = canonicalAndSigned<launchercontrol210::Document>(
          kind, seed, payload, "", [](std::string_view p, launchercontrol210::Document& d) {
            return launchercontrol210::strict(p, d);
          });
      if (!s) return s.error();
      // Raw carries the canonical string that was signed; encoding the record anew here could
      // break the match with the signature.
      std::string env = base::json::encode(launchercontrol210::Envelope{
          base::json::Raw{s->canonical}, base::base64Encode(s->signature)});
      if (Error err = checked(kind, launchercontrol210::ParseAndVerify(env, pub, now).error()))
        return err;
      return env;
    }
    case DocumentKind::realmDirectory: {
      auto s = canonicalAndSigned<launchercontrol210::RealmDirectory>(
          kind, seed, payload, launchercontrol210::realmDirectorySigningLabel(),
          [](std::string_view p, launchercontrol210::RealmDirectory& d) {
            return launchercontrol210::strict(p, d);
          });
      if (!s) return s.error();
      std::string env = base::json::encode(launchercontrol210::Envelope{
          base::json::Raw{s->canonical}, base::base64Encode(s->signature)});
      auto verified = launchercontrol210::ParseAndVerifyRealmDirectory(env, pub, now);
      if (Error err = checked(kind, verified.error())) return err;
      return env;
    }
    case DocumentKind::regionalCDN: {
      auto s = canonicalAndSigned<regionalcdn::Policy>(
          kind, seed, payload, "",
          [](std::string_view p, regionalcdn::Policy& d) { return regionalcdn::strictJSON(p, d); });
      if (!s) return s.error();
      // This kind takes hex, so the 64-byte signature becomes 128 characters, where base64 would
      // give 88.
      std::string env = base::json::encode(
          regionalcdn::envelope{base::json::Raw{s->canonical}, base::hexEncode(s->signature)});
      if (Error err = checked(kind, regionalcdn::Verify(env, pub, now).error())) return err;
      return env;
    }
  }
  // Reached only by a value outside the enumerators, since every case returns.
  return base::newError("unknown document kind");
}

}  // namespace publish
