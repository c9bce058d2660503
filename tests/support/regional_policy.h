// Signed regional CDN policy envelopes for tests, signed with a run-time key.
#pragma once

#include <string>
#include <string_view>

#include "support/test_signer.h"

namespace testsupport {

// {"payload":<payload>,"signature":"<128 lower-case hex>"}: payload goes in
// byte for byte, so tests can sign non-canonical payloads too.
std::string signedRegionalEnvelope(const TestSigner& signer, std::string_view payload);

}  // namespace testsupport
