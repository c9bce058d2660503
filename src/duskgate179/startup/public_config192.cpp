/*
 * Reads the launcher.json beside an executable as checked bytes, and writes such bytes into an
 * installed launcher's folder. Reading checks the open file and parses the very bytes it returns.
 * Installing leaves an identical file alone; otherwise it writes a temporary file, syncs and
 * closes it, then renames it over the target.
 */
#include "duskgate179/startup/public_config192.h"

#include "base/scope.h"
#include "duskgate179/desktop/shortcut_files.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/config_source.h"
#include "platform/path.h"

namespace duskgate {
namespace {

constexpr std::string_view kConfigName = "launcher.json";

base::Error errSize() { return base::newError("登入器公開設定大小無效"); }

// The existing copy's bytes; the size cap tells a file of exactly the limit
// from a longer one.
base::Result<std::string> readRegular(const platform::Fd& fd) {
  if (base::Error err = shortcutRegular(fd)) return err;
  return platform::readUpTo(fd, kLauncherConfigMaxBytes + 1);
}

}  // namespace

base::Result<std::string> readPublicLauncherConfig192(std::string_view executablePath) {
  std::string path = platform::joinPath(platform::joinPath(executablePath, ".."), kConfigName);
  if (shortcutNoReparse(path)) return base::newError("找不到隨行的 launcher.json 公開設定");
  auto fd = platform::openPath(path, platform::kReadOnly | platform::kNonBlock);
  if (!fd) return fd.error();
  // Asked of the open handle, so the answer holds for the file that is read even if the path
  // changes.
  if (base::Error err = shortcutRegular(*fd)) return err;
  auto bytes = platform::readUpTo(*fd, kLauncherConfigMaxBytes + 1);
  if (!bytes || bytes->empty() || bytes->size() > kLauncherConfigMaxBytes) return errSize();
  // Checked from the bytes in hand: reading the file again could see
  // another file swapped in meanwhile.
  auto cfg = loadLauncherConfigBytes(*bytes, path);
  if (!cfg) return cfg.error();
  return std::move(*bytes);
}

base::Error installPublicLauncherConfig192(const platform::Fd& baseHandle,
                                           std::string_view basePath, std::string_view folder,
                                           std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kLauncherConfigMaxBytes) return errSize();
  std::string target = std::string(folder) + "/" + std::string(kConfigName);
  // A missing target is the normal first install, so only other errors stop here.
  if (base::Error err = shortcutNoReparse(platform::joinPath(basePath, target));
      err && !platform::isNotFound(err))
    return err;

  auto existing =
      platform::openBeneath(baseHandle, target, platform::kReadOnly | platform::kNonBlock);
  if (existing) {
    auto old = readRegular(*existing);
    existing->reset();
    if (!old) return old.error();
    // An old file over the limit was read as limit + 1 bytes, so it can never equal bytes and is
    // replaced.
    if (*old == bytes) return {};
  } else if (!platform::isNotFound(existing.error())) {
    return existing.error();
  }

  auto nonce = shortcutNonce();
  if (!nonce) return nonce.error();
  std::string temp = std::string(folder) + "/.config-" + *nonce + ".tmp";
  auto fd = platform::openBeneath(
      baseHandle, temp, platform::kWriteOnly | platform::kCreate | platform::kExclusive, 0600);
  if (!fd) return fd.error();
  bool moved = false;
  // Set up only once the exclusive create has succeeded, so a name clash never deletes a file that
  // was already there.
  base::ScopeExit removeTemp([&] {
    if (!moved) (void)platform::unlinkAt(baseHandle, temp);
  });

  base::Error writeErr = platform::writeAll(*fd, bytes);
  // Synced before the rename, so the final name does not come to point at data still waiting to be
  // written.
  if (!writeErr) writeErr = platform::syncFile(*fd);
  // Closed even after a failed write; the write error is then the one reported.
  base::Error closeErr = platform::closeFile(*fd);
  if (writeErr) return writeErr;
  if (closeErr) return closeErr;

  // Through the handle: the folder that was checked is the folder written.
  if (base::Error err = platform::renameAt(baseHandle, temp, baseHandle, target)) return err;
  moved = true;
  return {};
}

}  // namespace duskgate
