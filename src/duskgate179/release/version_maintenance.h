// Housekeeping once the client is ready and idle: retiring old releases
// through the engine's retention, pruning old self-update stage folders,
// and whether any process still runs the client's files. The launcher's
// part (resumeVersionMaintenanceLocked and its delayed task) is declared in
// launcher.h. Everything here is best-effort and reports nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clientdist/manifest.h"

namespace duskgate {

inline constexpr std::string_view kUpdateStagePrefix = ".qj-update210-";
inline constexpr std::string_view kUpdateHelperFileName = "QJ-Update210.exe";
inline constexpr size_t kStagePlanMaxBytes = 69632;
inline constexpr std::string_view kPartnerPolicyFileName = "VHM-Korrin-official-policy.json";

// Retires releases of root other than m and its predecessor while no game
// and no other copy of executable runs (asked before each stage), then
// prunes executable's update stages. executable empty: this program's own
// path (nothing is done when it cannot be found). Blocks.
void maintainVersions213(const base::Context& ctx, const std::string& root,
                         const clientdist::Manifest& m, const std::string& executable = {});

// False when a process of this user runs one of entries (paths relative to
// a version folder) from root/versions, or when that cannot be ruled out
// (the listing fails, a process cannot be opened). Reads /proc.
bool gameFilesIdle229(const std::string& root, const std::vector<std::string>& entries);

// Keeps the two newest update stages beside executable whose plan targets
// it and removes the older ones; does nothing while a game, another copy of
// executable or an update helper runs. Blocks on the file system.
void pruneUpdateStages213(const std::string& executable, int ownPid);

// Removes a stage folder that holds nothing but stage files, each a regular
// file; anything else keeps the whole folder. Stops at the first failed
// removal. Errors: the refusal or the removal's error.
base::Error removeUpdateStage213(const std::string& stage);

}  // namespace duskgate
