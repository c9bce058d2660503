// Loading a configuration from bytes the caller already holds, so that the
// bytes checked are exactly the bytes used afterwards.
#pragma once

#include <string_view>

#include "base/result.h"
#include "duskgate179/startup/config.h"

namespace duskgate {

// As loadLauncherConfig(configPath), but decodes `bytes` (read from
// configPath by the caller, at most kLauncherConfigMaxBytes) instead of
// reading the file again. configPath only places a relative TrustedCA.
base::Result<launcherConfig> loadLauncherConfigBytes(std::string_view bytes,
                                                     std::string_view configPath);

}  // namespace duskgate
