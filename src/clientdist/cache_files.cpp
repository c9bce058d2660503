/*
 * Recognises working files of an install root by the form of their names, and lists or deletes
 * entries below that root. The name tests look at text only; the functions that touch the disk
 * first pass the store's path check or its regular-file open. File removal reports real failures,
 * while folder removal is best effort.
 */
#include "clientdist/cache_files.h"

#include <algorithm>
#include <cctype>

namespace clientdist {

bool isHexOfLength(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit((unsigned char)c); });
}

bool isPartName(std::string_view name) {
  return name.starts_with(kPartPrefix) && isHexOfLength(name.substr(kPartPrefix.size()), 32);
}

bool isStageName(std::string_view name, std::string_view identity) {
  if (identity.empty() || !name.starts_with(identity)) return false;
  // For identity "v1", a name starting "v10-" leaves "0-..." here and is refused, so one release
  // never claims the folders of another whose identity merely extends its own.
  std::string_view rest = name.substr(identity.size());
  return rest.starts_with('-') && isHexOfLength(rest.substr(1), 32);
}

base::Result<std::vector<std::string>> listInstallDir(const installStore& store,
                                                      std::string_view rel) {
  if (base::Error err = store.check(rel, false)) return err;
  auto dir = platform::openBeneath(store.r, rel, platform::kPathOnly | platform::kDirectory);
  if (!dir) return dir.error();
  return platform::listDir(*dir);
}

base::Error removeCacheFile(const installStore& store, std::string_view rel) {
  auto opened = store.openRegular(rel, platform::kReadOnly, 0);
  if (!opened) return platform::isNotFound(opened.error()) ? base::Error() : opened.error();
  if (base::Error err = platform::closeFile(opened->File)) return err;
  base::Error err = platform::unlinkAt(store.r, rel);
  if (err && !platform::isNotFound(err)) return err;
  return {};
}

void removeEmptyDirs(const installStore& store, const std::set<std::string>& folders) {
  std::vector<std::string> order(folders.begin(), folders.end());
  // A parent's path is always shorter than its child's: "a/b" (3) is tried before "a" (1), so "a"
  // can already be empty by its turn.
  std::stable_sort(order.begin(), order.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& rel : order) {
    if (store.check(rel, false)) continue;
    auto st = platform::statAt(store.r, rel);
    if (!st || !st->isDir()) continue;
    (void)platform::removeDirAt(store.r, rel);
  }
}

}  // namespace clientdist
