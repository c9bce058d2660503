// Byte streams: the small reader interface that hashing, progress and
// download code stack on each other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace base {

// The end of a stream where a caller wanted a whole unit, before its first
// byte / inside it.
inline const Error ErrEOF = newError("EOF");
inline const Error ErrUnexpectedEOF = newError("unexpected EOF");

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

// Fills buf completely: ErrEOF when the data ends before the first byte,
// ErrUnexpectedEOF when it ends later; any other read error unchanged.
inline Error readFull(Reader& r, std::span<char> buf) {
  size_t have = 0;
  while (have < buf.size()) {
    auto n = r.read(buf.subspan(have));
    if (!n) return n.error();
    if (*n == 0) return have == 0 ? ErrEOF : ErrUnexpectedEOF;
    have += *n;
  }
  return {};
}

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of bytes, or fails; after a failure an unknown prefix may have
  // been written. Blocks until done.
  virtual Error write(std::string_view bytes) = 0;
};

// Appends to a string that outlives it.
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  Error write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }

 private:
  std::string& out_;
};

}  // namespace base
