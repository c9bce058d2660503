/*
 * Puts a read buffer in front of a borrowed reader, and reuses one that is already there and large
 * enough.
 */
#include "duskgate179/native/bridge_input.h"

#include <algorithm>
#include <cstring>

namespace duskgate {

BufferedReader::BufferedReader(base::Reader& in, size_t size)
    : in_(in), buf_(std::max<size_t>(size, 1)) {}

base::Result<size_t> BufferedReader::read(std::span<char> buf) {
  if (buf.empty()) return size_t(0);
  if (start_ == end_) {
    // Allowed only while the buffer is empty, or new input would overtake the buffered bytes.
    if (buf.size() >= buf_.size()) return in_.read(buf);
    auto n = in_.read(buf_);
    if (!n) return n.error();
    start_ = 0;
    end_ = *n;
    if (end_ == 0) return size_t(0);
  }
  // May return less than asked, so callers that need an exact count must loop.
  size_t n = std::min(buf.size(), end_ - start_);
  std::memcpy(buf.data(), buf_.data() + start_, n);
  start_ += n;
  return n;
}

base::Reader& bridgeInput(base::Reader& in, std::optional<BufferedReader>& holder) {
  if (auto* buffered = dynamic_cast<BufferedReader*>(&in);
      buffered && buffered->size() >= BufferedReader::kDefaultSize) {
    return *buffered;
  }
  return holder.emplace(in);
}

}  // namespace duskgate
