// Waiting for a process named by its pidfd, and ending it, so that a pid the
// system has handed to another process meanwhile is never waited for or
// signalled.
#pragma once

#include <chrono>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"
#include "platform/process.h"

namespace platform {

// Waits until the process behind pidfd has ended (a zombie has), for at most
// limit (none: as long as it takes). True when it ended, false when the limit
// passed first; ctx.cause() once ctx ends first (woken at once, not polled);
// the poll error otherwise. Blocks.
base::Result<bool> waitProcessEnd(const base::Context& ctx, const Fd& pidfd,
                                  std::optional<std::chrono::milliseconds> limit);

// As waitProcess, but returns ctx's cause as soon as ctx ends, leaving the
// child running and unreaped (the caller may wait again). Without a pidfd it
// can only block as waitProcess does.
base::Result<int> waitProcessUntil(ChildProcess& child, const base::Context& ctx);
// The process id of this process's parent.
int parentProcessId();

}  // namespace platform
