// Stand-in until sign-in brings the recent account; sign-in replaces it.
#pragma once

#include <string>

#include "duskgate179/startup/config.h"

namespace duskgate {

// The account name remembered for the sign-in form; empty for now.
std::string loadRecentAccount225(const launcherConfig& cfg);

}  // namespace duskgate
