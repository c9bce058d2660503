// Signed control documents: nothing may verify, and whatever reads as a
// document must have one canonical spelling.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_key.h"
#include "launchercontrol210/control210.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  if (launchercontrol210::ParseAndVerify(data, fuzzing::verifyKey(), fuzzing::fixedNow()))
    fuzzing::fault("a control document without a valid signature was accepted");

  // The payload reader is otherwise reached only past the signature check.
  launchercontrol210::Envelope env;
  std::string_view payload = data;
  if (!launchercontrol210::strict(data, env)) payload = env.Payload.bytes;
  fuzzing::checkCanonicalRoundTrip<launchercontrol210::Document>(
      payload, [](auto d, auto& out) { return launchercontrol210::strict(d, out); });
  return 0;
}
