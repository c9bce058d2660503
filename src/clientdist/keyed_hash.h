// SipHash under a key drawn once per process, for tables filled from
// untrusted text. A manifest read unsigned (an owner manifest) chooses its
// own digests and paths; without the key it cannot choose them to share one
// probe sequence, which would make building the table quadratic.
// Pure functions; nothing here blocks.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace clientdist {

using HashKey = std::array<uint64_t, 2>;

// The process key: random bytes drawn at first use (thread-safe).
const HashKey& processHashKey();

// SipHash-c-d of growing prefixes of one text, each in time proportional to
// the bytes added since the previous one: a path's "/"-prefixes all hash in
// one pass. The default 1-3 rounds keep a table lookup cheap and are enough
// where no output is shown to whoever picked the text.
template <int C = 1, int D = 3>
class PrefixHash {
 public:
  explicit PrefixHash(std::string_view text, const HashKey& key = processHashKey())
      : text_(text),
        v0_(key[0] ^ 0x736f6d6570736575u),
        v1_(key[1] ^ 0x646f72616e646f6du),
        v2_(key[0] ^ 0x6c7967656e657261u),
        v3_(key[1] ^ 0x7465646279746573u) {}

  // The hash of the first n bytes of the text; n is at most the text's size
  // and never below the previous call's.
  uint64_t of(size_t n) {
    for (; absorbed_ + 8 <= n; absorbed_ += 8) {
      uint64_t m;
      std::memcpy(&m, text_.data() + absorbed_, 8);
      m = littleEndian(m);
      v3_ ^= m;
      for (int i = 0; i < C; i++) round(v0_, v1_, v2_, v3_);
      v0_ ^= m;
    }
    uint64_t b = uint64_t(n) << 56;
    for (size_t i = absorbed_; i < n; i++)
      b |= uint64_t(static_cast<unsigned char>(text_[i])) << (8 * (i - absorbed_));
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_ ^ b;
    for (int i = 0; i < C; i++) round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xFF;
    for (int i = 0; i < D; i++) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
  }

 private:
  static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  static uint64_t littleEndian(uint64_t x) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(x);
    return x;
  }

  std::string_view text_;
  uint64_t v0_, v1_, v2_, v3_;
  size_t absorbed_ = 0;  // bytes taken in as whole 8-byte blocks
};

// SipHash-1-3 of bytes under the process key.
inline uint64_t keyedHash(std::string_view bytes) { return PrefixHash<>(bytes).of(bytes.size()); }

}  // namespace clientdist
