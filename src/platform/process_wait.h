// Waiting for a started child without outliving the caller's interest.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "platform/process.h"

namespace platform {

// As waitProcess, but returns ctx's cause as soon as ctx ends, leaving the
// child running and unreaped (the caller may wait again). Waits on the
// child's pidfd; without one it can only block as waitProcess does.
base::Result<int> waitProcessUntil(ChildProcess& child, const base::Context& ctx);

}  // namespace platform
