#include "clientdist/readiness.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "clientdist/delta_journal.h"
#include "clientdist/file_hash.h"
#include "clientdist/seals.h"
#include "platform/files.h"

namespace clientdist {
namespace {

enum class entryKind { folder, file };
using expectedTree = std::map<std::string, entryKind, std::less<>>;

std::string versionDir(std::string_view identity) {
  return fmt::format("{}/{}", kVersionsDir, identity);
}

base::Error unlisted(std::string_view rel) {
  return base::withCause(fmt::format("{}: {}", ErrUnlistedContent.message(), rel),
                         ErrUnlistedContent);
}

// dir itself, every listed file, and every folder between a file and dir.
expectedTree expectedEntries(std::string_view dir, const Manifest& m) {
  expectedTree want{{std::string(dir), entryKind::folder}};
  for (const File& f : m.Files) {
    std::string p = inDir(dir, f.Path);
    for (size_t slash = p.rfind('/'); slash > dir.size(); slash = p.rfind('/', slash - 1)) {
      if (!want.emplace(p.substr(0, slash), entryKind::folder).second) break;
    }
    want.insert_or_assign(std::move(p), entryKind::file);
  }
  return want;
}

// A depth-first walk in lexical order that stops at the first surprise.
class treeWalk {
 public:
  treeWalk(const installStore& store, std::string_view dir, const expectedTree& want)
      : store_(store), want_(want), debugLog_(inDir(dir, kToleratedDebugLog)) {}

  size_t counted() const { return counted_; }

  // Visits name inside the open folder parent; rel is its path from the root.
  base::Error visit(const platform::Fd& parent, std::string_view name, const std::string& rel) {
    auto st = platform::statAt(parent, name);
    if (!st) return st.error();
    if (base::Error err = rejectInstallReparse(store_.absolute(rel), *st)) return err;
    auto it = want_.find(rel);
    if (it == want_.end()) {
      if (rel == debugLog_ && st->isRegular()) return {};
      return unlisted(rel);
    }
    if ((it->second == entryKind::folder) != st->isDir()) return unlisted(rel);
    ++counted_;
    if (it->second == entryKind::file) {
      if (!st->isRegular()) return unsafeInstallPath("non-regular release file");
      return {};
    }
    return descend(parent, name, rel, *st);
  }

 private:
  base::Error descend(const platform::Fd& parent, std::string_view name, const std::string& rel,
                      const platform::FileStatus& seen) {
    auto dir = platform::openBeneath(parent, name, platform::kPathOnly | platform::kDirectory);
    if (!dir) return dir.error();
    auto opened = platform::statFd(*dir);
    if (!opened) return opened.error();
    if (!opened->sameFile(seen)) return unsafeInstallPath("directory changed");
    auto names = platform::listDir(*dir);
    if (!names) return names.error();
    for (const std::string& child : *names)
      if (base::Error err = visit(*dir, child, inDir(rel, child))) return err;
    return {};
  }

  const installStore& store_;
  const expectedTree& want_;
  const std::string debugLog_;
  size_t counted_ = 0;
};

installReceipt receiptOf(const Manifest& m) {
  installReceipt r;
  r.Schema = 1;
  r.Identity = m.Identity;
  r.Version = m.Version;
  r.Entry = m.Entry;
  r.Files.reserve(m.Files.size());
  return r;
}

bool receiptNames(const installReceipt& r, const Manifest& m) {
  return r.Schema == 1 && r.Identity == m.Identity && r.Version == m.Version &&
         r.Entry == m.Entry && r.Files.size() == m.Files.size();
}

bool sameLine(const installedFile& had, const File& f, const installedFile& now) {
  return had.Path == f.Path && had.Size == f.Size && had.SHA256 == f.SHA256 && had == now;
}

// A package held open: spared by a stored seal that still holds, else
// hashed through the handle and sealed afresh.
base::Result<fileStamp> verifyHeldPackage(const installStore& store, const base::Context& ctx,
                                          openedFile& held, fileProgress* progress,
                                          std::map<std::string, packageSeal>& fresh,
                                          const std::map<std::string, packageSeal>* stored,
                                          const File& f) {
  if (held.Stamp.Size != f.Size) return ErrFileContentMismatch;
  if (stored && verifiedReuseFile(store, held.File, held.Stamp, *stored, f)) {
    fresh[f.Path] = stored->at(f.Path);
    if (progress) progress->reach(progress->processedBytes() + f.Size);
    return held.Stamp;
  }
  auto before = platform::statFd(held.File);
  if (!before) return before.error();
  auto matches = heldContentMatches(ctx, held.File, f, progress);
  if (!matches) return matches.error();
  if (!*matches) return ErrFileContentMismatch;
  auto st = platform::statFd(held.File);
  if (!st) return st.error();
  auto after = stampInstallFile(held.File, *st);
  if (!after) return after.error();
  if (*after != held.Stamp) return base::newError("package changed during verification");
  if (auto seal = captureVerifiedSeal(store, held.File, held.Stamp, f, before->ctimeNS))
    fresh[f.Path] = *seal;
  return held.Stamp;
}

}  // namespace

base::Error inspectTree(const installStore& store, std::string_view dir, const Manifest& m) {
  if (base::Error err = store.check(dir, false)) return err;
  const expectedTree want = expectedEntries(dir, m);
  treeWalk walk(store, dir, want);
  if (base::Error err = walk.visit(store.r, dir, std::string(dir))) return err;
  if (walk.counted() != want.size()) return base::newError("installed version tree is incomplete");
  return {};
}

base::Result<installReceipt> inspectVersion(const installStore& store, std::string_view dir,
                                            const Manifest& m) {
  if (base::Error err = inspectTree(store, dir, m)) return err;
  installReceipt r = receiptOf(m);
  for (const File& f : m.Files) {
    auto opened = store.openRegular(inDir(dir, f.Path), platform::kReadOnly, 0);
    if (!opened) return opened.error();
    if (opened->Stamp.Size != f.Size) return base::errorf("file size changed: {}", f.Path);
    r.Files.push_back({f.Path, f.Size, f.SHA256.hex(), opened->Stamp});
  }
  return r;
}

base::Result<installReceipt> verifyVersion(const installStore& store, const base::Context& ctx,
                                           std::string_view dir, const Manifest& m,
                                           fileProgress* progress,
                                           const std::map<std::string, packageSeal>* stored) {
  if (base::Error err = inspectTree(store, dir, m)) return err;
  installReceipt r = receiptOf(m);
  for (const File& f : m.Files) {
    if (base::Error err = ctx.err()) return err;
    auto stamp = verifyInstalledFile(store, ctx, inDir(dir, f.Path), progress, r.seals, stored, f);
    if (!stamp) return base::wrap(stamp.error(), fmt::format("verify {}", f.Path));
    r.Files.push_back({f.Path, f.Size, f.SHA256.hex(), std::move(*stamp)});
  }
  return r;
}

base::Result<fileStamp> verifyInstalledFile(const installStore& store, const base::Context& ctx,
                                            std::string_view rel, fileProgress* progress,
                                            std::map<std::string, packageSeal>& fresh,
                                            const std::map<std::string, packageSeal>* stored,
                                            const File& f) {
  if (sealablePackage(f)) {
    // A package that cannot be held is still worth checking the plain way.
    if (auto held = openDeltaFile(store, rel))
      return verifyHeldPackage(store, ctx, *held, progress, fresh, stored, f);
  }
  return hashFileProgress(store, ctx, rel, f.Size, f.SHA256.hex(), progress);
}

base::Result<std::string> Ready(std::string_view root, const Manifest& m) {
  auto admitted = installManifest(m);
  if (!admitted) return admitted.error();
  auto store = openInstallStore(root, false);
  if (!store) return store.error();
  auto receipt = readReceipt(*store, admitted->Identity);
  if (!receipt) return receipt.error();
  if (!receiptNames(*receipt, *admitted))
    return base::newError("install receipt identity mismatch");
  const std::string dir = versionDir(admitted->Identity);
  auto now = inspectVersion(*store, dir, *admitted);
  if (!now) return now.error();
  for (size_t i = 0; i < admitted->Files.size(); ++i) {
    const File& f = admitted->Files[i];
    if (!sameLine(receipt->Files[i], f, now->Files[i]))
      return base::errorf("installed file changed: {}", f.Path);
  }
  return store->absolute(dir);
}

base::Error VerifyExistingInstall(const base::Context& ctx, std::string_view root,
                                  const Manifest& m) {
  auto ready = Ready(root, m);
  if (!ready) return ready.error();
  auto store = openInstallStore(root, false);
  if (!store) return store.error();
  // Missing or unreadable seals only mean that every package is hashed.
  const auto stored = readVerifiedSeals(*store, m.Identity);
  auto verified =
      verifyVersion(*store, ctx, versionDir(m.Identity), m, nullptr, stored ? &*stored : nullptr);
  return verified.error();
}

}  // namespace clientdist
