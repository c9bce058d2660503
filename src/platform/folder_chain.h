// Path checks and folder chains by absolute path, for code that must tell a
// link on the way from a missing folder, and make missing folders without
// being redirected.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace platform {

// Status of an absolute path without following its last component (links
// before it are followed); mountRoot is not filled. Refuses NUL and
// relative paths with EINVAL.
base::Result<FileStatus> linkStatus(std::string_view absPath);

enum class ChainLinks {
  refuse,  // no component may be a link (ELOOP)
  follow,  // links on the way are followed, as any ordinary open would
};

// A path-only folder handle on the cleaned absolute path, making it and its
// missing ancestors with mode (EEXIST from a racing creator is fine). With
// ChainLinks::refuse every component is opened beneath the one before it,
// so the handle names the folder the walk saw. Blocks on the file system.
base::Result<Fd> makeFolderChain(std::string_view absPath, uint32_t mode, ChainLinks links);

}  // namespace platform
