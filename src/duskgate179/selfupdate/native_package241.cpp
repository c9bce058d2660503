/*
 * Brings a newer launcher onto the disk in one of two ways, as a background job. With a built-in
 * control key the job prepares the replacement of the launcher itself and ends in a handoff;
 * without one it places a verified copy beside the current executable. A start checks its refusals
 * and claims the job record under mu, and the job then works without mu except for short updates
 * of that record. At the end it stores the outcome, closes done and cancels its context, in that
 * order, while the frame method reports the record to the interface.
 */
#include "duskgate179/selfupdate/native_package241.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/scope.h"
#include "base/text.h"
#include "duskgate179/control/korrin_pair.h"
#include "duskgate179/control/three_routes251.h"
#include "duskgate179/launcher.h"
#include "duskgate179/selfupdate/native_update242.h"
#include "duskgate179/selfupdate/vhm_policy241.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "duskgate179/startup/secure_files210.h"
#include "platform/errors.h"
#include "platform/folder_chain.h"
#include "platform/folder_open.h"
#include "platform/hard_link.h"
#include "platform/path.h"

namespace duskgate {
namespace {

using DoneQueue = base::BoundedQueue<std::monostate>;

bool managedBuild() { return switchOn(buildSettings().vhmManaged); }
bool partnerEdition() { return switchOn(buildSettings().korrinEdition); }
bool pinnedKey() { return !buildSettings().builtinControlKey.empty(); }

bool endsInExe(std::string_view name) {
  return name.size() >= 4 && base::equalFoldASCII(name.substr(name.size() - 4), ".exe");
}

// The partner edition's placeholder for a required update whose partner
// package has not been proven yet.
bool partnerPending(const launchercontrol210::Update* u) {
  return partnerEdition() && u != nullptr && u->Required && u->URL.empty();
}

// The sequence must be strictly higher than the running launcher's: at 7, an update numbered 7 is
// refused and 8 is accepted. If the current sequence cannot be determined, no update is valid.
bool validUpdate(const launchercontrol210::Update& u) {
  auto current = currentLauncherSequence210();
  return vhmCDNURL241(u.URL, true) && isLauncherDigest241(u.SHA256) && current &&
         u.Sequence > *current && u.Size >= 1 && u.Size <= kLauncherPackageMaxBytes;
}

std::string lastElement(const std::string& cleanAbsolute) {
  return cleanAbsolute.substr(cleanAbsolute.rfind('/') + 1);
}

// The root needs its own case: "/a.exe" gives "/" where the plain cut would give an empty string,
// while "/opt/a.exe" gives "/opt".
std::string folderOf(const std::string& cleanAbsolute) {
  size_t slash = cleanAbsolute.rfind('/');
  return slash == 0 ? "/" : cleanAbsolute.substr(0, slash);
}

// The shell path a job may write beside.
bool usableShell(const std::string& shell) {
  if (!platform::isAbsolutePath(shell) || platform::hasNul(shell)) return false;
  std::string clean = platform::cleanPath(shell);
  // securePath210 returns an error for a path it refuses, so the negation means it had no
  // objection.
  return clean != "/" && endsInExe(lastElement(clean)) && !securePath210(clean);
}

}  // namespace

std::string nativePackageProgressText241(int64_t done, int64_t total) {
  // Whole percent, rounded down: 199 of 200 bytes shows 99. The lower bound of 1 on total avoids a
  // division by zero.
  return fmt::format("正在校驗登入器下載 · {}%", done * 100 / std::max<int64_t>(total, 1));
}

std::string nativeReplaceFailureMessage242(const base::Error& err) {
  if (base::is(err, errKorrinMismatch)) return std::string(kPackagePartnerFailed);
  if (base::is(err, errPackageTransferIncomplete)) return std::string(kPackageIncomplete);
  return std::string(kPackageReplaceFailed);
}

// Sequence 12 with a digest starting ab12cd34 gives DU-Verivari12-ab12cd34.exe. The digest part
// keeps packages that share a sequence but differ there from claiming the same file name.
std::string siblingLauncherName241(const launchercontrol210::Update& update) {
  return fmt::format("DU-Verivari{}-{}.exe", update.Sequence, update.SHA256.substr(0, 8));
}

base::Error verifyNativeLauncherPackage241(std::string_view path,
                                           const launchercontrol210::Update& update) {
  // 1
  if (base::Error err = securePath210(path)) return err;
  // Non-blocking, because opening a named pipe for reading would otherwise wait for a writer
  // before the regular-file check below could reject it.
  auto fd =
      platform::openPath(platform::cleanPath(path), platform::kReadOnly | platform::kNonBlock);
  if (!fd) return fd.error();
  // 2
  auto st = platform::statFd(*fd);
  if (!st) return st.error();
  // A wrong size is settled here, before any content is read.
  if (!st->isRegular() || st->size != update.Size) return ErrSiblingSize;
  // 3: one byte more than signed tells a file that grew meanwhile.
  base::Sha256 hash;
  std::string buf(size_t{1} << 20, '\0');
  int64_t done = 0;
  const int64_t limit = update.Size + 1;
  while (done < limit) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), limit - done));
    auto n = platform::readAt(*fd, std::span<char>(buf.data(), want), done);
    if (!n) return n.error();
    if (*n == 0) break;
    hash.update(buf.data(), *n);
    done += int64_t(*n);
  }
  // Comparing done again catches a change during the read: for a signed size of 1000, a file cut
  // short leaves done below 1000 and one that grew leaves it at 1001.
  if (done != update.Size || base::sha256Hex(hash.finish()) != update.SHA256)
    return ErrSiblingDigest;
  // 4
  if (partnerEdition()) return verifyKorrinMarker(path);
  return {};
}

base::Result<std::string> writeNativeLauncherPackage241(const base::Context& ctx,
                                                        const net::HttpsClient& client,
                                                        std::string_view shellView,
                                                        const LauncherProgress& notify,
                                                        const launchercontrol210::Update& update) {
  // 1
  if (!validUpdate(update)) return ErrInvalidLauncherUpdate;
  // 2
  std::string shell(shellView);
  if (!platform::isAbsolutePath(shell) || platform::hasNul(shell))
    return ErrInvalidSiblingDestination;
  shell = platform::cleanPath(shell);
  const std::string folder = folderOf(shell);
  const std::string name = siblingLauncherName241(update);
  const std::string destination = platform::joinPath(folder, name);
  // The comparison ignores case, so the new file cannot take the name of the launcher it is meant
  // to sit beside, even in another spelling.
  if (base::equalFold(destination, shell) || securePath210(destination))
    return ErrInvalidSiblingDestination;

  // 3
  auto existing = platform::linkStatus(destination);
  if (existing) {
    // A file left by an earlier call is reused without a download if it verifies. One that does
    // not is reported and left in place, not overwritten.
    if (base::Error err = verifyNativeLauncherPackage241(destination, update)) return err;
    return destination;
  }
  // Only a definite "not found" leads on to the download; a folder that cannot be examined ends
  // the call.
  if (!platform::isNotFound(existing.error())) return existing.error();

  // 4: the update URL alone; the partner edition is refused there.
  auto staged = stageLauncherContext241(ctx, client, folder, notify, update, launcherConfig{});
  if (!staged) return staged.error();
  auto dir = platform::openFolderFollowing(folder);
  const std::string stagedName = lastElement(*staged);
  // Runs on success too: the hard link made below keeps the content under the sibling name after
  // the staged name is gone. If the folder could not be opened, the cleanup tries to open it once
  // more.
  base::ScopeExit removeStaged([&] {
    if (dir) {
      (void)platform::unlinkAt(*dir, stagedName);
    } else if (auto again = platform::openFolderFollowing(folder)) {
      (void)platform::unlinkAt(*again, stagedName);
    }
  });
  // Tested only after the cleanup is in place, so this return does not leave the staged file
  // behind.
  if (!dir) return dir.error();

  // 5
  if (ctx.done()) return ctx.cause();

  // 6: a name that appears only as a link to the verified file.
  if (platform::linkAt(*dir, stagedName, *dir, name)) {
    if (base::Error err = verifyNativeLauncherPackage241(destination, update)) return err;
  }
  return destination;
}

// ---- the launcher's side ---------------------------------------------------

bool launcher::nativeLauncherUpdateRequired241() const {
  if (!managedBuild()) return false;
  std::lock_guard lock(mu);
  const auto& u = cfg.controlUpdate210;
  return (nativeMode || partnerEdition()) && u && u->Required;
}

std::vector<std::string> launcher::nativeLauncherUpdateFrame241() const {
  if (!managedBuild()) return {};
  std::lock_guard lock(mu);
  const auto& u = cfg.controlUpdate210;
  // Has the same six positions as the full answer below, so a reader can go by index whether or
  // not there is an update.
  if (!u) return {"launcher-update", "", "false", "false", "", ""};
  const nativeLauncherPackage241 job = nativeLauncherPackage;
  // The pending partner package takes precedence over whatever text the last job left.
  std::string message = partnerPending(u.get()) ? std::string(kPackagePartnerPending) : job.message;
  return {"launcher-update",
          u->Version,
          u->Required ? "true" : "false",
          job.cancel ? "true" : "false",
          job.path,
          std::move(message)};
}

std::string launcher::startNativeLauncherDownload241() {
  std::lock_guard lock(mu);
  return startNativeLauncherDownloadLocked241();
}

// The caller must hold mu. Returns an empty string when a job was started, otherwise the text that
// explains the refusal.
std::string launcher::startNativeLauncherDownloadLocked241() {
  const auto& u = cfg.controlUpdate210;
  // 1-4: the refusals, in this order.
  if (partnerPending(u.get())) return std::string(kPackagePartnerPending);
  if (!managedBuild() || !nativeMode || !u || !allowedUpdateURL251(u->URL))
    return std::string(kPackageNoUpdate);
  // A set cancel marks a job still at work, and handoff marks a finished replacement waiting for
  // the restart; either one blocks a second job.
  if (nativeLauncherPackage.cancel || nativeLauncherPackage.handoff || releaseView.Busy ||
      starting || running || nativeRealms.switching)
    return std::string(kPackageBusy);
  if (!usableShell(cfg.desktopLauncher)) return std::string(kPackageNoShell);
  // 5
  const bool replaceShell = pinnedKey();
  // Applies only to replacing the launcher itself. The text is also stored in the record, so the
  // frame shows it after this call has returned.
  if (replaceShell && nativeUpdateFailed242(cfg)) {
    nativeLauncherPackage.message = std::string(kPackageFailedBefore);
    return std::string(kPackageFailedBefore);
  }

  base::Context job = ctx.withCancel();
  std::function<void()> cancel = [job] { job.cancel(); };
  auto done = std::make_shared<DoneQueue>(1);
  // Set for a start by hand as well, which keeps the automatic update from following it.
  nativeUpdateAttempted = true;
  // Claimed under the same lock as the checks above, so two callers cannot both get past them.
  nativeLauncherPackage = nativeLauncherPackage241{};
  nativeLauncherPackage.cancel = cancel;
  nativeLauncherPackage.done = done;
  nativeLauncherPackage.message = std::string(kPackageStarted);
  // The job runs without mu, so client, configuration, update and shell path are copied while it
  // is held; u refers into cfg and must not be used by the task.
  std::shared_ptr<net::HttpsClient> client = downloadClient;
  if (replaceShell) {
    packageTasks.start(cancel, [this, job, cancel, done, client, config = cfg] {
      replaceNativeLauncher242(job, cancel, done, client, config);
    });
  } else {
    packageTasks.start(cancel,
                       [this, job, cancel, done, client, update = *u, shell = cfg.desktopLauncher] {
                         downloadNativeLauncherPackage241(job, cancel, done, client, shell, update);
                       });
  }
  return {};
}

void launcher::tryAutomaticNativeLauncherUpdate242() {
  if (!pinnedKey()) return;
  std::lock_guard lock(mu);
  if (nativeUpdateAttempted || !cfg.controlUpdate210 || cfg.nativeUpdateAck242) return;
  // Returns without marking an attempt, so a launcher that is busy now can still update on a later
  // call.
  if (releaseView.Busy || starting || running || nativeRealms.switching) return;
  // Marked before the start, so a refused start also uses up the one automatic attempt.
  nativeUpdateAttempted = true;
  (void)startNativeLauncherDownloadLocked241();
}

namespace {

// The progress of a job: each call takes mu to set the job's text.
LauncherProgress jobProgress(launcher& l) {
  // Must be called without mu held. The text is built before locking to keep the lock short, and
  // the launcher has to outlive the job because it is captured by reference.
  return [&l](int64_t done, int64_t total) {
    std::string text = nativePackageProgressText241(done, total);
    std::lock_guard lock(l.mu);
    l.nativeLauncherPackage.message = std::move(text);
  };
}

}  // namespace

void launcher::replaceNativeLauncher242(const base::Context& job,
                                        const std::function<void()>& cancel,
                                        const std::shared_ptr<DoneQueue>& done,
                                        const std::shared_ptr<net::HttpsClient>& client,
                                        const launcherConfig& config) {
  base::Error err = client ? prepareNativeSelfUpdate242(job, client, jobProgress(*this), config)
                           : base::newError("no download client");
  {
    std::lock_guard lock(mu);
    // Clearing the record drops cancel and frees the slot. After a success handoff is set under
    // the same lock, so no new job can slip in before the restart.
    nativeLauncherPackage = nativeLauncherPackage241{};
    if (err) {
      nativeLauncherPackage.message = nativeReplaceFailureMessage242(err);
    } else {
      nativeLauncherPackage.message = std::string(kPackageRestarting);
      nativeLauncherPackage.handoff = true;
    }
  }
  // Closed only after the outcome is stored, so whoever waits on done finds the final record.
  done->close();
  cancel();
}

void launcher::downloadNativeLauncherPackage241(const base::Context& job,
                                                const std::function<void()>& cancel,
                                                const std::shared_ptr<DoneQueue>& done,
                                                const std::shared_ptr<net::HttpsClient>& client,
                                                const std::string& shell,
                                                const launchercontrol210::Update& update) {
  base::Result<std::string> sibling =
      client ? writeNativeLauncherPackage241(job, *client, shell, jobProgress(*this), update)
             : base::Result<std::string>(base::newError("no download client"));
  {
    std::lock_guard lock(mu);
    nativeLauncherPackage = nativeLauncherPackage241{};
    if (sibling) {
      // The path is published only for a sibling that passed verification; after a failure it
      // stays empty and the player sees one general text.
      nativeLauncherPackage.path = *sibling;
      nativeLauncherPackage.message = std::string(kPackageSiblingReady);
    } else {
      nativeLauncherPackage.message = std::string(kPackageSiblingFailed);
    }
  }
  // The same order as in the replacing job: outcome first, then the signal, then the release of
  // the context.
  done->close();
  cancel();
}

}  // namespace duskgate
