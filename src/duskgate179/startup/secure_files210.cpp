/*
 * Writes, moves, pins and locks files through folder handles, so that a link planted in a path is
 * refused instead of followed. Public functions first check the path text with securePath210 or an
 * absolute-path test, then open folders and work on single names inside them. Both save functions
 * meet in writeThroughFolder, which holds the temporary-file and rename sequence. lockControl210
 * builds on pinControlDirectories210 and hands the lock file and the pins to one ControlUnlock,
 * which must stay alive as long as the lock is needed.
 */
#include "duskgate179/startup/secure_files210.h"

#include <utility>

#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "platform/errors.h"
#include "platform/folder_chain.h"
#include "platform/path.h"

namespace duskgate {
namespace {

// Expects a cleaned absolute path, so a slash is always found: "/a/b" gives "/a", while "/a" and
// "/" both give "/". The slash at 0 is a case of its own because substr(0, 0) would give an empty
// string.
std::string parentOf(const std::string& clean) {
  size_t slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string baseOf(const std::string& clean) { return clean.substr(clean.rfind('/') + 1); }

// A lexically clean absolute path naming something below "/".
base::Result<std::string> cleanTarget(std::string_view path, const char* op) {
  std::string clean = platform::cleanPath(path);
  // The root has no last element to write, move or lock, and baseOf would return an empty name for
  // it.
  if (clean == "/") return platform::folderPathError(op, clean);
  return clean;
}

// Sixteen random bytes become 32 hex digits, so concurrent writers in one folder do not pick the
// same name in practice.
base::Result<std::string> temporaryName() {
  auto bytes = base::randomBytes(16);
  if (!bytes) return bytes.error();
  return ".control210-" + base::hexEncode(*bytes);
}

// Steps 4 to 6 of the atomic write, inside the target's folder.
base::Error writeThroughFolder(const platform::Fd& dir, const std::string& target,
                               std::string_view bytes, uint32_t mode = 0600) {
  auto tmp = temporaryName();
  if (!tmp) return tmp.error();
  // Exclusive creation fails if the name already exists. That return comes before cleanup is in
  // play, so a file this call did not create is never removed.
  auto file = platform::createExclusive(dir, *tmp, 0600);
  if (!file) return file.error();
  bool renamed = false;
  auto cleanup = [&] {
    if (!renamed) (void)platform::unlinkAt(dir, *tmp);
  };
  // The umask never decides an executable's bits.
  base::Error err = mode == 0600 ? base::Error() : platform::setMode(*file, mode);
  if (!err) err = platform::writeAll(*file, bytes);
  // The data is synced before the rename; otherwise a crash could leave the target name on a file
  // whose contents never reached the disk.
  if (!err) err = platform::syncFile(*file);
  // Closing happens even after a failed write or sync, and its own error counts only when nothing
  // failed earlier, so the first cause is the one reported.
  base::Error closeErr = platform::closeFile(*file);
  if (!err) err = closeErr;
  if (!err) {
    // Both names are in the same folder, so the rename stays on one file system and readers see
    // either the old file or the complete new one.
    err = platform::renameAt(dir, *tmp, dir, target);
    renamed = !err;
  }
  cleanup();
  return err;
}

}  // namespace

// Climbs from the full path to the root, testing each level: "/a/b" checks "/a/b", "/a" and then
// "/". The answer describes the moment of the check only, which is why callers go on to open
// folders in ways that refuse links themselves.
base::Error securePath210(std::string_view path) {
  if (!platform::isAbsolutePath(path)) return ErrUpdatePathNotAbsolute;
  std::string cur = platform::cleanPath(path);
  for (;;) {
    auto st = platform::linkStatus(cur);
    if (st && st->type == platform::FileType::symlink) return ErrUpdatePathLink;
    // A file standing where a folder should be is a missing path too: that
    // component is checked on the way up.
    if (!st && !platform::isPathMissing(st.error())) return st.error();
    // Tested after the status read, so the root is examined too and the climb ends there;
    // parentOf("/") is "/" again and would loop forever.
    if (cur == "/") return {};
    cur = parentOf(cur);
  }
}

base::Error saveControl210(std::string_view path, std::string_view bytes) {
  if (base::Error err = securePath210(path)) return err;
  auto target = cleanTarget(path, "write");
  if (!target) return target.error();
  // Refuses links again while walking, because a folder could be swapped for a link after
  // securePath210 returned.
  auto dir = platform::makeFolderChain(parentOf(*target), 0700, platform::ChainLinks::refuse);
  if (!dir) return dir.error();
  return platform::withPath(writeThroughFolder(*dir, baseOf(*target), bytes), *target);
}

base::Error saveControlAt210(const platform::Fd& dir, std::string_view name, std::string_view bytes,
                             uint32_t mode) {
  // The name must stay inside dir: a slash or ".." could reach another folder, and an empty name
  // or "." names no file.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
    return platform::invalidPathError("write", std::string(name));
  return platform::withPath(writeThroughFolder(dir, std::string(name), bytes, mode),
                            std::string(name));
}

base::Error replaceControlFile210(std::string_view source, std::string_view target) {
  if (base::Error err = securePath210(source)) return err;
  if (base::Error err = securePath210(target)) return err;
  auto from = cleanTarget(source, "rename");
  if (!from) return from.error();
  auto to = cleanTarget(target, "rename");
  if (!to) return to.error();
  // Opened without following links, so the folders moved between are the
  // ones just checked.
  auto root = platform::openPath("/", platform::kPathOnly | platform::kDirectory);
  if (!root) return root.error();
  // openBeneath takes a path relative to its root handle, so the leading slash is dropped: for
  // "/data/u/f" the parent "/data/u" is opened as "data/u". A parent of "/" would leave an empty
  // string there, hence the direct open.
  auto openFolder = [&](const std::string& p) -> base::Result<platform::Fd> {
    std::string parent = parentOf(p);
    if (parent == "/") return platform::openPath("/", platform::kPathOnly | platform::kDirectory);
    auto fd =
        platform::openBeneath(*root, parent.substr(1), platform::kPathOnly | platform::kDirectory);
    if (!fd) return platform::withPath(fd.error(), parent);
    return fd;
  };
  auto fromDir = openFolder(*from);
  if (!fromDir) return fromDir.error();
  auto toDir = openFolder(*to);
  if (!toDir) return toDir.error();
  base::Error err = platform::renameAt(*fromDir, baseOf(*from), *toDir, baseOf(*to));
  // The error carries both paths, since the rename itself saw only handles and last elements.
  return platform::withPath(err, *from + " " + *to);
}

// ---- pins ----------------------------------------------------------------

ControlPins::ControlPins(ControlPins&& o) noexcept
    : folder_(std::move(o.folder_)), components_(std::exchange(o.components_, {})) {}

// Releases the chain held here before taking over the other one. The self-assignment test matters
// because that release would otherwise close the very handles being moved. std::exchange leaves
// the source with no components, so its held() turns false and its destructor has nothing to
// close.
ControlPins& ControlPins::operator=(ControlPins&& o) noexcept {
  if (this != &o) {
    (*this)();
    folder_ = std::move(o.folder_);
    components_ = std::exchange(o.components_, {});
  }
  return *this;
}

void ControlPins::operator()() {
  while (!components_.empty()) components_.pop_back();
}

const platform::Fd& ControlPins::folderHandle() const {
  // An invalid handle with static lifetime, so a reference can be returned even when nothing is
  // held. A reference to a real component lasts only until the pins are released or assigned over.
  static const platform::Fd none;
  return components_.empty() ? none : components_.back().handle;
}

bool ControlPins::stillPinned() const {
  if (components_.empty()) return false;
  // Starts at 1 because "/" has no parent handle to look it up in. For "/a/b" it looks up "a" in
  // the held "/" and "b" in the held "/a", and compares each with the handle pinned for it. A
  // status that cannot be read counts as not pinned.
  for (size_t i = 1; i < components_.size(); i++) {
    const Pin& p = components_[i];
    auto named = platform::statAt(components_[i - 1].handle, baseOf(p.path));
    auto held = platform::statFd(p.handle);
    if (!named || !held || !named->sameFile(*held)) return false;
  }
  return true;
}

base::Result<ControlPins> pinControlDirectories210(std::string_view folder) {
  if (!platform::isAbsolutePath(folder)) return ErrUpdatePathNotAbsolute;
  ControlPins pins;  // closes whatever it holds on a failure return
  pins.folder_ = platform::cleanPath(folder);
  auto root = platform::openPath("/", platform::kPathOnly | platform::kDirectory);
  if (!root) return root.error();
  pins.components_.push_back({"/", std::move(*root)});
  std::string sofar;
  const auto elems = platform::pathElements(pins.folder_);
  // Goes down one element at a time, each looked up in the handle opened just before, so renaming
  // an outer folder midway cannot redirect the walk. For the folder "/" there are no elements and
  // only the root is pinned.
  for (size_t i = 0; i < elems.size(); i++) {
    sofar += "/" + elems[i];
    // Fetched anew on each pass, since the push_back below may reallocate the vector and leave an
    // older reference dangling.
    const platform::Fd& parent = pins.components_.back().handle;
    auto st = platform::statAt(parent, elems[i]);
    if (!st) return platform::withPath(st.error(), sofar);
    if (st->type == platform::FileType::symlink)
      return i + 1 == elems.size() ? ErrUpdateDirReparse : ErrUpdatePathLink;
    // A link swapped in after the status read is refused by this open.
    auto fd = platform::openBeneath(parent, elems[i], platform::kPathOnly | platform::kDirectory);
    if (!fd) return platform::withPath(fd.error(), sofar);
    pins.components_.push_back({sofar, std::move(*fd)});
  }
  return pins;
}

// ---- lock ----------------------------------------------------------------

ControlUnlock& ControlUnlock::operator=(ControlUnlock&& o) noexcept {
  // Without this test, assigning a lock to itself would release it.
  if (this != &o) {
    (*this)();
    file_ = std::move(o.file_);
    pins_ = std::move(o.pins_);
  }
  return *this;
}

void ControlUnlock::operator()() {
  // The file is unlocked and closed before the pins go, so the folder chain stays held for as long
  // as the lock is. A second call finds no file and an empty chain, and does nothing.
  if (file_) {
    (void)platform::unlockFile(file_);
    file_.reset();
  }
  pins_();
}

base::Result<ControlUnlock> lockControl210(const base::Context& ctx, std::string_view lockPath,
                                           const ControlLockOptions& options) {
  if (base::Error err = securePath210(lockPath)) return err;
  auto target = cleanTarget(lockPath, "lock");
  if (!target) return target.error();
  // Pinning creates no folders, so the lock file's folder has to exist already; only the file
  // itself is created below.
  auto pins = pinControlDirectories210(parentOf(*target));
  if (!pins) return pins.error();
  auto file = platform::openBeneath(pins->folderHandle(), baseOf(*target),
                                    platform::kReadWrite | platform::kCreate, 0600);
  if (!file) return platform::withPath(file.error(), *target);

  // A steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  for (;;) {
    // The attempt comes before the deadline test, so a deadline of zero still tries once. With the
    // defaults, a lock held elsewhere is tried roughly 150 times (15000 ms / 100 ms). Errors other
    // than "would block" end the loop at once.
    base::Error err = platform::lockFile(*file);
    if (!err) break;
    if (!platform::isWouldBlock(err) || std::chrono::steady_clock::now() >= deadline)
      return ErrLauncherUpdating;  // the file and the pins close on return
    if (base::Error err = base::sleepFor(ctx, options.poll)) return err;
  }
  // Filled only once the lock is taken, so its destructor never unlocks a file that was not locked
  // here.
  ControlUnlock unlock;
  unlock.file_ = std::move(*file);
  unlock.pins_ = std::move(*pins);
  return unlock;
}

}  // namespace duskgate
