/*
 * Checks and moves files by absolute path or open descriptor for the shortcut code. A move splits
 * each path into parent and last element, opens both parents and renames between those open
 * folders, so links are followed in the parents but not in the moved name.
 */
#include "duskgate179/desktop/shortcut_files.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/errors.h"
#include "platform/folder_chain.h"
#include "platform/folder_open.h"
#include "platform/path.h"

namespace duskgate {
namespace {

struct Split {
  std::string parent;
  std::string leaf;
};

// The parent folder and last element of an absolute path; invalidPathError
// for a relative path or one naming "/" itself.
base::Result<Split> split(std::string_view path) {
  if (!platform::isAbsolutePath(path) || platform::hasNul(path))
    return platform::invalidPathError("rename", std::string(path));
  std::string clean = platform::cleanPath(path);
  size_t slash = clean.rfind('/');
  if (clean == "/") return platform::invalidPathError("rename", clean);
  // "/a/b" gives parent "/a" and leaf "b". For "/b" the only slash is at index 0, where the
  // substring would be empty, so the parent is set to "/".
  return Split{slash == 0 ? "/" : clean.substr(0, slash), clean.substr(slash + 1)};
}

// Links on the way are the user's arrangement, as in any path; the moved
// name itself is never followed.
base::Result<platform::Fd> openParent(const Split& s) {
  return platform::openFolderFollowing(s.parent);
}

}  // namespace

base::Error shortcutRegular(const platform::Fd& file) {
  auto st = platform::statFd(file);
  if (!st) return st.error();
  // A second hard link would let a change made here show up under another name. Checking the
  // descriptor ties the answer to the file already open, whatever its name points to later.
  if (!st->isRegular() || st->nlink != 1 || st->mountRoot)
    return base::newError("啟動器檔案包含連結或不是普通檔案");
  return {};
}

base::Error shortcutNoReparse(std::string_view path) {
  if (!platform::isAbsolutePath(path) || platform::hasNul(path))
    return platform::invalidPathError("lstat", std::string(path));
  auto st = platform::linkStatus(platform::cleanPath(path));
  if (!st) return st.error();
  // A symbolic link reports its own type here and so fails the test, even if it leads to a regular
  // file. Unlike shortcutRegular, this does not look at the link count.
  if (!st->isRegular()) return base::newError("啟動器檔案路徑包含連結或非普通檔案");
  return {};
}

base::Result<std::string> shortcutNonce() {
  auto bytes = base::randomBytes(12);
  if (!bytes) return bytes.error();
  return base::hexEncode(*bytes);
}

base::Error shortcutMove(std::string_view from, std::string_view to, bool replace) {
  auto f = split(from);
  if (!f) return f.error();
  auto t = split(to);
  if (!t) return t.error();
  auto fromDir = openParent(*f);
  if (!fromDir) return fromDir.error();
  auto toDir = openParent(*t);
  if (!toDir) return toDir.error();
  // Both paths are checked and both folders are open by now, so an invalid path or missing parent
  // has failed before anything moved.
  base::Error err = replace ? platform::renameAt(*fromDir, f->leaf, *toDir, t->leaf)
                            : platform::renameNoReplaceAt(*fromDir, f->leaf, *toDir, t->leaf);
  if (err) return platform::withPath(err, std::string(from) + " " + std::string(to));
  return {};
}

}  // namespace duskgate
