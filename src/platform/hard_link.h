// Hard links between folders held open: a second name for a file that
// exists, made without any path being looked up again from "/".
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/files.h"

namespace platform {

// Gives the file named `from` in fromDir the further name `to` in toDir,
// then syncs toDir, so the new name survives a crash once this returns.
// Both names are single path elements ("/", "." and ".." refused with
// EINVAL); nothing is followed, so a link standing at `from` gets the new
// name itself. EEXIST when `to` is taken, EXDEV across file systems, else
// the system error (base::sysError("link", "<from> <to>", errno)).
base::Error linkAt(const Fd& fromDir, std::string_view from, const Fd& toDir, std::string_view to);

}  // namespace platform
