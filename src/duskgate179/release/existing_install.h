// Finding an existing install of the game client elsewhere on the disk: the
// fixed list of likely places, a strictly bounded scan of the fixed drives,
// and the proof of a candidate by a full content check. The launcher's
// findExistingVHMGame and discoverVHMGame (launcher.h) run the search.
// Nothing here fails: refused paths and unreadable folders drop a candidate.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "clientdist/manifest.h"
#include "duskgate179/release/local_state.h"
#include "duskgate179/startup/config.h"

namespace duskgate {

// The candidate roots in their fixed order, each cleaned by
// checkInstallLocation against UserDir, de-duplicated ignoring letter case,
// on a fixed drive and accepted by securePath210; untrusted ones must show
// the game folder structure. Empty once ctx is done. Reads small files and
// the registry; blocks.
std::vector<std::string> existingVHMGameRoots(const base::Context& ctx,
                                              const std::string& currentRoot,
                                              const launcherConfig& cfg,
                                              const VhmDiscoverySources& sources = {});

// The roots found below the given drive roots, in the order found, within
// the bounds of limits (time below ctx, folders in all and per drive, roots
// found, entries per folder, depth). Drives are visited in turns, one folder
// each per turn. A drive root itself is never reported. Blocks.
std::vector<std::string> scanExistingVHMGameRoots(const base::Context& ctx,
                                                  const std::vector<std::string>& driveRoots,
                                                  const VhmScanLimits& limits = {});

// Whether root holds m's receipt and client entry as regular files and
// passes the full content check. Blocks; false once ctx ends.
bool verifyVHMGameCandidate(const base::Context& ctx, const std::string& root,
                            const clientdist::Manifest& m);

// Folder names the drive scan never enters.
bool skipVHMSearchDirectory(std::string_view name);
// root/.ready and root/versions are folders, no link on the way.
bool vhmGameDirectoryStructure(const std::string& root);
// The fixed drives: the local block mounts the user can read, outside the
// system trees, sorted.
std::vector<std::string> existingVHMFixedDrives(const VhmDiscoverySources& sources = {});
// The mount holding path is one of driveRoots (mounts: the table to look
// the path up in).
bool existingVHMLocalPath(const std::string& path, const std::vector<std::string>& driveRoots,
                          const std::vector<platform::MountPoint>& mounts);

}  // namespace duskgate
