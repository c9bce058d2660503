// The minimal form of desktop setup that release work calls: it does the
// least that keeps a work run correct on its own; the full form replaces
// this file.
#include "duskgate179/launcher.h"

namespace duskgate {

void launcher::startDesktopSetup() {}

}  // namespace duskgate
