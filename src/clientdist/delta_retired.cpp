// The check of an old release folder before an update moves it aside.
#include <fmt/format.h>

#include <set>

#include "base/error.h"
#include "clientdist/delta_journal.h"

namespace clientdist {
namespace {

// Walks the folder against the paths implied by the target manifest; the first entry outside them
// ends the walk with an error. Listed files pass by path alone: content is not read and missing
// ones go unnoticed.
struct RetiredWalk {
  const installStore& store;
  std::set<std::string> dirs, files;
  std::string logRel;
  std::string logID;

  base::Error entry(const std::string& rel) {
    if (base::Error err = store.check(rel, false)) return err;
    auto st = platform::statAt(store.r, rel);
    if (!st) return st.error();
    if (st->isDir() && dirs.count(rel)) return walk(rel);
    if (!st->isDir() && files.count(rel)) return {};
    if (rel == logRel && st->isRegular()) return keepLog(rel);
    // Also reached by an unlisted empty folder, or when a listed file and a folder have swapped
    // kinds.
    return base::withCause(fmt::format("{}: {}", ErrUnlistedContent.message(), rel),
                           ErrUnlistedContent);
  }

  // The ID goes into the journal, where carryLog() identifies the log by it.
  base::Error keepLog(const std::string& rel) {
    auto opened = store.openRegular(rel, platform::kReadOnly, 0);
    if (!opened) return opened.error();
    logID = opened->Stamp.ID;
    return platform::closeFile(opened->File);
  }

  base::Error walk(const std::string& dir) {
    auto h = platform::openBeneath(store.r, dir, platform::kPathOnly | platform::kDirectory);
    if (!h) return h.error();
    auto names = platform::listDir(*h);
    if (!names) return names.error();
    for (const std::string& name : *names)
      if (base::Error err = entry(dir + "/" + name)) return err;
    return {};
  }
};

}  // namespace

base::Result<std::string> checkRetiredTree(const installStore& store, std::string_view folder,
                                           const Manifest& target) {
  std::string root(folder);
  RetiredWalk w{store, {root}, {}, root + "/" + std::string(kToleratedDebugLog), {}};
  for (const File& f : target.Files) {
    std::string rel = root + "/" + f.Path;
    w.files.insert(rel);
    // Stops at the slash right after root: with root v/1, v/1/a/b/c adds v/1/a/b, then v/1/a.
    for (size_t slash = rel.rfind('/'); slash > root.size(); slash = rel.rfind('/', slash - 1))
      w.dirs.insert(rel.substr(0, slash));
  }
  // entry() checks only what lies below root, so root needs its own call.
  if (base::Error err = store.check(root, false)) return err;
  if (base::Error err = w.walk(root)) return err;
  // Empty when no log was found, which makes carryLog() do nothing.
  return w.logID;
}

}  // namespace clientdist
