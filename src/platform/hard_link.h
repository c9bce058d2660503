// A second name for an existing file, inside one folder handle.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace platform {

// Gives the file named from in fromDir the further name to in toDir, then
// syncs toDir so the new name survives a crash. Both names are single
// elements (no "/", ".", ".." or NUL: EINVAL). A link at from is linked
// itself, never followed. Fails with EEXIST when to exists, so a name that
// appears this way always names the very file checked under from.
base::Error linkNoReplaceAt(const Fd& fromDir, std::string_view from, const Fd& toDir,
                            std::string_view to);

}  // namespace platform
