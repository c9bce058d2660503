// The install receipt: the files of an installed release with the stamp each
// had when it was published, so readiness can be judged from stamps alone.
// Also the atomic write of every record under .ready.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "clientdist/install_store.h"

namespace clientdist {

// Found by identity; wrapped as "installed version contains unlisted content:
// <path>" with the first unexpected entry's path relative to the root.
inline const base::Error ErrUnlistedContent =
    base::newError("installed version contains unlisted content");

// Largest receipt readReceipt accepts.
inline constexpr size_t kMaxReceiptSize = 32 * 1024 * 1024;

// What proves a package file's content without reading it: the stamp and
// change times it had right after its content was hashed, and the digest it
// was proven to have. Times are in 100 ns units since 1601-01-01 UTC; USN is
// the change journal's sequence number (0 when there is none). A fresh seal
// equal in every field vouches for the content (see seals.h).
struct verifiedFileSeal {
  fileStamp Stamp;
  int64_t Created = 0;
  int64_t Changed = 0;
  uint64_t USN = 0;
  std::string SHA256;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Stamp", &verifiedFileSeal::Stamp),
                      base::json::field("Created", &verifiedFileSeal::Created),
                      base::json::field("Changed", &verifiedFileSeal::Changed),
                      base::json::field("USN", &verifiedFileSeal::USN),
                      base::json::field("SHA256", &verifiedFileSeal::SHA256)};
  }
  bool operator==(const verifiedFileSeal&) const = default;
};
// The name the receipt, readiness and commit code know it by.
using PackageSeal = verifiedFileSeal;

// One published file: the manifest's line and the file's stamp.
struct installedFile {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
  fileStamp Stamp;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("path", &installedFile::Path),
                      base::json::field("size", &installedFile::Size),
                      base::json::field("sha256", &installedFile::SHA256),
                      base::json::field("stamp", &installedFile::Stamp)};
  }
  bool operator==(const installedFile&) const = default;
};

struct installReceipt {
  int Schema = 1;
  std::string Identity;
  std::string Version;
  std::string Entry;
  std::vector<installedFile> Files;  // one per manifest file, in manifest order
  // Package path -> seal gathered while the receipt was built; never part of
  // the receipt file.
  std::map<std::string, PackageSeal> seals;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("schema", &installReceipt::Schema),
                      base::json::field("identity", &installReceipt::Identity),
                      base::json::field("version", &installReceipt::Version),
                      base::json::field("entry", &installReceipt::Entry),
                      base::json::field("files", &installReceipt::Files)};
  }
  bool operator==(const installReceipt&) const = default;
};

// Reads .ready/<identity>.json strictly. Errors: openRegular's (a missing
// receipt gives the platform's not-found error); read errors; "install
// receipt exceeds limit" above kMaxReceiptSize; decoding errors as they are;
// "trailing install receipt data" after the one JSON value. Checks nothing
// about the content. Blocks.
base::Result<installReceipt> readReceipt(const installStore& store, std::string_view identity);

// Stores r as compact JSON at .ready/<identity>.json with writeReadyFile,
// replacing any older receipt; its error is returned. Then, when r carries
// seals, stores them as the release's seal list (writeVerifiedSeals); a
// failure there is ignored, it only means hashing next time. Blocks.
base::Error writeReceipt(const installStore& store, std::string_view identity,
                         const installReceipt& r);

// Replaces rel (under .ready, which must exist) with bytes atomically: the
// destination is either the old file or the complete new one, and once this
// returns without error the new one survives a power cut. Errors: the nonce,
// create, write, flush and rename errors; check's refusals of rel; an
// existing rel that does not open as a regular file (openRegular's error).
// Leaves no temporary file behind. Blocks.
base::Error writeReadyFile(const installStore& store, std::string_view rel, std::string_view bytes);

}  // namespace clientdist
