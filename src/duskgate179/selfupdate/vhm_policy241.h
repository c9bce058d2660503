// Rules of the managed edition that several areas share.
#pragma once

#include <string_view>

namespace duskgate {

// An https URL of exactly the managed CDN host (no port, user, query, bare
// "?", fragment or escaped path), path "^(/[A-Za-z0-9._~-]+)+$" unchanged by
// lexical cleaning, text exactly "https://" + host + path; with
// executableRequired the path also ends in ".exe" in any letter case.
bool vhmCDNURL241(std::string_view text, bool executableRequired);

// Exactly 64 lower-case hexadecimal characters.
bool isLauncherDigest241(std::string_view text);

}  // namespace duskgate
