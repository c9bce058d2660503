// Platform paths: "/" is the only separator and the only volume root. Paths
// are cleaned lexically, by the rules of Go's filepath.Clean, before any check
// looks at them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// The shortest lexically equal path: repeated "/" collapsed, "." elements
// dropped, "x/.." pairs removed, ".." at the start of an absolute path
// dropped, no trailing "/". An empty path cleans to ".".
std::string cleanPath(std::string_view path);

// a and b joined with "/" and cleaned; empty elements are ignored (both
// empty gives "").
std::string joinPath(std::string_view a, std::string_view b);

bool isAbsolutePath(std::string_view path);

// True when path holds a NUL byte, which no path may contain.
bool hasNul(std::string_view path);

// The elements of a cleaned absolute path, without the volume root:
// "/a/b" gives {"a", "b"}, "/" gives {}.
std::vector<std::string> pathElements(std::string_view cleanAbsolute);

// path made absolute against the current folder and cleaned. Fails with the
// getcwd error, or with EINVAL for an empty path or one holding NUL. Does not
// block.
base::Result<std::string> absolutePath(std::string_view path);

}  // namespace platform
