// The verify key every fuzz target checks signatures with. Its private half
// is never used: no input can carry a valid signature, so any accepted input
// is a verification fault.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "base/time.h"

namespace fuzzing {

inline const std::string& verifyKey() {
  static const std::string key = [] {
    auto pair = base::ed25519FromSeed(std::string(32, '\x5a'));
    if (!pair) std::abort();
    return pair->publicKey;
  }();
  return key;
}

// A fixed instant, so runs are reproducible.
inline base::Time fixedNow() { return *base::parseRFC3339("2026-03-01T12:00:00Z"); }

[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what);
  std::abort();
}

// When data reads strictly as T, its canonical encoding must read back to
// the same encoding: the canonical form has exactly one spelling.
template <class T, class Strict>
void checkCanonicalRoundTrip(std::string_view data, Strict strict) {
  T first{};
  if (strict(data, first)) return;
  std::string once = base::json::encode(first);
  T second{};
  if (strict(once, second)) fault("canonical encoding does not read back");
  if (base::json::encode(second) != once) fault("canonical encoding is not stable");
}

}  // namespace fuzzing
