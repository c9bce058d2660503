// Reading the files devserver is given (documents, payloads, the release
// status) and opening the route tree it serves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/files.h"

namespace devserver {

// The whole regular file at path (relative to the working folder or
// absolute). Errors: the system's; "<path> is not a regular file";
// "<path> is larger than <cap> bytes".
base::Result<std::string> readLocalFile(std::string_view path, size_t cap);

// A handle on the folder at path, for confined opens beneath it.
base::Result<platform::Fd> openFolder(std::string_view path);

}  // namespace devserver
