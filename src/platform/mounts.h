// The mounted file systems, as /proc/self/mountinfo lists them, and which of
// them count as the user's fixed drives: local block-device file systems
// outside the system trees, that the user may list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

struct MountPoint {
  std::string path;    // cleaned absolute mount point, escapes decoded
  std::string fsType;  // "ext4", "tmpfs", ...
  std::string source;  // "/dev/sda1", "proc", ...
};

// The entries of a mountinfo text in its order. Lines that do not parse, and
// mount points holding NUL or not absolute, are left out. Pure.
std::vector<MountPoint> parseMountInfo(std::string_view text);

// The mount table of this process. Fails with the open or read error.
base::Result<std::vector<MountPoint>> mountTable();

// True for the pseudo and system trees no game lives in (/proc, /sys, /dev,
// /run, /usr, /boot, /etc, /var, the library and binary folders, /snap) and
// anything below them. path: cleaned and absolute. Pure.
bool systemTree(std::string_view path);

// A local block-device file system: its source is a device under /dev and
// its type is none of the memory, network or layered kinds. Pure.
bool localBlockMount(const MountPoint& m);

// The mount points of table that are local block mounts outside the system
// trees and that the user may read and search, sorted and each once.
// Touches each path with access(2); never blocks on a network file system,
// since those are filtered out first.
std::vector<std::string> localDriveRoots(const std::vector<MountPoint>& table);

// The mount point of table that holds path: the longest one at or above it
// ("/" when none other does). path: cleaned and absolute. Pure.
std::string volumeOf(std::string_view path, const std::vector<MountPoint>& table);

}  // namespace platform
