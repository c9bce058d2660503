// Reading the first entries of a folder in the order the file system keeps
// them, for scans that must stop after a few entries of a large folder.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/files.h"

namespace platform {

struct DirEntry {
  std::string name;
  bool folder = false;  // a real folder; a link to one is not
};

// At most max entries of the open folder dir, in directory order, without
// "." and "..". Entries whose type the file system does not report are
// looked up without following links. Reads from a duplicate of dir, so
// dir's own position is untouched. Errors: the dup or read error. Blocks on
// the file system.
base::Result<std::vector<DirEntry>> readDirEntries(const Fd& dir, size_t max);

}  // namespace platform
