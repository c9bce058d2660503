// Data protection for the current user: bytes sealed so that only this user's
// own programs can open them again. A random 32-byte key in a private file of
// the user's local application-data folder seals them with AES-256-GCM, and a
// caller-chosen purpose is bound in as associated data, so a blob opens only
// under the same key and the same purpose, and any change to it is detected.
//
// A blob is: version byte 1, a random 12-byte nonce, the ciphertext (as long
// as the plaintext), the 16-byte tag.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// One environment variable, nullopt when unset. Tests hand in their own so
// they never see the real home.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
EnvReader processEnv();

// The local application-data folder, cleaned: $XDG_DATA_HOME when it is set
// and absolute (a relative one is ignored, as XDG says), else
// $HOME/.local/share. Fails with "local application data: HOME is not set"
// (unset or empty) or "local application data: HOME is not an absolute path".
// Only reads the environment: the folder need not exist, nothing blocks.
base::Result<std::string> localAppDataDir(const EnvReader& env);
base::Result<std::string> localAppDataDir();

// The key file is <key folder>/protect.key; the default key folder is
// <local application-data folder>/duskgate179.
inline constexpr std::string_view kKeyFolderName = "duskgate179";
inline constexpr std::string_view kKeyFileName = "protect.key";
inline constexpr size_t kKeySize = 32;

inline constexpr size_t kProtectNonceSize = 12;
inline constexpr size_t kProtectTagSize = 16;
// A blob is exactly this much longer than its plaintext.
inline constexpr size_t kProtectOverhead = 1 + kProtectNonceSize + kProtectTagSize;
// Plaintexts and purposes are at most this long.
inline constexpr size_t kMaxProtectedSize = size_t{1} << 30;

struct ProtectionOptions {
  // The folder holding the key file, absolute. Empty: the default key folder
  // of localAppDataDir().
  std::string keyDir;
};

// The blob is not one that this key sealed for this purpose: another
// purpose, another key, a changed, cut or lengthened blob. Deliberately one
// error for all of them.
inline const base::Error ErrAuthenticationFailed =
    base::newError("data protection: authentication failed");
// The key file or its folder cannot be trusted: a symbolic link, not a
// regular file (folder), another user's, open to group or others (writable
// by them, for the folder), or a key file not exactly 32 bytes long. The
// error's text names the path and the reason. It is never replaced: that
// would silently make every earlier blob unreadable.
inline const base::Error ErrUnsafeKey = base::newError("data protection: unsafe key");
// unprotectData found no key file (or no key folder), so nothing sealed
// under this key folder can be opened.
inline const base::Error ErrNoKey = base::newError("data protection: no key");

// Seals plaintext (empty allowed) for purpose. The first call for a key
// folder creates the folder (missing parents included, mode 0700) and the key
// (mode 0600); processes racing to do so all end up with the one key that
// landed first. Errors: ErrUnsafeKey, "data protection: data too large",
// "random source failed", "data protection: key folder is not an absolute
// path", a localAppDataDir error behind "data protection: ", or a
// file-system error wrapped as "data protection: <step>: <cause>". Blocks on the file system; safe
// to call from any thread and any number of processes at once.
base::Result<std::string> protectData(std::string_view plaintext, std::string_view purpose,
                                      const ProtectionOptions& opts = {});

// Opens a blob of protectData for the same purpose. Errors:
// ErrAuthenticationFailed, ErrNoKey (no key file; nothing is created),
// ErrUnsafeKey, "data protection: data too large", or a wrapped file-system
// error. Blocks on the file system; safe from any thread.
base::Result<std::string> unprotectData(std::string_view blob, std::string_view purpose,
                                        const ProtectionOptions& opts = {});

}  // namespace platform
