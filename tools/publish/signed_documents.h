// The signed policy documents other than the release manifest: the control
// document (which is also the form of the version-2 launcher policy and of
// the partner policy), the realm directory and the regional CDN policy. The
// operator writes the payload as JSON in any layout; it is read strictly into
// its record, written back in the canonical form the launcher demands, signed
// and wrapped in the document's envelope, and then checked by the launcher's
// own verifier, so nothing is handed out that a launcher would refuse. Pure
// apart from the clock value passed in; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace publish {

enum class DocumentKind {
  control,         // base64 signature over the payload
  realmDirectory,  // base64 signature over the context label and the payload
  regionalCDN,     // lower-case hex signature over the payload
};

// "control", "realms" or "regional", as the command line and devserver name them.
std::optional<DocumentKind> documentKindNamed(std::string_view name);
std::string_view documentKindName(DocumentKind kind);

// The envelope of payload signed with the 32-byte seed. Errors: "invalid
// <kind> payload: <the strict reading's error>"; "the signed <kind> would be
// refused: <the verifier's error>" (judged at now with the seed's public key,
// so an expired or otherwise invalid document is never signed); the signing
// error for a seed that is not 32 bytes.
base::Result<std::string> signDocument(DocumentKind kind, std::string_view seed,
                                       std::string_view payload, const base::Time& now);

}  // namespace publish
