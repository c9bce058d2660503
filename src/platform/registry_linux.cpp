/*
 * Looks up a registry value as one file below a store folder. query turns key and value name into
 * a relative path, refuses bad names before touching the file system, opens the store and then the
 * file beneath it, and splits the content into a 4-byte type and the data. registryValueFileBytes
 * produces the same layout.
 */
#include <cerrno>
#include <vector>

#include "platform/files.h"
#include "platform/folder_open.h"
#include "platform/path.h"
#include "platform/protect.h"
#include "platform/registry.h"

namespace platform {
namespace {

constexpr size_t kTypeBytes = 4;

bool validElement(std::string_view e) {
  // The explicit length 2 keeps the NUL in the searched set. A backslash passes, so a value name
  // may contain one.
  return !e.empty() && e != "." && e != ".." &&
         e.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The store-relative file path of key\valueName, or empty when a name could
// leave the store or names nothing.
std::string relativeValuePath(std::string_view key, std::string_view valueName) {
  if (key.empty() || !validElement(valueName)) return {};
  std::string rel;
  size_t start = 0;
  while (true) {
    // Key A\B with value V becomes A/B/V. A leading, trailing or doubled backslash yields an empty
    // element and is refused.
    size_t end = key.find('\\', start);
    std::string_view e = key.substr(start, end == std::string_view::npos ? end : end - start);
    if (!validElement(e)) return {};
    rel.append(e).push_back('/');
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return rel.append(valueName);
}

}  // namespace

base::Result<std::string> currentUserRegistryDir() {
  auto app = localAppDataDir();
  if (!app) return app.error();
  return joinPath(joinPath(*app, kRegistryFolderName), kCurrentUserHiveName);
}

base::Result<RegistryValue> FileRegistryReader::query(std::string_view key,
                                                      std::string_view valueName,
                                                      size_t maxData) const {
  std::string rel = relativeValuePath(key, valueName);
  if (rel.empty()) return ErrRegistryBadName;
  std::string store = storeDir_;
  if (store.empty()) {
    auto dir = currentUserRegistryDir();
    if (!dir) return dir.error();
    store = *dir;
  }
  // The store's own path may run through links the user set up; below it
  // nothing is followed.
  auto root = openFolderFollowing(store);
  if (!root) return isNotFound(root.error()) ? ErrRegistryNotFound : root.error();
  auto fd = openBeneath(*root, rel, kReadOnly | kNonBlock);
  if (!fd) {
    int e = base::errnoOf(fd.error());
    return e == ENOENT || e == ENOTDIR ? ErrRegistryNotFound : fd.error();
  }
  auto st = statFd(*fd);
  if (!st) return st.error();
  if (!st->isRegular()) return ErrRegistryNotFound;
  // The extra byte exposes oversized data: with maxData 8 up to 13 bytes are read, 12 still fit
  // and 13 give ErrRegistryMoreData.
  auto bytes = readUpTo(*fd, kTypeBytes + maxData + 1);
  if (!bytes) return bytes.error();
  if (bytes->size() < kTypeBytes) return base::newError("registry: malformed value " + rel);
  if (bytes->size() > kTypeBytes + maxData) return ErrRegistryMoreData;
  RegistryValue v;
  // Lowest byte first: 04 00 00 00 gives 4, kRegDWORD. The uint8_t cast prevents sign extension.
  for (size_t i = 0; i < kTypeBytes; i++) v.type |= uint32_t(uint8_t((*bytes)[i])) << (8 * i);
  v.data = bytes->substr(kTypeBytes);
  return v;
}

std::string registryValueFileBytes(uint32_t type, std::string_view data) {
  std::string out;
  for (size_t i = 0; i < kTypeBytes; i++) out.push_back(char((type >> (8 * i)) & 0xff));
  return out.append(data);
}

}  // namespace platform
