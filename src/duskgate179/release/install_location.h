// The rule that keeps the install root and the user data folder apart.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace duskgate {

// Both paths absolute, free of double quotes, CR, LF and NUL; the root not
// "/"; neither folder the other or inside it (element by element, ignoring
// letter case, since this rule only refuses). Returns the cleaned root, or an
// error whose text is the player message. Pure: touches no file.
base::Result<std::string> checkInstallLocation(std::string_view root, std::string_view userDir);

}  // namespace duskgate
