// Reading a whole file named by the user's configuration, where links are
// followed as the user set them up (a CA file is often a link into the
// system's certificate folder).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// Opens absPath read-only, following links, and reads at most limit bytes
// (pass cap + 1 to tell a file of exactly cap bytes from a longer one).
// Errors: base::sysError(op, path, errno).
base::Result<std::string> readFileFollowingLinks(std::string_view absPath, size_t limit);

}  // namespace platform
