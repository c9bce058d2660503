// Secure file primitives for every control, cache, record and update file:
// a path check that refuses links, the atomic writer, a replacing move, a
// cross-process lock file and the pinning of a folder chain. Every path must
// be absolute; nothing here keeps state between calls. The functions may run
// on any thread; only lockControl210 waits (at most its deadline, and never
// past its Context).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/files.h"

namespace duskgate {

inline const base::Error ErrUpdatePathNotAbsolute = base::newError("更新路徑必須為絕對路徑");
inline const base::Error ErrUpdatePathLink = base::newError("更新路徑不允許連結或重解析點");
inline const base::Error ErrUpdateDirReparse = base::newError("更新目錄不能是重解析點");
inline const base::Error ErrLauncherUpdating = base::newError("另一個登入器正在更新，請稍後重試");

// Checks the cleaned path and each of its ancestors up to "/" without
// following anything: a link anywhere fails with ErrUpdatePathLink, missing
// components are skipped, any other status error comes back unchanged. A
// relative path fails with ErrUpdatePathNotAbsolute.
base::Error securePath210(std::string_view path);

// Writes bytes to path atomically: checks the path, creates missing folders
// (0700), writes a `.control210-<32 hex>` file (0600) beside the target
// through a confined handle on the parent, syncs it and renames it over the
// target. On failure the target is unchanged and no temporary file remains.
base::Error saveControl210(std::string_view path, std::string_view bytes);

// The same atomic write into a folder already held open (name is one path
// element), so no path is looked up again; the file gets mode `mode`.
base::Error saveControlAt210(const platform::Fd& dir, std::string_view name, std::string_view bytes,
                             uint32_t mode = 0600);

// Checks both paths (source first), then moves source over target, replacing
// it, and syncs the move. The move's system error on failure.
base::Error replaceControlFile210(std::string_view source, std::string_view target);

// Handles on every folder of a chain from a folder up to "/", held until
// released. Linux cannot forbid renaming a held folder, so stillPinned()
// tells whether each path component still names the folder that was pinned.
// Move-only; the release runs once, by operator() or else by the destructor.
class ControlPins {
 public:
  ControlPins() = default;
  ControlPins(ControlPins&& o) noexcept;
  ControlPins& operator=(ControlPins&& o) noexcept;
  ControlPins(const ControlPins&) = delete;
  ControlPins& operator=(const ControlPins&) = delete;
  ~ControlPins() { (*this)(); }

  // Closes every handle, the innermost first. Later calls do nothing.
  void operator()();
  bool held() const { return !components_.empty(); }

  // The cleaned folder the chain starts at.
  const std::string& folder() const { return folder_; }
  // A root-confined handle on that folder (invalid once released).
  const platform::Fd& folderHandle() const;
  // True while held and every component's path still names, without
  // following links, the folder pinned for it.
  bool stillPinned() const;

 private:
  friend base::Result<ControlPins> pinControlDirectories210(std::string_view folder);
  struct Pin {
    std::string path;  // cleaned absolute path of the component
    // Path-only, opened beneath the previous component without following a
    // link; it serves for status and as the root of confined calls.
    platform::Fd handle;
  };
  std::string folder_;
  std::vector<Pin> components_;  // "/" first, the folder last
};

// Pins the cleaned folder and each ancestor, walking down from "/" through
// the handles already held: each must exist and be a folder. The folder
// itself being a link fails with ErrUpdateDirReparse, an ancestor being one
// with ErrUpdatePathLink; relative paths fail as in securePath210 and open
// errors come back unchanged. On any failure nothing stays open.
base::Result<ControlPins> pinControlDirectories210(std::string_view folder);

struct ControlLockOptions {
  // How long a held lock is waited for, and how often it is retried.
  std::chrono::milliseconds deadline{15000};
  std::chrono::milliseconds poll{100};
};

// A held control lock. Move-only; the unlock (unlock byte 0, close the file,
// release the pins) runs once, by operator() or else by the destructor.
class ControlUnlock {
 public:
  ControlUnlock() = default;
  ControlUnlock(ControlUnlock&&) noexcept = default;
  ControlUnlock& operator=(ControlUnlock&& o) noexcept;
  ControlUnlock(const ControlUnlock&) = delete;
  ControlUnlock& operator=(const ControlUnlock&) = delete;
  ~ControlUnlock() { (*this)(); }

  void operator()();
  bool held() const { return file_.valid(); }
  // The pins of the lock file's folder while the lock is held.
  const ControlPins& pins() const { return pins_; }

 private:
  friend base::Result<ControlUnlock> lockControl210(const base::Context& ctx,
                                                    std::string_view lockPath,
                                                    const ControlLockOptions& options);
  platform::Fd file_;
  ControlPins pins_;
};

// Takes the exclusive lock on byte 0 of lockPath (created 0600 when missing,
// never deleted), pinning its folder chain while held. Retries a held lock
// every options.poll until options.deadline, then fails with
// ErrLauncherUpdating, as it does for any other locking error; ctx ending
// during that wait fails it with ctx.cause(). Blocks the caller. The lock
// also excludes other handles in this process.
base::Result<ControlUnlock> lockControl210(const base::Context& ctx, std::string_view lockPath,
                                           const ControlLockOptions& options = {});

}  // namespace duskgate
