// Byte streams: the small reader interface that hashing, progress and
// download code stack on each other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf; 0 means the end of the data (only
  // when buf is not empty). Blocks until at least one byte, the end or an
  // error.
  virtual Result<size_t> read(std::span<char> buf) = 0;
};

// Reads from a string that outlives it.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace base
