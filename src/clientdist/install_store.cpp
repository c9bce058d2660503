/*
 * Opens an install root and performs path checks, folder creation, file opens and locking relative
 * to the handle it holds. openInstallStore walks down from "/" one component at a time and keeps
 * the last handle in the store. The store's methods then check a relative path prefix by prefix
 * before acting on it and look at the path again afterwards, so a swap made in between surfaces as
 * an unsafe-path error. A file opened this way comes with a stamp of its identity, size and time.
 * The install lock is such an open file, held locked until its release object is called or
 * destroyed.
 */
#include "clientdist/install_store.h"

#include <fmt/format.h>

#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "clientdist/manifest.h"
#include "platform/path.h"

namespace clientdist {
namespace {

using platform::Fd;
using platform::FileStatus;

// check, handing back the status of the last component (none when a prefix is
// missing and that is acceptable), so callers need not query it again.
base::Result<std::optional<FileStatus>> checkPath(const installStore& s, std::string_view rel,
                                                  bool missingOK) {
  if (!ValidPath(rel)) return unsafeInstallPath("invalid relative path");
  // For "versions/abc" the first pass checks "versions" and the second the whole path. Going from
  // the top down means a link in a parent is refused before anything beneath it is looked at.
  for (size_t from = 0;;) {
    size_t slash = rel.find('/', from);
    const bool last = slash == std::string_view::npos;
    std::string_view prefix = rel.substr(0, last ? rel.size() : slash);
    auto st = platform::statAt(s.r, prefix);
    if (!st) {
      // Nothing can exist below a missing prefix, so the walk stops here with an empty status.
      // With missingOK false a success therefore holds a status, which mkdirAll and openRegular
      // dereference without testing.
      if (missingOK && platform::isNotFound(st.error())) return std::optional<FileStatus>();
      return st.error();
    }
    if (base::Error err = rejectInstallReparse(s.absolute(prefix), *st)) return err;
    if (last) return std::optional<FileStatus>(*st);
    if (!st->isDir()) return unsafeInstallPath("non-directory component");
    from = slash + 1;
  }
}

// One step of the walk from "/": name inside the open folder dir, made when
// missing and allowed, checked, then opened relative to dir.
base::Result<Fd> openRootComponent(const Fd& dir, const std::string& name,
                                   const std::string& absName, bool create) {
  auto st = platform::statAt(dir, name);
  if (!st && create && platform::isNotFound(st.error())) {
    base::Error err = platform::mkdirAt(dir, name, 0700);
    // Another process may create the folder between the status and the mkdir. That is accepted,
    // because the status taken next judges whatever now bears the name.
    if (err && !platform::isExists(err)) return platform::withPath(err, absName);
    st = platform::statAt(dir, name);
  }
  if (!st) return platform::withPath(st.error(), absName);
  if (!st->isDir() || rejectInstallReparse(absName, *st, false))
    return unsafeInstallPath("root ancestor " + absName);
  auto next = platform::openBeneath(dir, name, platform::kPathOnly | platform::kDirectory);
  if (!next) return platform::withPath(next.error(), absName);
  auto opened = platform::statFd(*next);
  if (!opened) return opened.error();
  // The name was checked before it was opened, so the handle must be the same object as the one
  // checked; a folder swapped in between the two calls is refused.
  if (!opened->sameFile(*st)) return unsafeInstallPath("root changed while opening");
  return next;
}

}  // namespace

base::Error installStore::check(std::string_view rel, bool missingOK) const {
  return checkPath(*this, rel, missingOK).error();
}

base::Error installStore::mkdirAll(std::string_view rel) const {
  if (!ValidPath(rel)) return unsafeInstallPath("invalid directory");
  // For "a/b" the prefixes are "a" and "a/b"; from then becomes 4, past the length of 3, and the
  // loop ends.
  for (size_t from = 0; from <= rel.size();) {
    size_t slash = std::min(rel.find('/', from), rel.size());
    std::string_view prefix = rel.substr(0, slash);
    from = slash + 1;
    // The check comes before the mkdir so that a link in the prefix is refused before a folder
    // could be made through it.
    if (base::Error err = check(prefix, true)) return err;
    base::Error err = platform::mkdirAt(r, prefix, 0700);
    if (err && !platform::isExists(err)) return err;
    // An existing entry also lets mkdirAt pass, and it may be a file, a link or something just
    // swapped in, so the prefix is checked again, this time without accepting a missing one.
    auto st = checkPath(*this, prefix, false);
    if (!st) return st.error();
    if (!(*st)->isDir()) return unsafeInstallPath("directory changed");
  }
  return {};
}

base::Result<OpenedFile> installStore::openRegular(std::string_view rel, unsigned flags,
                                                   uint32_t perm) const {
  flags &= platform::kWriteOnly | platform::kReadWrite | platform::kCreate | platform::kExclusive |
           platform::kTruncate | platform::kAppend;
  // A missing file is acceptable only when the open may create it.
  if (base::Error err = check(rel, (flags & platform::kCreate) != 0)) return err;
  // Non-blocking until it is known to be a regular file, so a FIFO planted
  // under the name cannot hang the open.
  auto f = platform::openBeneath(r, rel, flags | platform::kNonBlock, perm);
  if (!f) return f.error();
  auto st = platform::statFd(*f);
  if (!st || !st->isRegular()) return unsafeInstallPath("not a regular file");
  if (base::Error err = platform::setNonBlocking(*f, false)) return err;
  auto stamp = stampInstallFile(*f, *st);
  if (!stamp) return stamp.error();
  if (detail::openRegularTestHook) detail::openRegularTestHook(rel);
  // The handle stays on the file it opened even if the path is renamed or replaced, so the path is
  // walked once more and must still lead to that same file.
  auto now = checkPath(*this, rel, false);
  if (!now) return now.error();
  if (!(*now)->sameFile(*st)) return unsafeInstallPath("file changed while opening");
  return OpenedFile{std::move(*f), std::move(*stamp)};
}

std::string installStore::absolute(std::string_view rel) const {
  return platform::joinPath(abs, rel);
}

base::Result<InstallLockRelease> installStore::lock(const base::Context& ctx) const {
  auto f = openRegular(kInstallLockFile, platform::kReadWrite | platform::kCreate, 0600);
  if (!f) return f.error();
  if (base::Error err = lockInstallFile(ctx, f->File, lockPoll)) return err;
  return InstallLockRelease(std::move(f->File));
}

InstallLockRelease& InstallLockRelease::operator=(InstallLockRelease&& o) noexcept {
  // Without this test, assigning the object to itself would give up the lock it holds.
  if (this != &o) {
    (*this)();
    f_ = std::move(o.f_);
  }
  return *this;
}

void InstallLockRelease::operator()() {
  if (!f_) return;
  // Unlocking needs the descriptor still open, so it precedes the reset. The emptied f_ turns a
  // later call, including the destructor's, into a no-op.
  unlockInstallFile(f_);
  f_.reset();
}

base::Result<installStore> openInstallStore(std::string_view root, bool create) {
  auto abs = platform::absolutePath(root);
  if (!abs) return base::newError("invalid install root");
  auto top = platform::openPath("/", platform::kPathOnly | platform::kDirectory);
  if (!top) return top.error();
  Fd dir = std::move(*top);
  // Trails dir by one level: for "/srv/game" it ends on "/srv" with lastName "game", which lets
  // the final check look the name up again. It stays empty when the root is "/" itself, and dir's
  // own status is used instead.
  Fd parent;
  std::string cur = "/";
  std::string lastName;
  for (const std::string& name : platform::pathElements(*abs)) {
    cur = platform::joinPath(cur, name);
    auto next = openRootComponent(dir, name, cur, create);
    if (!next) return next.error();
    parent = std::move(dir);
    dir = std::move(*next);
    lastName = name;
  }
  // The path must still name the folder the handle holds.
  auto again = parent ? platform::statAt(parent, lastName) : platform::statFd(dir);
  if (!again) return platform::withPath(again.error(), *abs);
  auto self = platform::statFd(dir);
  if (!self) return self.error();
  if (!again->sameFile(*self)) return unsafeInstallPath("root changed while opening");
  installStore s;
  s.abs = std::move(*abs);
  s.r = std::move(dir);
  return s;
}

base::Result<fileStamp> stampInstallFile(const platform::Fd& f, const platform::FileStatus& st) {
  auto handle = platform::statFd(f);
  if (!handle) return handle.error();
  auto id = platform::fileIdentity(f);
  if (!id) return id.error();
  if (handle->type == platform::FileType::symlink || handle->mountRoot || handle->nlink != 1)
    return unsafeInstallPath("reparse or hard-linked file");
  fileStamp s;
  s.Size = st.size;
  s.ModifiedNS = st.mtimeNS;
  s.Mode = st.isRegular() ? (st.mode & 07777) : st.mode;
  s.ID = fmt::format("{:08x}:{:016x}", id->volume, id->index);
  s.Links = handle->nlink;
  return s;
}

base::Error rejectInstallReparse(std::string_view abs, const platform::FileStatus& st,
                                 bool insideRoot) {
  if (st.type == platform::FileType::symlink || (insideRoot && st.mountRoot))
    return unsafeInstallPath(fmt::format("reparse point {}", abs));
  return {};
}

base::Result<std::string> installNonce() {
  auto bytes = base::randomBytes(16);
  if (!bytes) return bytes.error();
  return base::hexEncode(*bytes);
}

base::Error lockInstallFile(const base::Context& ctx, const platform::Fd& f,
                            std::chrono::nanoseconds poll) {
  for (;;) {
    // Tested before each try, so a context that has already ended never takes the lock.
    if (base::Error err = ctx.err()) return err;
    base::Error err = platform::lockFile(f);
    if (!err) return {};
    if (!platform::isWouldBlock(err)) return base::wrap(err, "install process lock");
    if (base::sleepFor(ctx, poll)) return ctx.err();
  }
}

void unlockInstallFile(const platform::Fd& f) { (void)platform::unlockFile(f); }

// Keeping the sentinel as the cause lets callers match it with base::is whatever the detail says;
// an install attempt relies on that to stop instead of starting a repair.
base::Error unsafeInstallPath(std::string_view detail) {
  return base::withCause(fmt::format("{}: {}", ErrUnsafeClientInstallPath.message(), detail),
                         ErrUnsafeClientInstallPath);
}

std::string inDir(std::string_view dir, std::string_view name) {
  return fmt::format("{}/{}", dir, name);
}

base::Error makeEngineFolders(const installStore& store) {
  for (std::string_view dir : {kChunksDir, kReadyDir, kStagingDir, kQuarantineDir, kVersionsDir})
    if (base::Error err = store.mkdirAll(dir)) return err;
  return {};
}

}  // namespace clientdist
