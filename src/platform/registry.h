// The current user's registry, read only. Values live in a per-user file
// store under the local application-data folder:
//
//   <store>/<key elements>/<value name>   (store: <appdata>/registry/HKEY_CURRENT_USER)
//
// where a key path "A\B\C" names the folders A/B/C. A value file holds the
// value's type as 4 bytes little-endian, then its data bytes exactly as the
// registry keeps them (strings UTF-16LE with their terminating NUL). Names
// match exactly. Readers are injectable so tests and callers never need the
// real store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform {

inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSZ = 1;
inline constexpr uint32_t kRegExpandSZ = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDWORD = 4;
inline constexpr uint32_t kRegMultiSZ = 7;
inline constexpr uint32_t kRegQWORD = 11;

inline constexpr std::string_view kRegistryFolderName = "registry";
inline constexpr std::string_view kCurrentUserHiveName = "HKEY_CURRENT_USER";

struct RegistryValue {
  uint32_t type = kRegNone;
  std::string data;
};

// No such key or value.
inline const base::Error ErrRegistryNotFound = base::newError("registry: not found");
// The value's data is longer than the caller's buffer.
inline const base::Error ErrRegistryMoreData = base::newError("registry: value too large");
// A key path or value name that names nothing: empty elements, ".", "..",
// "/" or NUL in it, or an empty value name.
inline const base::Error ErrRegistryBadName = base::newError("registry: invalid name");

class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // The value valueName of key (elements separated by "\"), with at most
  // maxData data bytes. Errors: ErrRegistryNotFound, ErrRegistryMoreData,
  // ErrRegistryBadName, or a store failure. May block on the file system.
  virtual base::Result<RegistryValue> query(std::string_view key, std::string_view valueName,
                                            size_t maxData) const = 0;
};

// Reads the file store. Key and value name are checked before any file is
// touched, and every open below the store is confined to it (no "..", no
// link is followed), so a name can never reach a file outside it.
class FileRegistryReader : public RegistryReader {
 public:
  // storeDir: the hive folder, absolute. Empty: the default store of
  // localAppDataDir(), resolved at each query.
  explicit FileRegistryReader(std::string storeDir = {}) : storeDir_(std::move(storeDir)) {}
  base::Result<RegistryValue> query(std::string_view key, std::string_view valueName,
                                    size_t maxData) const override;

 private:
  std::string storeDir_;
};

// The default store: <localAppDataDir()>/registry/HKEY_CURRENT_USER.
base::Result<std::string> currentUserRegistryDir();

// The bytes of a value file: for whoever fills a store (tools, tests).
std::string registryValueFileBytes(uint32_t type, std::string_view data);

}  // namespace platform
