// The public launcher.json beside the running executable, and its copy
// beside an installed launcher.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"

namespace duskgate {

// Reads launcher.json in the executable's folder once (a regular file with
// one link, not a link itself), checks that exactly those bytes load as a
// complete configuration, and returns them. Errors: "找不到隨行的
// launcher.json 公開設定" (missing, a link, not regular), "登入器公開設定大小無效"
// (empty or over kLauncherConfigMaxBytes), the open error, the file checks'
// errors, or the configuration's own message. Blocks on the file system.
base::Result<std::string> readPublicLauncherConfig192(std::string_view executablePath);

// Writes bytes as <folder>/launcher.json below the folder open as baseHandle
// (whose absolute path is basePath; folder is relative with "/"), replacing
// the file atomically through the handle; an identical file in place is left
// untouched. Refuses a target that is a link or not a regular file, and
// leaves no temporary file behind. "登入器公開設定大小無效" unless 1 to
// kLauncherConfigMaxBytes bytes. Blocks on the file system.
base::Error installPublicLauncherConfig192(const platform::Fd& baseHandle,
                                           std::string_view basePath, std::string_view folder,
                                           std::string_view bytes);

}  // namespace duskgate
