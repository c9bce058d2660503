// The install root store: the one way the engine touches an install root.
// An opened root with a confined handle; no operation follows a link, passes
// a mount point inside the root, writes through a hard-linked file or leaves
// the root, even while other programs change the tree. Also the file stamp
// that detects changes, the cross-process install lock, temporary-name
// nonces and the layout of the root.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/files.h"

namespace clientdist {

// Every refusal on safety grounds wraps this ("unsafe client install path:
// <detail>"); plain platform errors (not found, access denied) never do.
inline const base::Error ErrUnsafeClientInstallPath = base::newError("unsafe client install path");

// ---- layout of an install root (names relative to the root) ----------------

inline constexpr std::string_view kInstallLockFile = ".install.lock";    // never removed
inline constexpr std::string_view kVersionsDir = "versions";             // versions/<identity>/
inline constexpr std::string_view kChunksDir = ".chunks";                // .chunks/<digest>
inline constexpr std::string_view kReadyDir = ".ready";                  // receipts, journal, seals
inline constexpr std::string_view kStagingDir = ".staging";              // <identity>-<nonce>/
inline constexpr std::string_view kQuarantineDir = ".quarantine";        // <identity>-<nonce>/
inline constexpr std::string_view kPartPrefix = ".part-";                // + nonce: temporary file
inline constexpr std::string_view kResumePrefix = ".resume-";            // + digest: partial chunk
inline constexpr std::string_view kReceiptSuffix = ".json";              // .ready/<identity>.json
inline constexpr std::string_view kSealSuffix = ".seal";                 // .ready/<identity>.seal
inline constexpr std::string_view kOwnerSuffix = ".owner";               // .staging/<stage>.owner
inline constexpr std::string_view kLineageFile = ".release-lineage";     // in .ready
inline constexpr std::string_view kDeltaPendingFile = ".delta-pending";  // in .ready
inline constexpr std::string_view kDeltaPreviousFile = ".delta-previous";  // in .ready
// The one extra file a version folder may hold.
inline constexpr std::string_view kToleratedDebugLog = "Veyrmark/Binaries/Win64/debug.log";

inline constexpr std::chrono::milliseconds kInstallLockPoll{50};
// Files assembled or verified at once, each with its own copy buffer.
inline constexpr size_t kFileWorkers = 4;

// "unsafe client install path: <detail>", wrapping ErrUnsafeClientInstallPath.
base::Error unsafeInstallPath(std::string_view detail);

// dir + "/" + name, for root-relative paths.
std::string inDir(std::string_view dir, std::string_view name);

// The change detector of one open file; equal stamps mean an unchanged file.
struct fileStamp {
  int64_t Size = 0;
  int64_t ModifiedNS = 0;  // last write, ns since the Unix epoch
  uint32_t Mode = 0;       // permission bits of a regular file (type bits for anything else)
  std::string ID;          // "<volume:08x>:<index:016x>", 25 characters
  uint64_t Links = 0;      // always 1 in a valid stamp

  static constexpr auto jsonFields() {
    return std::tuple{base::json::field("size", &fileStamp::Size),
                      base::json::field("modified_ns", &fileStamp::ModifiedNS),
                      base::json::field("mode", &fileStamp::Mode),
                      base::json::field("id", &fileStamp::ID),
                      base::json::field("links", &fileStamp::Links)};
  }
  bool operator==(const fileStamp&) const = default;
};

// Where local chunk reuse found a chunk's bytes; filled by local reuse only.
struct localChunk214 {
  std::string path{};    // relative to the root: versions/<identity>/<release path>
  int64_t offset = 0;    // of the chunk in that file
  fileStamp stamp{};     // the file must still have it when the chunk is read
  bool receipt = false;  // registered on a receipt's word, without hashing
};

// How chunks of the current install are transferred; zero values until the
// download step sets its rules.
struct DownloadOptions {
  bool Resume = false;
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds SlowWindow{0};
  int64_t MinBytesPerSecond = 0;
};

// An open regular file inside the root and the stamp taken when it was opened.
struct OpenedFile {
  platform::Fd File;
  fileStamp Stamp;
};

// Held install lock: calling it (or destroying it) unlocks byte 0 and closes
// the lock file. Calling it again does nothing. Move-only.
class InstallLockRelease {
 public:
  InstallLockRelease() = default;
  explicit InstallLockRelease(platform::Fd f) : f_(std::move(f)) {}
  InstallLockRelease(InstallLockRelease&&) noexcept = default;
  InstallLockRelease& operator=(InstallLockRelease&& o) noexcept;
  ~InstallLockRelease() { (*this)(); }
  void operator()();

 private:
  platform::Fd f_;
};

// The opened install root. Relative paths are "/"-separated and must pass
// ValidPath. check, mkdirAll, openRegular and absolute keep no state and may
// run in parallel; local214 and receiptReuse are written only before the
// download workers start. Move-only; closing it releases the root handle.
struct installStore {
  std::string abs;                                // absolute, cleaned
  platform::Fd r;                                 // root-confined handle on abs (path-only)
  std::map<std::string, localChunk214> local214;  // chunk digest -> source
  bool receiptReuse = false;                      // local reuse trusted a receipt without hashing
  DownloadOptions download;
  std::chrono::nanoseconds lockPoll = kInstallLockPoll;  // tests shorten it
  size_t fileWorkers = kFileWorkers;                     // 1: one file after another

  // Each prefix of rel, status without following: a missing one passes when
  // missingOK (else its not-found error); a link or mount point fails with
  // "...: reparse point <abs>", a non-folder before the last component with
  // "...: non-directory component". An invalid rel fails with "...: invalid
  // relative path".
  base::Error check(std::string_view rel, bool missingOK) const;

  // Creates rel and its missing parents with mode 0700. "...: invalid
  // directory", check's refusals, "...: directory changed" when a component
  // is not a folder once made.
  base::Error mkdirAll(std::string_view rel) const;

  // Opens a regular file: flags are platform::kReadOnly, kWriteOnly | kCreate
  // | kExclusive or kReadWrite | kCreate; perm applies to a new file. Never
  // blocks on a FIFO or device. Fails with check's refusals, "...: not a
  // regular file", "...: reparse or hard-linked file", or "...: file changed
  // while opening" when the path no longer names the opened file.
  base::Result<OpenedFile> openRegular(std::string_view rel, unsigned flags, uint32_t perm) const;

  // abs joined with rel.
  std::string absolute(std::string_view rel) const;

  // Takes the cross-process install lock (.install.lock, created 0600 on
  // first use). Blocks, polling every lockPoll, while another open file
  // description holds it; returns ctx.err() once ctx ends, "install process
  // lock: <error>" for a lock failure other than contention, or openRegular's
  // errors.
  base::Result<InstallLockRelease> lock(const base::Context& ctx) const;
};

// Creates the engine's folders of the root layout (.chunks, .ready, .staging,
// .quarantine, versions) where they are missing.
base::Error makeEngineFolders(const installStore& store);

// Opens the root: root made absolute and cleaned ("invalid install root" when
// that fails), then every component from "/" down opened relative to the one
// before without following links. Missing components are created with mode
// 0700 when create is set, else their not-found error is returned as it is.
// A component that is no folder or is a link fails with "...: root ancestor
// <abs>"; a swap between the checks and the opens with "...: root changed
// while opening". Folders made stay when a later step fails.
base::Result<installStore> openInstallStore(std::string_view root, bool create);

// The stamp of open file f whose status is st: size, time and mode from st,
// identity and links from the handle. A link, a mount point or a link count
// other than 1 fails with "...: reparse or hard-linked file"; failures to read
// the handle come back as they are.
base::Result<fileStamp> stampInstallFile(const platform::Fd& f, const platform::FileStatus& st);

// Fails with "...: reparse point <abs>" when st (taken without following)
// shows a link, or, inside the root, a mount root. Ancestors of the root and
// the root itself may be mount points (insideRoot false).
base::Error rejectInstallReparse(std::string_view abs, const platform::FileStatus& st,
                                 bool insideRoot = true);

// 16 random bytes as 32 lower-case hex characters; the random source's error
// when it fails.
base::Result<std::string> installNonce();

// The exclusive lock of byte 0 of f, retried every poll while another open
// file description holds it; ctx.err() once ctx ends, "install process lock:
// <error>" for any other failure. Blocks.
base::Error lockInstallFile(const base::Context& ctx, const platform::Fd& f,
                            std::chrono::nanoseconds poll = kInstallLockPoll);
// Releases it; its failure is of no use to the caller and is ignored.
void unlockInstallFile(const platform::Fd& f);

namespace detail {
// Test hook, null in production: runs in openRegular after the stamp is taken
// and before the path is checked again.
inline void (*openRegularTestHook)(std::string_view rel) = nullptr;
}  // namespace detail

}  // namespace clientdist
