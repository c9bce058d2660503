// Minimal forms of the calls sign-in makes into the bridge's realm state,
// its status refresh and the launcher update job. Each is exactly right
// while those features are off (no directory, no native mode, no offered
// update); the full forms replace this file.
#include <mutex>

#include "duskgate179/launcher.h"

namespace duskgate {

bool launcher::nativeLauncherUpdateRequired241() const { return false; }

bool launcher::nativeRealmAllowedLocked() const { return nativeRealms.fallback.empty(); }

void launcher::noteNativeLoginStatus(const base::Result<clientdist::Status>&, const std::string&) {}

void launcher::noteNativeVersionChanged() {}

}  // namespace duskgate
