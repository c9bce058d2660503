#include "duskgate179/launcher.h"

namespace duskgate {

void launcher::scheduleNativeRefreshLocked(const std::string&) {}
void launcher::noteNativeLoginStatus(const base::Result<clientdist::Status>&, const std::string&) {}
void launcher::noteNativeVersionChanged() {}

}  // namespace duskgate
