// Verified package seals: proof that a package file still holds the content
// it was hashed to have, without reading it again. A seal is taken through a
// held handle right after the content was proven; a later fresh seal equal
// in every field means nothing touched the file since. The seals of a
// release live in .ready/<identity>.seal, a protected record bound to the
// root and to its own path; any problem reading it only means hashing.
//
// Everything here blocks on the file system and keeps no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "clientdist/install_store.h"
#include "clientdist/manifest.h"
#include "clientdist/receipt.h"

namespace clientdist {

inline constexpr size_t kMaxVerifiedSeals = 20000;

using VerifiedSealMap = std::map<std::string, verifiedFileSeal>;

// The content of .ready/<identity>.seal inside its protected envelope.
struct verifiedSealList {
  int64_t Format = 1;
  std::string Root;     // the root as recordRoot names it
  std::string Release;  // the release identity
  VerifiedSealMap Files;

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("Format", &verifiedSealList::Format),
                      base::json::field("Root", &verifiedSealList::Root),
                      base::json::field("Release", &verifiedSealList::Release),
                      base::json::field("Files", &verifiedSealList::Files)};
  }
};

// .ready/<identity>.seal
std::string verifiedSealListPath(std::string_view identity);

// A ".pak" file (any letter case of the extension) under
// Veyrmark/Content/Paks/ or Veyrmark/Content/Patch/ (exact case, subfolders
// allowed). Only the path decides.
bool sealablePackage(const File& f);

// The change times of an open file and the state they were read with.
struct PackageChange {
  int64_t Created = 0;  // 100 ns units since 1601-01-01 UTC
  int64_t Changed = 0;  // same unit
  uint64_t USN = 0;
  uint64_t Inode = 0;
  int64_t Size = 0;
  int64_t ModifiedNS = 0;
};

// The change times of f, or none when the root's volume or f's is not a
// trusted local file system or the times cannot be read.
std::optional<PackageChange> packageChangeStamp(const platform::Fd& f, std::string_view rootAbs);

// The seal of held file f whose content the caller has just proven to be
// file's and whose current stamp is stamp; provenChangedNS is f's status
// change time read before that proof began. None unless file is a sealable
// package, stamp has file's size, one link and an identity, the change times
// can be read, they were read of the very state stamp describes, and the
// change time is still provenChangedNS: nothing wrote f since it was proven,
// not even with its modification time put back.
std::optional<verifiedFileSeal> captureVerifiedSeal(const installStore& store,
                                                    const platform::Fd& f, const fileStamp& stamp,
                                                    const File& file, int64_t provenChangedNS);

// True when stored holds a seal for file's path and a fresh seal of f
// equals it in every field (stamp, times and digest included).
bool verifiedReuseFile(const installStore& store, const platform::Fd& f, const fileStamp& stamp,
                       const VerifiedSealMap& stored, const File& file);

// The stored seals of release identity, or none: not a digest, no list, a
// list that does not open (size, data protection, another root or path) or
// decode, another Format, Root or Release, or more than kMaxVerifiedSeals
// entries. Never fails.
std::optional<VerifiedSealMap> readVerifiedSeals(const installStore& store,
                                                 std::string_view identity);

// Writes the seal list of identity (an empty map writes nothing, leaving any
// older list). Errors: "invalid package seal list" (identity not a digest,
// more than kMaxVerifiedSeals seals); writeDeltaRecord's (the data
// protection and writeReadyFile errors).
base::Error writeVerifiedSeals(const installStore& store, std::string_view identity,
                               const VerifiedSealMap& seals);

}  // namespace clientdist
