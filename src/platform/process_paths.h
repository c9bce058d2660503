// Where the running program and its user live.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/protect.h"

namespace platform {

// The cleaned absolute path of the running executable, from /proc/self/exe.
// Fails with the readlink error, or EINVAL when the link is not an absolute
// path (the executable was deleted or lives outside this mount namespace).
base::Result<std::string> executablePath();

// The user's home folder, cleaned: $HOME when set, absolute and free of NUL.
// Fails with "home folder: HOME is not set" or "home folder: HOME is not an
// absolute path". Only reads the environment.
base::Result<std::string> homeDir(const EnvReader& env);
base::Result<std::string> homeDir();

}  // namespace platform
