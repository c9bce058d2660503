/*
 * Converts digest text to 32 bytes and back, and compares digests as though they were still text.
 * The constructor decides once which form is kept: bytes_ with valid_ set, or the text itself in
 * other_. Comparison with text, printing and JSON writing all go through text(), so they share one
 * spelling.
 */
#include "clientdist/digest.h"

#include <cstring>
#include <ostream>

namespace clientdist {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

Digest::Digest(std::string_view text) {
  if (text.size() == 2 * bytes_.size()) {
    // Branch-free over all 64 characters so the compiler can vectorise it: a
    // manifest holds a hundred thousand digests.
    std::array<uint8_t, 64> nibbles;
    uint8_t bad = 0;
    for (size_t i = 0; i < nibbles.size(); i++) {
      uint8_t c = static_cast<uint8_t>(text[i]);
      // The subtraction wraps in uint8_t, so one comparison tests both ends of the range: '/'
      // gives 255 and fails. Likewise 'A' - 'a' gives 224, so upper-case hex is refused.
      uint8_t digit = uint8_t(c - '0') < 10;
      uint8_t letter = uint8_t(c - 'a') < 6;
      bad |= uint8_t(digit | letter) ^ 1;
      // For 'b' (0x62) the low four bits are 2, and adding 9 gives 11.
      nibbles[i] = uint8_t((c & 0xF) + 9 * letter);
    }
    if (bad == 0) {
      for (size_t i = 0; i < bytes_.size(); i++)
        bytes_[i] = uint8_t(nibbles[2 * i] << 4 | nibbles[2 * i + 1]);
      valid_ = true;
      return;
    }
  }
  if (!text.empty()) other_ = std::make_unique<std::string>(text);
}

Digest::Digest(const Digest& other) : bytes_(other.bytes_), valid_(other.valid_) {
  if (other.other_) other_ = std::make_unique<std::string>(*other.other_);
}

Digest& Digest::operator=(const Digest& other) {
  // Copying into a temporary first leaves this object unchanged if the allocation throws.
  if (this != &other) *this = Digest(other);
  return *this;
}

// The view points into scratch or into other_, so it must outlive neither.
std::string_view Digest::text(std::array<char, 64>& scratch) const {
  if (!valid_) return other_ ? std::string_view(*other_) : std::string_view();
  for (size_t i = 0; i < bytes_.size(); i++) {
    scratch[2 * i] = kHexDigits[bytes_[i] >> 4];
    scratch[2 * i + 1] = kHexDigits[bytes_[i] & 0xF];
  }
  return {scratch.data(), scratch.size()};
}

std::string Digest::hex() const {
  std::array<char, 64> scratch;
  return std::string(text(scratch));
}

bool operator==(const Digest& a, const Digest& b) {
  // Text of 64 lower-case hex characters is always stored as bytes, so mixed forms cannot spell
  // the same text.
  if (a.valid_ != b.valid_) return false;
  if (a.valid_) return a.bytes_ == b.bytes_;
  std::array<char, 64> unused;
  return a.text(unused) == b.text(unused);
}

std::strong_ordering operator<=>(const Digest& a, const Digest& b) {
  // Lower-case hex keeps the order of the bytes it spells.
  if (a.valid_ && b.valid_) return a.bytes_ <=> b.bytes_;
  // Both views may be alive at once, so each needs its own buffer.
  std::array<char, 64> sa, sb;
  return a.text(sa).compare(b.text(sb)) <=> 0;
}

bool operator==(const Digest& a, std::string_view text) {
  std::array<char, 64> scratch;
  return a.text(scratch) == text;
}

std::ostream& operator<<(std::ostream& os, const Digest& d) {
  std::array<char, 64> scratch;
  return os << d.text(scratch);
}

}  // namespace clientdist

namespace base::json {

Error Codec<clientdist::Digest>::read(Value& v, clientdist::Digest& out) {
  // Reused, so reading a digest allocates nothing.
  thread_local std::string text;
  if (Error err = v.getString(text)) return err;
  out = clientdist::Digest(text);
  if (text.capacity() > 256) std::string().swap(text);  // a long non-digest is not kept alive
  return {};
}

void Codec<clientdist::Digest>::write(Writer& w, const clientdist::Digest& d) {
  std::array<char, 64> scratch;
  w.string(d.text(scratch));
}

}  // namespace base::json
