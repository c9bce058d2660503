// Signed realm directories: nothing may verify; the address and name rules
// and the directory reader must hold on any input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_key.h"
#include "launchercontrol210/control210.h"
#include "launchercontrol210/realm_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  if (launchercontrol210::VerifyRealmDirectory(data, fuzzing::verifyKey()))
    fuzzing::fault("a realm directory without a valid signature was accepted");

  launchercontrol210::Envelope env;
  std::string_view payload = data;
  if (!launchercontrol210::strict(data, env)) payload = env.Payload.bytes;
  fuzzing::checkCanonicalRoundTrip<launchercontrol210::RealmDirectory>(
      payload, [](auto d, auto& out) { return launchercontrol210::strict(d, out); });

  // A canonical address is its own canonical form.
  if (size <= 64) {
    auto ip = launchercontrol210::NormalizeRealmIP(data);
    if (ip) {
      auto again = launchercontrol210::NormalizeRealmIP(*ip);
      if (!again || *again != *ip) fuzzing::fault("normalized address is not stable");
    }
    (void)launchercontrol210::validRealmName(data);
  }
  return 0;
}
