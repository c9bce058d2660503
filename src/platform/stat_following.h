// Status of a path the way an ordinary lookup sees it.
#pragma once
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace platform {

// Status of an absolute path, following links anywhere in it (the last
// component too); opens nothing, so an unreadable file still has a status.
// EINVAL for a relative path or one holding NUL; mountRoot is not filled.
base::Result<FileStatus> statFollowing(std::string_view absPath);

}  // namespace platform
