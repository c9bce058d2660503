// Frames between the native shell and this program: a 4-byte little-endian
// body length, then the items joined by U+0000 as UTF-16LE. In memory the
// items are UTF-8. Both functions hold no state and block on their stream;
// one task may read while another writes.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace duskgate {

inline const base::Error ErrInvalidCommandLength =
    base::newError("invalid launcher command length");
inline const base::Error ErrInvalidResponseLength =
    base::newError("invalid launcher response length");

// The body is at most this many bytes (32,767 UTF-16 code units).
inline constexpr size_t kMaxNativeFrameBody = 65534;

// Reads exactly one frame and returns its items (at least one; empty items
// kept). base::ErrEOF when the input ends before the frame,
// base::ErrUnexpectedEOF when it ends inside it, ErrInvalidCommandLength for a
// length of 0, odd or above the limit (the stream is then out of step), any
// other read error unchanged. Unpaired surrogates read as U+FFFD.
base::Result<std::vector<std::string>> readNativeFrame(base::Reader& in);

// Writes items as one frame: the length and the body as two writes, no
// buffering. U+0000 inside an item and invalid UTF-8 bytes go out as U+FFFD.
// ErrInvalidResponseLength, with nothing written, when the body would be
// empty or above the limit; a write error unchanged (a partial frame may then
// be on the wire).
base::Error writeNativeFrame(base::Writer& out, std::span<const std::string> items);

}  // namespace duskgate
