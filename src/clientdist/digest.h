// A SHA-256 digest as a release manifest names a file or a chunk. A manifest
// holds a hundred thousand of them, so a valid one is kept as its 32 bytes,
// not as 64 characters on the heap. Any other text is kept as it was given:
// Validate still refuses it by the same rules, and writing the manifest gives
// it back unchanged. Values only; nothing here blocks.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"

namespace clientdist {

class Digest {
 public:
  // The empty text, which is not a digest.
  Digest() = default;
  // Any text; valid() exactly when it is 64 lower-case hex characters.
  Digest(std::string_view text);
  Digest(const std::string& text) : Digest(std::string_view(text)) {}
  Digest(const char* text) : Digest(std::string_view(text)) {}
  Digest(const base::Digest256& bytes) : bytes_(bytes), valid_(true) {}

  Digest(const Digest& other);
  Digest& operator=(const Digest& other);
  Digest(Digest&&) noexcept = default;
  Digest& operator=(Digest&&) noexcept = default;

  // True when the text was a digest (see IsDigest).
  bool valid() const { return valid_; }
  // The digest's bytes; all zero when !valid().
  const base::Digest256& bytes() const { return bytes_; }
  // The text: lower-case hex of bytes() for a digest, else the text given.
  std::string hex() const;
  // The same text without allocating; a digest's is written into scratch.
  std::string_view text(std::array<char, 64>& scratch) const;

  // Equal exactly when the texts are equal, and ordered as the texts are.
  friend bool operator==(const Digest& a, const Digest& b);
  friend std::strong_ordering operator<=>(const Digest& a, const Digest& b);
  friend bool operator==(const Digest& a, std::string_view text);
  friend bool operator==(const Digest& a, const std::string& text) {
    return a == std::string_view(text);
  }
  friend bool operator==(const Digest& a, const char* text) { return a == std::string_view(text); }
  friend std::ostream& operator<<(std::ostream& os, const Digest& d);

 private:
  base::Digest256 bytes_{};
  bool valid_ = false;
  std::unique_ptr<std::string> other_;  // a non-empty text that is not a digest
};

}  // namespace clientdist

namespace base::json {

// Read from and written as the JSON string of its text.
template <>
struct Codec<clientdist::Digest> {
  static Error read(Value& v, clientdist::Digest& out);
  static void write(Writer& w, const clientdist::Digest& d);
  static bool empty(const clientdist::Digest& d) { return d == std::string_view(); }
};
template <>
struct KeepsRaw<clientdist::Digest> : std::false_type {};

}  // namespace base::json

template <>
struct fmt::formatter<clientdist::Digest> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const clientdist::Digest& d, Ctx& ctx) const {
    std::array<char, 64> scratch;
    return fmt::formatter<std::string_view>::format(d.text(scratch), ctx);
  }
};
