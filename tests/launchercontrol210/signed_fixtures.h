// Signed envelopes built at run time for the signed-document tests.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/time.h"
#include "support/test_signer.h"

namespace launchercontrol210::testing {

// {"payload":<payload>,"signature":"<base64 of signature>"}, compact.
inline std::string envelopeJSON(std::string_view payload, std::string_view signature) {
  std::string out = "{\"payload\":";
  out += payload;
  out += ",\"signature\":\"";
  out += base::base64Encode(signature);
  out += "\"}";
  return out;
}

inline base::Time at(std::string_view rfc3339) { return *base::parseRFC3339(rfc3339); }

inline base::Time plusSeconds(base::Time t, int64_t seconds) { return t.addSeconds(seconds); }

// Replaces the first `from` in text with `to`; the test fails loudly when
// the fixture no longer contains `from`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at == std::string::npos) return "<fixture lacks " + std::string(from) + ">";
  text.replace(at, from.size(), to);
  return text;
}

}  // namespace launchercontrol210::testing
