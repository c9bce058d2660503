#include "clientdist/readiness.h"

#include <fmt/format.h>

#include <map>

#include "clientdist/file_hash.h"
#include "platform/files.h"

namespace clientdist {
namespace {

enum class entryKind { folder, file };
using expectedTree = std::map<std::string, entryKind, std::less<>>;

std::string versionDir(std::string_view identity) {
  return fmt::format("{}/{}", kVersionsDir, identity);
}

std::string inDir(std::string_view dir, std::string_view path) {
  return fmt::format("{}/{}", dir, path);
}

base::Error unlisted(std::string_view rel) {
  return base::withCause(fmt::format("{}: {}", ErrUnlistedContent.message(), rel),
                         ErrUnlistedContent);
}

base::Error unsafe(std::string_view detail) {
  return base::withCause(fmt::format("{}: {}", ErrUnsafeClientInstallPath.message(), detail),
                         ErrUnsafeClientInstallPath);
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
      if (!st->isRegular()) return unsafe("non-regular release file");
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
    if (!opened->sameFile(seen)) return unsafe("directory changed");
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
    r.Files.push_back({f.Path, f.Size, f.SHA256, opened->Stamp});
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
    r.Files.push_back({f.Path, f.Size, f.SHA256, std::move(*stamp)});
  }
  return r;
}

base::Result<fileStamp> verifyInstalledFile(const installStore& store, const base::Context& ctx,
                                            std::string_view rel, fileProgress* progress,
                                            std::map<std::string, packageSeal>& fresh,
                                            const std::map<std::string, packageSeal>* stored,
                                            const File& f) {
  // Package files will be read through the in-place update's held open and
  // spared by a matching stored seal; until those exist every file, packages
  // included, is hashed as an ordinary file and no seal is gathered.
  (void)fresh;
  (void)stored;
  return hashFileProgress(store, ctx, rel, f.Size, f.SHA256, progress);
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
  // Stored seals come with package seals; until then there are none to read.
  auto verified = verifyVersion(*store, ctx, versionDir(m.Identity), m, nullptr, nullptr);
  return verified.error();
}

}  // namespace clientdist
