#include "clientdist/seals.h"

#include <fmt/format.h>

#include "clientdist/delta_journal.h"
#include "platform/seal.h"

namespace clientdist {
namespace {

constexpr std::string_view kPaksPrefix = "Veyrmark/Content/Paks/";
constexpr std::string_view kPatchPrefix = "Veyrmark/Content/Patch/";

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpochOffset = 116444736000000000;

int64_t fileTime(int64_t unixNS) { return unixNS / 100 + kFileTimeEpochOffset; }

// The index half of a fileStamp ID ("<volume:08x>:<index:016x>").
bool sameIndex(std::string_view id, uint64_t inode) {
  return id.size() == 25 && id[8] == ':' && id.substr(9) == fmt::format("{:016x}", inode);
}

std::optional<platform::ChangeStamp> trustedChange(const platform::Fd& f,
                                                   std::string_view rootAbs) {
  // The root's volume stands in for the drive type; the handle's for the
  // file system of the file itself.
  auto rootType = platform::fileSystemTypeAt(rootAbs);
  if (!rootType || !platform::sealFileSystem(*rootType)) return std::nullopt;
  auto cs = platform::changeStamp(f);
  if (!cs) return std::nullopt;
  return *cs;
}

struct TakenSeal {
  verifiedFileSeal seal;
  int64_t changedNS = 0;  // the change time the seal holds, in ns since the Unix epoch
};

// The seal of f as it is now, with no word on whether its bytes were proven.
std::optional<TakenSeal> sealOf(const installStore& store, const platform::Fd& f,
                                const fileStamp& stamp, const File& file) {
  if (!sealablePackage(file) || stamp.Size != file.Size || stamp.Links != 1 || stamp.ID.empty())
    return std::nullopt;
  auto cs = trustedChange(f, store.abs);
  if (!cs) return std::nullopt;
  // Times read after a change that the stamp missed would vouch for bytes
  // nobody hashed.
  if (cs->size != stamp.Size || cs->modifiedNS != stamp.ModifiedNS ||
      !sameIndex(stamp.ID, cs->inode))
    return std::nullopt;
  return TakenSeal{verifiedFileSeal{stamp, fileTime(cs->bornNS), fileTime(cs->changedNS),
                                    cs->sequence, file.SHA256.hex()},
                   cs->changedNS};
}

}  // namespace

std::string verifiedSealListPath(std::string_view identity) {
  return fmt::format("{}/{}{}", kReadyDir, identity, kSealSuffix);
}

bool sealablePackage(const File& f) {
  std::string_view p = f.Path;
  if (!p.starts_with(kPaksPrefix) && !p.starts_with(kPatchPrefix)) return false;
  size_t dot = p.rfind('.');
  if (dot == std::string_view::npos || dot < p.rfind('/')) return false;
  std::string_view ext = p.substr(dot);
  return ext.size() == 4 && (ext[1] | 0x20) == 'p' && (ext[2] | 0x20) == 'a' &&
         (ext[3] | 0x20) == 'k';
}

std::optional<PackageChange> packageChangeStamp(const platform::Fd& f, std::string_view rootAbs) {
  auto cs = trustedChange(f, rootAbs);
  if (!cs) return std::nullopt;
  return PackageChange{
      fileTime(cs->bornNS), fileTime(cs->changedNS), cs->sequence, cs->inode, cs->size,
      cs->modifiedNS};
}

std::optional<verifiedFileSeal> captureVerifiedSeal(const installStore& store,
                                                    const platform::Fd& f, const fileStamp& stamp,
                                                    const File& file, int64_t provenChangedNS) {
  auto taken = sealOf(store, f, stamp, file);
  if (!taken || taken->changedNS != provenChangedNS) return std::nullopt;
  return std::move(taken->seal);
}

bool verifiedReuseFile(const installStore& store, const platform::Fd& f, const fileStamp& stamp,
                       const VerifiedSealMap& stored, const File& file) {
  auto it = stored.find(file.Path);
  if (it == stored.end()) return false;
  // Here the stored seal's own change time is what the file must still have.
  auto fresh = sealOf(store, f, stamp, file);
  return fresh && fresh->seal == it->second;
}

std::optional<VerifiedSealMap> readVerifiedSeals(const installStore& store,
                                                 std::string_view identity) {
  if (!IsDigest(identity)) return std::nullopt;
  verifiedSealList list;
  if (readDeltaRecord(store, verifiedSealListPath(identity), list)) return std::nullopt;
  if (list.Format != 1 || list.Root != recordRoot(store.abs) || list.Release != identity ||
      list.Files.size() > kMaxVerifiedSeals)
    return std::nullopt;
  return std::move(list.Files);
}

base::Error writeVerifiedSeals(const installStore& store, std::string_view identity,
                               const VerifiedSealMap& seals) {
  if (seals.empty()) return {};
  if (!IsDigest(identity) || seals.size() > kMaxVerifiedSeals)
    return base::newError("invalid package seal list");
  verifiedSealList list{1, recordRoot(store.abs), std::string(identity), seals};
  return writeDeltaRecord(store, verifiedSealListPath(identity), list);
}

}  // namespace clientdist
