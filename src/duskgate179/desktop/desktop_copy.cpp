/*
 * Installs the launcher for the current user: a copy of the executable in a folder named after its
 * SHA-256, and desktop entries that start that copy. installDesktopLauncher settles the paths and
 * configuration, and installDesktopLauncherAt does the work under a file lock: hash, copy,
 * configuration, menu shortcut, desktop shortcut. The digest ties the steps together, since it
 * names the folder, is what the copy is checked against and supplies the alternative shortcut
 * names. Shortcuts come last because they must point at a copy that is already verified. Copy and
 * shortcuts are built under temporary names and then moved into place.
 */
#include "duskgate179/desktop/desktop_copy.h"

#include <fmt/format.h>

#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/scope.h"
#include "base/text.h"
#include "duskgate179/desktop/desktop_entry.h"
#include "duskgate179/desktop/shortcut_files.h"
#include "duskgate179/startup/public_config192.h"
#include "platform/errors.h"
#include "platform/folder_chain.h"
#include "platform/folder_open.h"
#include "platform/path.h"
#include "platform/process_paths.h"
#include "platform/stat_following.h"
#include "platform/user_dirs.h"

namespace duskgate {
namespace {

// 1 MiB (1 << 20 = 1048576 bytes), the piece size for both hashing and copying, so memory use
// doesn't grow with the executable.
constexpr size_t kCopyBuffer = size_t{1} << 20;

std::string rel(std::string_view a, std::string_view b) {
  return std::string(a) + "/" + std::string(b);
}

// Needs a cleaned absolute path: "/a/b" gives "/a", and "/a" gives "/" instead of an empty string.
// Text without a slash would come back whole.
std::string folderOf(std::string_view cleanAbsolute) {
  size_t slash = cleanAbsolute.rfind('/');
  return slash == 0 ? "/" : std::string(cleanAbsolute.substr(0, slash));
}

// Another process installing holds the byte; it is tried again until the
// wait is over.
base::Error lockInstall(const base::Context& ctx, const platform::Fd& lock,
                        const DesktopLockTiming& timing) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    base::Error err = platform::lockFile(lock);
    if (!err) return {};
    // A completed sleep overwrites err with an empty error, so the next line lets the loop try
    // again. A passed deadline or an interrupted sleep leaves err set and ends the wait. The
    // deadline is looked at only after a failed try, so even a zero wait makes one attempt.
    if (platform::isWouldBlock(err) && std::chrono::steady_clock::now() - start < timing.wait)
      err = base::sleepFor(ctx, timing.poll);
    if (err) return base::withCause("等待啟動器安裝鎖失敗：" + err.message(), err);
  }
}

// Copies all of source into target while hashing what passes; the copy
// must be exactly the bytes that were hashed before.
base::Error copyChecked(const platform::Fd& source, const platform::Fd& target,
                        const FileDigest& want) {
  base::Sha256 hash;
  std::string buf(kCopyBuffer, '\0');
  int64_t done = 0;
  for (;;) {
    // Reads at an explicit offset, so it doesn't matter that shortcutHash has already read this
    // same handle to its end.
    auto n = platform::readAt(source, buf, done);
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    hash.update(piece);
    if (base::Error err = platform::writeAll(target, piece)) return err;
    done += int64_t(*n);
  }
  // The source may have been written to between the first hash and this pass; then the length or
  // digest differs and the caller drops the temporary file.
  if (done != want.size || base::sha256Hex(hash.finish()) != want.sha256) return ErrSourceChanged;
  return {};
}

// The copy at copyRel, checked against the running executable: an existing
// one as it is, a missing one made from a temporary file moved into place
// without replacing anything.
base::Error placeCopy(const platform::Fd& root, std::string_view folderRel,
                      std::string_view copyRel, const platform::Fd& exe, const FileDigest& want) {
  // The non-blocking flag keeps a FIFO under this name from holding up the open; the file type is
  // checked afterwards.
  auto existing = platform::openBeneath(root, copyRel, platform::kReadOnly | platform::kNonBlock);
  if (existing) {
    if (base::Error err = shortcutRegular(*existing)) return err;
    auto have = shortcutHash(*existing);
    if (!have) return have.error();
    // The folder is named by the digest, so other content here contradicts its own path. It is
    // reported and left as found, not repaired.
    if (have->sha256 != want.sha256 || have->size != want.size) return ErrExistingCopyMismatch;
    return {};
  }
  // Only a missing file leads on to making one; a refused link or a permission error must not be
  // taken for a free name.
  if (!platform::isNotFound(existing.error())) return existing.error();

  auto nonce = shortcutNonce();
  if (!nonce) return nonce.error();
  // The temporary file sits in the destination folder, so the later rename stays on one file
  // system and the copy appears under its final name in one step.
  std::string temp = rel(folderRel, ".launcher-" + *nonce + ".tmp");
  auto fd = platform::createExclusive(root, temp, 0700);
  if (!fd) return fd.error();
  // Runs on each way out. After a successful move the name is gone, so the failing unlink is
  // ignored.
  base::ScopeExit removeTemp([&] { (void)platform::unlinkAt(root, temp); });
  // Data is synced and the file closed before the rename, so the final name is not given to
  // content that failed to reach the disk. The close happens even after a copy error, and the
  // earlier error is the one reported.
  base::Error err = copyChecked(exe, *fd, want);
  if (!err) err = platform::syncFile(*fd);
  base::Error closed = platform::closeFile(*fd);
  if (err) return err;
  if (closed) return closed;
  // A file that appeared at copyRel since the check above makes this fail instead of being
  // overwritten.
  if (base::Error moved = platform::renameNoReplaceAt(root, temp, root, copyRel)) return moved;

  // Opened again by its final name, so the check covers what a shortcut will start and not just
  // the handle that was written.
  auto copy = platform::openBeneath(root, copyRel, platform::kReadOnly | platform::kNonBlock);
  if (!copy) return copy.error();
  auto have = shortcutHash(*copy);
  if (!have || shortcutRegular(*copy) || have->sha256 != want.sha256 || have->size != want.size)
    return ErrCopyMismatch;
  return {};
}

// Names in order of preference. For a digest starting 0123456789ab: ROzavido.desktop,
// ROzavido-0123456789ab.desktop, then ROzavido-0123456789ab-2.desktop up to -31. That is 1 + 1 +
// 30 = 32 names, matching kShortcutNames.
std::vector<std::string> ownShortcutNames(std::string_view digest) {
  std::string short12(digest.substr(0, 12));
  std::vector<std::string> names;
  names.push_back(std::string(kOwnShortcutName) + std::string(kShortcutSuffix));
  names.push_back(fmt::format("{}-{}{}", kOwnShortcutName, short12, kShortcutSuffix));
  for (int i = 2; i < kShortcutNames; ++i)
    names.push_back(fmt::format("{}-{}-{}{}", kOwnShortcutName, short12, i, kShortcutSuffix));
  return names;
}

bool owned(const ShortcutFields& f, std::string_view installRoot) {
  return shortcutOwned(f.target, f.description, f.arguments, std::string(installRoot));
}

}  // namespace

base::Result<std::string> shortcutKnownFolder(KnownFolder folder, const platform::EnvReader& env) {
  if (folder == KnownFolder::localAppData) return platform::localAppDataDir(env);
  return platform::desktopDir(env);
}

base::Error shortcutMkdir(const platform::Fd& root, std::string_view base, std::string_view path) {
  std::string prefix;
  // Walks the growing prefixes: "Programs/DUVerivari" checks "Programs" first, then
  // "Programs/DUVerivari", so a parent is known to be a real folder before anything is made inside
  // it.
  for (const std::string& part : platform::pathElements("/" + std::string(path))) {
    prefix = prefix.empty() ? part : rel(prefix, part);
    auto st = platform::statAt(root, prefix);
    if (!st && platform::isNotFound(st.error())) {
      base::Error made = platform::mkdirAt(root, prefix, 0700);
      // Another process may create the folder between the status and the mkdir. That counts as
      // success, and the fresh status below decides whether what is there is acceptable.
      if (made && !platform::isExists(made))
        return platform::withPath(made, platform::joinPath(base, prefix));
      st = platform::statAt(root, prefix);
    }
    if (!st) return platform::withPath(st.error(), platform::joinPath(base, prefix));
    if (!st->isDir() || st->mountRoot) return ErrInstallFolderLink;
  }
  return {};
}

base::Result<FileDigest> shortcutHash(const platform::Fd& file) {
  auto st = platform::statFd(file);
  if (!st || !st->isRegular()) return ErrSourceNotRegular;
  base::Sha256 hash;
  std::string buf(kCopyBuffer, '\0');
  int64_t done = 0;
  for (;;) {
    auto n = platform::readAt(file, buf, done);
    if (!n) return n.error();
    if (*n == 0) break;
    hash.update(buf.data(), *n);
    done += int64_t(*n);
  }
  // The size was taken before reading, so a file that grew or shrank meanwhile shows up here.
  if (done != st->size) return ErrSourceSizeChanged;
  return FileDigest{base::sha256Hex(hash.finish()), done};
}

bool shortcutOwned(const std::string& target, const std::string& description,
                   const std::vector<std::string>& arguments, const std::string& installRoot) {
  if (description != kOwnShortcutDescription || !arguments.empty()) return false;
  if (!platform::isAbsolutePath(target) || platform::hasNul(target)) return false;
  if (!platform::isAbsolutePath(installRoot)) return false;
  // Both paths are cleaned before comparing, so ".." elements in the target can't make an outside
  // path look as if it lay under the root.
  std::string root = platform::cleanPath(installRoot);
  // The trailing slash stops a sibling such as "DUVerivari2" from matching the root "DUVerivari";
  // "/" already ends in one.
  std::string prefix = root == "/" ? root : root + "/";
  std::string clean = platform::cleanPath(target);
  if (!clean.starts_with(prefix)) return false;
  std::vector<std::string> parts = platform::pathElements("/" + clean.substr(prefix.size()));
  // What remains must be exactly two elements, the digest folder and the file name. 64 hex
  // characters decode to 32 bytes. The digest's value is not compared, so a shortcut to another
  // build still counts as own and can be refreshed.
  if (parts.size() != 2 || parts[0].size() != 64) return false;
  auto bytes = base::hexDecode(parts[0]);
  return bytes && bytes->size() == 32 && parts[1] == kLauncherCopyName;
}

base::Result<std::string> shortcutPublish(std::string_view folder, std::string_view installRoot,
                                          std::string_view copyPath, std::string_view digest) {
  // 1: the folder the user arranged, links included.
  auto st = platform::statFollowing(folder);
  if (!st || !st->isDir()) return ErrDesktopUnavailable;
  // Later lookups, writes and renames go through this handle, so they act on one folder even if
  // the path is pointed elsewhere meanwhile.
  auto dir = platform::openFolderFollowing(folder);
  if (!dir) return dir.error();
  const std::string copy = platform::cleanPath(copyPath);

  // 2: the first free name or own shortcut.
  std::string chosen;
  bool replacing = false;
  // A missing name is taken at once. A foreign or unreadable entry is passed over. An own shortcut
  // either already starts this copy, and its path is returned with nothing written, or is marked
  // for replacement.
  for (const std::string& name : ownShortcutNames(digest)) {
    auto present = platform::statAt(*dir, name);
    if (!present) {
      if (!platform::isNotFound(present.error())) return present.error();
      chosen = name;
      break;
    }
    auto f = shortcutRead(*dir, name);
    if (!f || !owned(*f, installRoot)) continue;
    if (platform::cleanPath(f->target) == copy &&
        platform::cleanPath(f->workingFolder) == folderOf(copy))
      return platform::joinPath(folder, name);
    chosen = name;
    replacing = true;
    break;
  }
  if (chosen.empty()) return ErrNoShortcutName;

  // 3-5: the new shortcut beside, read back.
  auto nonce = shortcutNonce();
  if (!nonce) return nonce.error();
  std::string temp = ".DUVerivari-" + *nonce + std::string(kShortcutSuffix);
  // Executable: file managers start a desktop entry on the desktop only then.
  auto fd = platform::createExclusive(*dir, temp, 0700);
  if (!fd) return fd.error();
  base::ScopeExit removeTemp([&] { (void)platform::unlinkAt(*dir, temp); });
  // The exclusive create only reserves the name and sets the mode; shortcutSaveNamed opens the
  // file again by name to fill it.
  if (base::Error err = platform::closeFile(*fd)) return err;
  if (base::Error err =
          shortcutSaveNamed(*dir, temp, copy, kOwnShortcutDescription, kOwnShortcutName))
    return err;
  // Reading back with the parser that later decides ownership proves that the escaped path comes
  // out unchanged, so the next run will recognise this shortcut.
  auto back = shortcutRead(*dir, temp);
  if (!back) return back.error();
  if (!owned(*back, installRoot) || back->target != copy) return ErrShortcutTarget;

  // 6, 7: an own shortcut is replaced only while it still is one.
  if (replacing) {
    auto again = shortcutRead(*dir, chosen);
    if (!again || !owned(*again, installRoot)) return ErrShortcutChanged;
  }
  // A name that was free is taken without replacing, so a file created there in the meantime
  // survives and the call fails.
  base::Error moved = replacing ? platform::renameAt(*dir, temp, *dir, chosen)
                                : platform::renameNoReplaceAt(*dir, temp, *dir, chosen);
  if (moved) return moved;
  return platform::joinPath(folder, chosen);
}

DesktopInstallResult installDesktopLauncherAt(const base::Context& ctx, std::string_view executable,
                                              std::string_view localAppData,
                                              std::string_view desktop,
                                              const std::vector<std::string>& configs,
                                              const DesktopLockTiming& timing) {
  DesktopInstallResult out;
  // Returns a copy of out as it stands, which is how the paths reached so far travel with the
  // error.
  auto fail = [&out](base::Error err) {
    out.err = std::move(err);
    return out;
  };
  // 1
  if (configs.size() > 1) return fail(ErrPublicConfigCount);
  auto absolute = [](std::string_view p) {
    return platform::isAbsolutePath(p) && !platform::hasNul(p);
  };
  if (!absolute(executable) || !absolute(localAppData) || (!desktop.empty() && !absolute(desktop)))
    return fail(ErrInstallPathRelative);
  const std::string appData = platform::cleanPath(localAppData);

  // 2: one handle on the local application-data folder for all below it.
  auto root = platform::makeFolderChain(appData, 0700, platform::ChainLinks::follow);
  if (!root) return fail(root.error());
  if (base::Error err = shortcutMkdir(*root, appData, kProgramsRoot)) return fail(err);

  // 3, 4: the lock file, never deleted.
  const std::string lockRel = rel(kProgramsRoot, kInstallLockName);
  // On a first run the lock file doesn't exist yet, so not-found is accepted here and the open
  // below creates it.
  if (base::Error err = shortcutNoReparse(platform::joinPath(appData, lockRel));
      err && !platform::isNotFound(err))
    return fail(err);
  auto lock = platform::openBeneath(*root, lockRel, platform::kReadWrite | platform::kCreate, 0600);
  if (!lock) return fail(lock.error());
  if (base::Error err = shortcutRegular(*lock)) return fail(err);
  if (base::Error err = lockInstall(ctx, *lock, timing)) return fail(err);
  // Declared after lock, so it runs before that handle is closed. The lock is held until return
  // and thus covers the configuration and both shortcuts too.
  base::ScopeExit unlock([&] { (void)platform::unlockFile(*lock); });

  // 5, 6
  auto exe = platform::openPath(platform::cleanPath(executable),
                                platform::kReadOnly | platform::kNonBlock);
  if (!exe) return fail(exe.error());
  // The same open handle is hashed here and copied in placeCopy, so both work on one file even if
  // the path is replaced in between.
  auto digest = shortcutHash(*exe);
  if (!digest) return fail(digest.error());
  const std::string folderRel = rel(kProgramsRoot, digest->sha256);
  if (base::Error err = shortcutMkdir(*root, appData, folderRel)) return fail(err);

  // 7, 8
  const std::string copyRel = rel(folderRel, kLauncherCopyName);
  const std::string copyPath = platform::joinPath(appData, copyRel);
  // Checked before anything is copied. The part added to appData takes 101 units (21 for
  // "/Programs/DUVerivari/", 64 for the digest, 16 for "/DU-Verivari.exe"), which leaves 158 for
  // appData. A character outside the basic plane counts as two.
  if (!base::validUTF8(copyPath) || base::toUTF16(copyPath).size() > kCopyPathMaxUnits)
    return fail(ErrCopyPathTooLong);
  if (base::Error err = shortcutNoReparse(copyPath); err && !platform::isNotFound(err))
    return fail(err);

  // 9, 10
  if (base::Error err = placeCopy(*root, folderRel, copyRel, *exe, *digest)) return fail(err);
  out.paths.copy = copyPath;

  // 11
  if (!configs.empty()) {
    // Written before the shortcuts, so a failure here publishes none.
    if (base::Error err = installPublicLauncherConfig192(*root, appData, folderRel, configs[0]))
      return fail(err);
  }

  // 12: the menu always; the desktop when the user has one.
  const std::string installRoot = platform::joinPath(appData, kProgramsRoot);
  const std::string menu = platform::joinPath(appData, kMenuFolder);
  auto menuDir = platform::makeFolderChain(menu, 0700, platform::ChainLinks::follow);
  if (!menuDir) return fail(menuDir.error());
  auto menuShortcut = shortcutPublish(menu, installRoot, copyPath, digest->sha256);
  if (!menuShortcut) return fail(menuShortcut.error());
  out.paths.menuShortcut = *menuShortcut;
  if (!desktop.empty()) {
    auto desktopShortcut = shortcutPublish(desktop, installRoot, copyPath, digest->sha256);
    if (!desktopShortcut) return fail(desktopShortcut.error());
    out.paths.desktopShortcut = *desktopShortcut;
  }
  return out;
}

platform::EnvReader desktopEnv(const DesktopSources& sources) {
  return sources.env ? sources.env : platform::processEnv();
}

base::Error installDesktopLauncher(const base::Context& ctx, const DesktopSources& sources) {
  std::string exe = sources.executable;
  if (exe.empty()) {
    auto self = platform::executablePath();
    if (!self) return self.error();
    exe = *self;
  }
  platform::EnvReader env = desktopEnv(sources);
  auto appData = shortcutKnownFolder(KnownFolder::localAppData, env);
  if (!appData) return appData.error();
  auto desktop = shortcutKnownFolder(KnownFolder::desktop, env);
  if (!desktop) return desktop.error();
  if (!desktop->empty()) {
    auto st = platform::statFollowing(*desktop);
    // Only a missing path counts as having no desktop. Other status failures keep the path, and
    // shortcutPublish then reports them.
    if (!st && platform::isPathMissing(st.error())) desktop->clear();
  }
  // Read before any folder is created, so an unreadable configuration leaves the disk untouched.
  auto config = readPublicLauncherConfig192(exe);
  if (!config) return config.error();
  return installDesktopLauncherAt(ctx, exe, *appData, *desktop, {*config}, sources.lock).err;
}

}  // namespace duskgate
