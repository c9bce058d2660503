// Code-point level checks shared by the signed-document rules; they live in
// base, since the URL reading in net needs them too.
#pragma once

#include "base/text.h"

namespace launchercontrol210::text {

using base::hasSpaceAtEnds;
using base::isUnicodeSpace;
using base::trimUnicodeSpace;

}  // namespace launchercontrol210::text
