/*
 * Turns a byte stream into lists of UTF-8 items and back. Reading takes the 4-byte length, checks
 * it, reads that many bytes, and passes them through unitsOf and splitItems. Writing runs the
 * other way through joinItems and bytesOf, and checks the size before the first byte goes out. The
 * helpers rely on those checks, so a new caller must keep them.
 */
#include "duskgate179/native/bridge_frames.h"

#include <cstdint>

#include "base/text.h"

namespace duskgate {

namespace {

constexpr size_t kMaxNativeFrameUnits = kMaxNativeFrameBody / 2;

// Starts at the last byte, which is the highest: 06 01 00 00 gives 0, 0, 1, then 0x106 = 262. The
// cast keeps bytes above 0x7F from being sign-extended.
uint32_t decodeLength(const char (&head)[4]) {
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | uint8_t(head[i]);
  return n;
}

// Needs an even size, since a last odd byte would be dropped; readNativeFrame has refused odd
// lengths by then.
std::u16string unitsOf(std::string_view body) {
  std::u16string units(body.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = char16_t(uint8_t(body[2 * i]) | (uint8_t(body[2 * i + 1]) << 8));
  }
  return units;
}

std::vector<std::string> splitItems(std::string_view text) {
  // UTF-8 never carries a zero byte inside a longer sequence, so every zero
  // byte is a separator.
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t sep = text.find('\0', start);
    if (sep == std::string_view::npos) break;
    items.emplace_back(text.substr(start, sep - start));
    start = sep + 1;
  }
  // The rest after the last separator is an item too, so empty text gives one empty item and
  // callers can use item 0.
  items.emplace_back(text.substr(start));
  return items;
}

// No items, or a single empty one, give empty text, which writeNativeFrame refuses. Two empty
// items give one separator and are valid.
std::u16string joinItems(std::span<const std::string> items) {
  std::u16string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text.push_back(u'\0');
    std::u16string units = base::toUTF16(items[i]);
    // A zero inside an item would split it on the other side.
    for (char16_t& u : units) {
      if (u == u'\0') u = u'\uFFFD';
    }
    text += units;
  }
  return text;
}

std::string bytesOf(std::u16string_view units) {
  std::string body(units.size() * 2, '\0');
  for (size_t i = 0; i < units.size(); ++i) {
    body[2 * i] = char(units[i] & 0xFF);
    body[2 * i + 1] = char(units[i] >> 8);
  }
  return body;
}

}  // namespace

base::Result<std::vector<std::string>> readNativeFrame(base::Reader& in) {
  char head[4];
  if (base::Error err = base::readFull(in, head)) return err;
  uint32_t n = decodeLength(head);
  // Tested before the body is allocated, so a bad length cannot ask for gigabytes.
  if (n == 0 || n > kMaxNativeFrameBody || n % 2 != 0) return ErrInvalidCommandLength;

  std::string body(n, '\0');
  if (base::Error err = base::readFull(in, body)) {
    // The length is already in, so even a clean end here cuts a frame short.
    return base::is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err;
  }
  return splitItems(base::fromUTF16(unitsOf(body)));
}

base::Error writeNativeFrame(base::Writer& out, std::span<const std::string> items) {
  std::u16string text = joinItems(items);
  if (text.empty() || text.size() > kMaxNativeFrameUnits) return ErrInvalidResponseLength;

  // The items "a" and "b" make 3 units, so the body has 6 bytes and the head is 06 00 00 00.
  std::string body = bytesOf(text);
  uint32_t n = uint32_t(body.size());
  const char head[4] = {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF),
                        char(n >> 24)};
  if (base::Error err = out.write(std::string_view(head, 4))) return err;
  return out.write(body);
}

}  // namespace duskgate
