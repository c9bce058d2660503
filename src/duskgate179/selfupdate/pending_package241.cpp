// The minimal form of the launcher update job's play check: exactly right
// while no update is offered; the job's full form replaces this file.
#include "duskgate179/launcher.h"

namespace duskgate {

bool launcher::nativeLauncherUpdateRequired241() const { return false; }

}  // namespace duskgate
