/*
 * Stores one string per file as JSON and reads it back. Reading turns every failure into an empty
 * string, so callers cannot tell a missing file from a stored empty value. Saving reports its
 * errors and replaces the file through a synced temporary file in the same folder.
 */
#include "duskgate179/startup/settings.h"

#include <cstring>

#include "base/crypto.h"
#include "base/json.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folder_chain.h"
#include "platform/path.h"

namespace duskgate {
namespace {

base::Result<std::string> temporaryName() {
  auto bytes = base::randomBytes(8);
  if (!bytes) return bytes.error();
  uint64_t n = 0;
  std::memcpy(&n, bytes->data(), sizeof n);
  return ".launcher-setting-" + std::to_string(n) + ".tmp";
}

}  // namespace

std::string readLauncherSetting(std::string_view path) {
  // Non-blocking so a FIFO planted in place of the file cannot hang us.
  auto file = platform::openPath(path, platform::kReadOnly | platform::kNonBlock);
  if (!file) return {};
  auto st = platform::statFd(*file);
  if (!st || !st->isRegular()) return {};
  // Asks for one byte beyond the limit so that an oversized file shows itself: 8192 bytes pass,
  // 8193 are refused instead of being cut short.
  auto bytes = platform::readUpTo(*file, kLauncherSettingMaxBytes + 1);
  if (!bytes || bytes->size() > kLauncherSettingMaxBytes) return {};
  auto value = base::json::decode<std::string>(*bytes);
  return value ? *value : std::string();
}

base::Error saveLauncherSetting(std::string_view path, std::string_view value) {
  if (!platform::isAbsolutePath(path) || platform::hasNul(path))
    return platform::invalidPathError("write", std::string(path));
  const std::string target = platform::cleanPath(path);
  const size_t slash = target.rfind('/');
  const std::string name = target.substr(slash + 1);
  // Only the path "/" leaves nothing after its last slash.
  if (name.empty()) return platform::folderPathError("write", target);
  auto dir = platform::makeFolderChain(slash == 0 ? "/" : target.substr(0, slash), 0700,
                                       platform::ChainLinks::follow);
  if (!dir) return dir.error();

  auto tmp = temporaryName();
  if (!tmp) return tmp.error();
  auto file = platform::createExclusive(*dir, *tmp, 0600);
  if (!file) return platform::withPath(file.error(), target);
  std::string bytes = base::json::encode(std::string(value)) + "\n";
  base::Error err = platform::writeAll(*file, bytes);
  if (!err) err = platform::syncFile(*file);
  base::Error closeErr = platform::closeFile(*file);
  // Keeps a close failure alongside any write error; either one prevents the rename.
  err = base::join({err, closeErr});
  if (!err) err = platform::renameAt(*dir, *tmp, *dir, name);
  // Also covers a failed rename, which leaves the temporary file under its own name.
  if (err) (void)platform::unlinkAt(*dir, *tmp);
  return platform::withPath(err, target);
}

}  // namespace duskgate
