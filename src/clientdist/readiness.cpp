/*
 * Checks that an installed version folder holds what its manifest lists, at two depths. Both start
 * with the same tree walk, so no listed file is opened until the set of entries matches. The quick
 * check then compares sizes and stamps with the stored receipt; the full one hashes contents, or
 * accepts a stored seal in place of hashing. Ready is the quick check, and VerifyExistingInstall
 * runs it before the full one. Both build a receipt whose Files follow manifest order, and Ready's
 * comparison by index depends on that order.
 */
#include "clientdist/readiness.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/crypto.h"
#include "clientdist/delta_journal.h"
#include "clientdist/file_hash.h"
#include "clientdist/file_pool.h"
#include "clientdist/seals.h"
#include "platform/files.h"

namespace clientdist {
namespace {

enum class EntryKind { folder, file };
using ExpectedTree = std::map<std::string, EntryKind, std::less<>>;

std::string versionDir(std::string_view identity) {
  return fmt::format("{}/{}", kVersionsDir, identity);
}

// The message gains the path, while ErrUnlistedContent stays attached as the cause.
base::Error unlisted(std::string_view rel) {
  return base::withCause(fmt::format("{}: {}", ErrUnlistedContent.message(), rel),
                         ErrUnlistedContent);
}

// dir itself, every listed file, and every folder between a file and dir.
ExpectedTree expectedEntries(std::string_view dir, const Manifest& m) {
  ExpectedTree want{{std::string(dir), EntryKind::folder}};
  for (const File& f : m.Files) {
    std::string p = inDir(dir, f.Path);
    // With dir v/1 and p v/1/a/b/c this adds v/1/a/b, then v/1/a; the next slash is at 3, which is
    // dir.size(), so the climb stops.
    for (size_t slash = p.rfind('/'); slash > dir.size(); slash = p.rfind('/', slash - 1)) {
      // A folder already present was added together with its ancestors, so climbing further would
      // add nothing.
      if (!want.emplace(p.substr(0, slash), EntryKind::folder).second) break;
    }
    want.insert_or_assign(std::move(p), EntryKind::file);
  }
  return want;
}

// A depth-first walk in lexical order that stops at the first surprise.
class TreeWalk {
 public:
  TreeWalk(const installStore& store, std::string_view dir, const ExpectedTree& want)
      : store_(store), want_(want), debugLog_(inDir(dir, kToleratedDebugLog)) {}

  size_t counted() const { return counted_; }

  // Visits name inside the open folder parent; rel is its path from the root.
  base::Error visit(const platform::Fd& parent, std::string_view name, const std::string& rel) {
    auto st = platform::statAt(parent, name);
    if (!st) return st.error();
    // Runs before the lookup, so an entry it refuses fails even when it is listed or bears the
    // tolerated log's name.
    if (base::Error err = rejectInstallReparse(store_.absolute(rel), *st)) return err;
    auto it = want_.find(rel);
    if (it == want_.end()) {
      // The log is accepted without being counted: it is not in want_, and counting it would upset
      // the comparison with want.size() in inspectTree.
      if (rel == debugLog_ && st->isRegular()) return {};
      return unlisted(rel);
    }
    // Catches a folder where a file is listed and the reverse. Something that is neither folder
    // nor regular file passes here in a file's place and is refused below.
    if ((it->second == EntryKind::folder) != st->isDir()) return unlisted(rel);
    ++counted_;
    if (it->second == EntryKind::file) {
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
    // The folder could have been replaced between visit's stat and this open. Once the two match,
    // children are looked up through this handle, not by path again.
    if (!opened->sameFile(seen)) return unsafeInstallPath("directory changed");
    auto names = platform::listDir(*dir);
    if (!names) return names.error();
    for (const std::string& child : *names)
      if (base::Error err = visit(*dir, child, inDir(rel, child))) return err;
    return {};
  }

  const installStore& store_;
  const ExpectedTree& want_;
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

// The equal file counts matter beyond identity: Ready indexes the receipt's Files with the
// manifest's indices, so this must hold before its loop.
bool receiptNames(const installReceipt& r, const Manifest& m) {
  return r.Schema == 1 && r.Identity == m.Identity && r.Version == m.Version &&
         r.Entry == m.Entry && r.Files.size() == m.Files.size();
}

// The first three comparisons tie the recorded entry to the manifest; the last ties it to the
// entry inspectVersion has just built with the current stamp.
bool sameLine(const installedFile& had, const File& f, const installedFile& now) {
  return had.Path == f.Path && had.Size == f.Size && had.SHA256 == f.SHA256 && had == now;
}

// One verified file: its stamp when opened, and its fresh seal if it has one.
struct VerifiedFile {
  fileStamp stamp;
  std::optional<PackageSeal> seal;
};

// A package held open: spared by a stored seal that still holds, else
// hashed through the handle and sealed afresh.
base::Result<VerifiedFile> verifyHeldPackage(const installStore& store, const base::Context& ctx,
                                             OpenedFile& held, SharedProgress* progress,
                                             std::span<char> buf,
                                             const std::map<std::string, PackageSeal>* stored,
                                             const File& f) {
  if (held.Stamp.Size != f.Size) return ErrFileContentMismatch;
  if (stored && verifiedReuseFile(store, held.File, held.Stamp, *stored, f)) {
    // A spared file still counts with its full size, so progress moves on although nothing is
    // hashed.
    if (progress) progress->add(f.Size);
    return VerifiedFile{held.Stamp, stored->at(f.Path)};
  }
  // Taken before hashing, so the ctime given to captureVerifiedSeal predates the reading and
  // cannot already include a change made during it.
  auto before = platform::statFd(held.File);
  if (!before) return before.error();
  auto matches = heldContentMatches(ctx, held.File, f, progress, buf);
  if (!matches) return matches.error();
  if (!*matches) return ErrFileContentMismatch;
  auto st = platform::statFd(held.File);
  if (!st) return st.error();
  auto after = stampInstallFile(held.File, *st);
  if (!after) return after.error();
  // A matching hash is not enough: if the stamp moved since the package was opened, the bytes read
  // may no longer be the file's content.
  if (*after != held.Stamp) return base::newError("package changed during verification");
  return VerifiedFile{held.Stamp,
                      captureVerifiedSeal(store, held.File, held.Stamp, f, before->ctimeNS)};
}

// verifyInstalledFile with the worker's buffer and a progress workers share.
base::Result<VerifiedFile> verifyFile(const installStore& store, const base::Context& ctx,
                                      std::string_view rel, SharedProgress* progress,
                                      std::span<char> buf,
                                      const std::map<std::string, PackageSeal>* stored,
                                      const File& f) {
  if (sealablePackage(f)) {
    // A package that cannot be held is still worth checking the plain way.
    if (auto held = openDeltaFile(store, rel))
      return verifyHeldPackage(store, ctx, *held, progress, buf, stored, f);
  }
  auto stamp = hashFileProgress(store, ctx, rel, f.Size, f.SHA256.hex(), progress, buf);
  if (!stamp) return stamp.error();
  // No seal comes from this path, so a package that could not be held is missing from the
  // receipt's seals.
  return VerifiedFile{std::move(*stamp), std::nullopt};
}

}  // namespace

base::Error inspectTree(const installStore& store, std::string_view dir, const Manifest& m) {
  if (base::Error err = store.check(dir, false)) return err;
  const ExpectedTree want = expectedEntries(dir, m);
  TreeWalk walk(store, dir, want);
  if (base::Error err = walk.visit(store.r, dir, std::string(dir))) return err;
  // The walk meets only entries that exist, so a missing one shows as a short count. For files a/b
  // and c, want holds four entries with dir itself; without c the walk counts three.
  if (walk.counted() != want.size()) return base::newError("installed version tree is incomplete");
  return {};
}

// Hashes nothing: each SHA256 in the result is copied from the manifest, and only the size and
// stamp come from the opened file.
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
                                           const std::map<std::string, PackageSeal>* stored) {
  if (base::Error err = inspectTree(store, dir, m)) return err;
  // One slot per manifest index. Workers may finish in any order, each storing into the slot of
  // its own file, and the receipt is still assembled in manifest order.
  std::vector<std::optional<VerifiedFile>> done(m.Files.size());
  SharedProgress counted(progress);
  auto verifyOne = [&](size_t i, const base::Context& wctx, std::span<char> buf) -> base::Error {
    const File& f = m.Files[i];
    auto got = verifyFile(store, wctx, inDir(dir, f.Path), &counted, buf, stored, f);
    if (!got) return base::wrap(got.error(), fmt::format("verify {}", f.Path));
    done[i] = std::move(*got);
    return {};
  };
  FileFailure failed = runFilePool(ctx, m.Files.size(), store.fileWorkers, verifyOne);
  // Must come before the loop below, which dereferences every slot; a file that failed leaves its
  // slot empty.
  if (failed.err) return failed.err;

  installReceipt r = receiptOf(m);
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const File& f = m.Files[i];
    r.Files.push_back({f.Path, f.Size, f.SHA256.hex(), std::move(done[i]->stamp)});
    if (done[i]->seal) r.seals[f.Path] = std::move(*done[i]->seal);
  }
  return r;
}

// Checks a single file without the tree walk, using a buffer of its own. A resulting seal replaces
// the one under f.Path in fresh; without one, fresh is left untouched.
base::Result<fileStamp> verifyInstalledFile(const installStore& store, const base::Context& ctx,
                                            std::string_view rel, fileProgress* progress,
                                            std::map<std::string, PackageSeal>& fresh,
                                            const std::map<std::string, PackageSeal>* stored,
                                            const File& f) {
  SharedProgress counted(progress);
  auto buf = std::make_unique<char[]>(kCopyBufferSize);
  auto got = verifyFile(store, ctx, rel, &counted, {buf.get(), kCopyBufferSize}, stored, f);
  if (!got) return got.error();
  if (got->seal) fresh[f.Path] = std::move(*got->seal);
  return std::move(got->stamp);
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
    // A file rewritten at the same size passes inspectVersion and is caught here if its stamp
    // differs; a changed size has already failed there.
    if (!sameLine(receipt->Files[i], f, now->Files[i]))
      return base::errorf("installed file changed: {}", f.Path);
  }
  return store->absolute(dir);
}

base::Error VerifyExistingInstall(const base::Context& ctx, std::string_view root,
                                  const Manifest& m) {
  // The quick check goes first, so a missing receipt, an unlisted entry or a changed stamp is
  // reported before any package is hashed.
  auto ready = Ready(root, m);
  if (!ready) return ready.error();
  auto store = openInstallStore(root, false);
  if (!store) return store.error();
  // Missing or unreadable seals only mean that every package is hashed.
  const auto stored = readVerifiedSeals(*store, m.Identity);
  auto verified =
      verifyVersion(*store, ctx, versionDir(m.Identity), m, nullptr, stored ? &*stored : nullptr);
  // Only the outcome is passed on; the receipt and seals that verifyVersion built are dropped, and
  // nothing is written back here.
  return verified.error();
}

}  // namespace clientdist
