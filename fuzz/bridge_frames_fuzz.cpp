// Frames from the native shell, read through the bridge's buffered input
// from a stream that hands out a few bytes at a time. Each frame read must
// write back to a frame that reads as the same items; a read ends only at
// the end of the stream, inside a frame, or at a bad length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "duskgate179/native/bridge_frames.h"
#include "duskgate179/native/bridge_input.h"
#include "fuzz_input.h"
#include "fuzz_key.h"

namespace {

using fuzzing::fault;

// Hands out at most `step` bytes per read, as a pipe may.
class TrickleReader : public base::Reader {
 public:
  TrickleReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

void checkFrame(const std::vector<std::string>& items) {
  if (items.empty()) fault("a frame read with no items");
  for (const std::string& item : items) {
    if (!base::validUTF8(item) || item.find('\0') != std::string::npos)
      fault("a frame item is not UTF-8 without NUL");
  }
  std::string wire;
  base::StringWriter out(wire);
  if (duskgate::writeNativeFrame(out, items)) fault("a frame that was read cannot be written");
  base::StringReader in(wire);
  auto again = duskgate::readNativeFrame(in);
  if (!again || *again != items) fault("a written frame reads as other items");
  if (base::Error err = duskgate::readNativeFrame(in).error(); !base::is(err, base::ErrEOF))
    fault("a written frame has bytes after it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  // The first byte sets how the stream trickles and whether the bridge gets
  // a small buffer of its own, which it must wrap in a full-sized one.
  const size_t step = size_t(bytes[0] & 0x3F) * 97 + 1;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  TrickleReader raw(data, step);
  std::optional<duskgate::BufferedReader> small, holder;
  base::Reader* source = &raw;
  if (bytes[0] & 0x40) source = &small.emplace(raw, 7);
  base::Reader* in = &duskgate::bridgeInput(*source, holder);
  if (small && in == &*small) fault("a small buffer was used as the bridge input");
  for (int frames = 0; frames < 64; frames++) {
    auto items = duskgate::readNativeFrame(*in);
    if (!items) {
      const base::Error& err = items.error();
      if (!base::is(err, base::ErrEOF) && !base::is(err, base::ErrUnexpectedEOF) &&
          !base::is(err, duskgate::ErrInvalidCommandLength))
        fault("a frame read failed with an unexpected error");
      break;
    }
    fuzzing::reached("frame read");
    checkFrame(*items);
  }
  return 0;
}
