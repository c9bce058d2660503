// Sign-in is not built yet: no account is remembered; sign-in replaces this
// file.
#include "duskgate179/startup/zz_pending_recent_account.h"

namespace duskgate {

std::string loadRecentAccount225(const launcherConfig&) { return ""; }

}  // namespace duskgate
