// Opening a folder or file by absolute path the way an ordinary path lookup
// does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace platform {

// A readable folder handle (usable for *At calls and syncDir) on an absolute
// path, following links anywhere in it, as a path the user arranged would.
// ENOTDIR when it is no folder; EINVAL for a relative path or one holding NUL.
base::Result<Fd> openFolderFollowing(std::string_view absPath);

// A read-only handle on an absolute path the user named, following links
// anywhere in it. Non-blocking, so a FIFO in its place cannot hang the
// opener. EINVAL for a relative path or one holding NUL.
base::Result<Fd> openFileFollowing(std::string_view absPath);

// The whole content (at most limit bytes) of a regular file opened as
// openFileFollowing does; anything but a regular file fails with EINVAL.
base::Result<std::string> readFileFollowingLinks(std::string_view absPath, size_t limit);

}  // namespace platform
