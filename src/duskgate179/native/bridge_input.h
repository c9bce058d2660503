// The read side of the bridge is buffered so that a frame's length and body
// usually come out of one read of standard input.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace duskgate {

// A read buffer over a reader it borrows. A read is served from the buffer,
// or, when the buffer is empty, by one read of the input (straight into the
// caller's buffer when that is at least as large). An input error is
// returned unchanged. Not for concurrent use.
class BufferedReader : public base::Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit BufferedReader(base::Reader& in, size_t size = kDefaultSize);
  base::Result<size_t> read(std::span<char> buf) override;
  size_t size() const { return buf_.size(); }

 private:
  base::Reader& in_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// The reader frames are read from: in itself when it already is a
// BufferedReader of at least 4096 bytes, else holder, made over in.
base::Reader& bridgeInput(base::Reader& in, std::optional<BufferedReader>& holder);

}  // namespace duskgate
