// Signed regional CDN policies: nothing may verify.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_key.h"
#include "regionalcdn/policy.h"

// Hands the whole input to Verify with a fixed key and instant, so an input meets the same time in
// every run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  if (regionalcdn::Verify(data, fuzzing::verifyKey(), fuzzing::fixedNow()))
    fuzzing::fault("a regional CDN policy without a valid signature was accepted");
  return 0;
}
