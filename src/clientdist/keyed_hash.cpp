#include "clientdist/keyed_hash.h"

#include <chrono>

#include "base/crypto.h"

namespace clientdist {

const HashKey& processHashKey() {
  static const HashKey key = [] {
    HashKey k{};
    if (base::Result<std::string> bytes = base::randomBytes(sizeof k)) {
      std::memcpy(k.data(), bytes->data(), sizeof k);
      return k;
    }
    // Without the random source, a key an attacker must still guess beats
    // a fixed one: the tables stay correct either way, only slower if hit.
    uint64_t clock = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    uint64_t where = uint64_t(reinterpret_cast<uintptr_t>(&k));
    k = {clock * 0x9E3779B97F4A7C15u, where ^ std::rotl(clock, 32)};
    return k;
  }();
  return key;
}

}  // namespace clientdist
