// SHA-256 and SHA-512, Ed25519 (pure, no pre-hash) and random bytes, all
// through OpenSSL EVP.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using Digest256 = std::array<uint8_t, 32>;

// Streaming SHA-256; update() allocates nothing, so it suits hashing large
// files piece by piece. Movable, not copyable; a moved-from object may only be
// destroyed or assigned to.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  void update(const void* data, size_t n);
  // The digest of everything fed since construction or the last
  // finish()/reset(); the object then starts afresh, ready for the next hash.
  Digest256 finish();
  // Drops whatever was fed so far.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

Digest256 sha256(std::string_view bytes);
// Lower-case hex of the SHA-256 of bytes.
std::string sha256Hex(std::string_view bytes);
std::string sha256Hex(const Digest256& d);
// SHA-512 of bytes (64 raw bytes); used by benchmarks as the hashing floor.
std::string sha512(std::string_view bytes);

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// Pure Ed25519 verification of sig over message with a 32-byte public key.
// False for a key or signature of the wrong length or any failure.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view sig);

// A key pair for tools and tests; the private key is the 32-byte seed.
// Failures: "ed25519: invalid private key length" for a seed that is not 32
// bytes, "random source failed" when no random seed can be had.
struct Ed25519KeyPair {
  std::string publicKey;   // 32 bytes
  std::string privateKey;  // 32-byte seed
};
Result<Ed25519KeyPair> ed25519Generate();
// The key pair for a 32-byte seed.
Result<Ed25519KeyPair> ed25519FromSeed(std::string_view seed);
// 64-byte signature of message by the 32-byte seed.
Result<std::string> ed25519Sign(std::string_view privateKey, std::string_view message);

// n bytes from the system's cryptographic random source; "random source
// failed" when it cannot deliver.
Result<std::string> randomBytes(size_t n);

}  // namespace base
