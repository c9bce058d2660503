/*
 * Joins a raw JSON payload and the hex of its signature into one envelope by plain concatenation.
 */
#include "support/regional_policy.h"

#include "base/encoding.h"

namespace testsupport {

std::string signedRegionalEnvelope(const TestSigner& signer, std::string_view payload) {
  return "{\"payload\":" + std::string(payload) + ",\"signature\":\"" +
         base::hexEncode(signer.sign(payload)) + "\"}";
}

}  // namespace testsupport
