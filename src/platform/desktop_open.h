// Handing a link to the desktop's default handler: `xdg-open` started with
// an argv, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/process.h"

namespace platform {

inline const base::Error ErrNoDesktopOpener = base::newError("xdg-open is not on PATH");

// The command line that splitWindowsCommandLine turns back into exactly
// args. args[0], the program name, must hold no quote and no NUL; later
// arguments may hold anything but NUL.
std::string joinWindowsCommandLine(const std::vector<std::string>& args);

// Starts `xdg-open link`, found on the PATH of env, in "/" with exactly env;
// the caller waits for the child (waitProcess) so it is reaped. Fails with
// ErrNoDesktopOpener or the spawn error. Does not block on the handler.
base::Result<ChildProcess> startDesktopOpen(const std::string& link,
                                            const std::vector<std::string>& env);

}  // namespace platform
