/*
 * Searches the local drives for a game folder whose files verify against the announced release or,
 * failing that, another release it holds a receipt for. findExistingVHMGame gathers likely roots
 * through existingVHMGameRoots and hands them to discoverVHMGame together with a drive scan that
 * runs only when those roots give no hit. discoverVHMGame settles each root with
 * verifyVHMGameCandidate, using manifests at hand first and downloaded ones last. The context is
 * tested between steps, so a cancelled search ends early with a short list or no result.
 */
#include "duskgate179/release/existing_install.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>

#include "base/text.h"
#include "clientdist/readiness.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/release/installed_versions.h"
#include "duskgate179/startup/secure_files210.h"
#include "duskgate179/startup/settings.h"
#include "platform/dir_scan.h"
#include "platform/folder_open.h"
#include "platform/path.h"
#include "platform/protect.h"

namespace duskgate {
namespace {

constexpr size_t kSavedLocationMaxBytes = 8192;
// Bounds for the last stage of discoverVHMGame: 24 remembered pairs of root and identity, 3
// different identities asked for, and 9 seconds shared by the downloads and the checks that follow
// them.
constexpr size_t kMaxPendingPairs = 24;
constexpr size_t kMaxFetchedIdentities = 3;
constexpr std::chrono::seconds kFetchBudget{9};

// An injected source wins over the system's table. A table that cannot be read counts as no
// mounts, not as an error.
std::vector<platform::MountPoint> mountsOf(const VhmDiscoverySources& sources) {
  if (sources.mounts) return sources.mounts();
  auto table = platform::mountTable();
  return table ? *table : std::vector<platform::MountPoint>{};
}

// Empty when the folder is unknown; existingVHMGameRoots then skips the candidates below it.
std::string localAppDataOf(const VhmDiscoverySources& sources) {
  if (sources.localAppData) return sources.localAppData();
  auto dir = platform::localAppDataDir();
  return dir ? *dir : std::string();
}

// The default reader is static because a reference is returned; an injected one must outlive its
// use by the caller.
const platform::RegistryReader& registryOf(const VhmDiscoverySources& sources) {
  static const platform::FileRegistryReader kStore;
  return sources.registry ? *sources.registry : kStore;
}

std::string joined(std::string base, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts) base = platform::joinPath(base, p);
  return base;
}

// A regular file, or a folder, reached without following any link.
base::Result<platform::FileStatus> statNoLinks(const std::string& path) {
  if (securePath210(path)) return base::newError("refused");
  auto dir = platform::openFolderFollowing("/");
  if (!dir) return dir.error();
  // The status is taken relative to "/", so "/mnt/d/Game" becomes "mnt/d/Game" and "/" itself
  // becomes ".". The first character is dropped unchecked, so path has to be absolute.
  std::string rel = path.size() > 1 ? path.substr(1) : ".";
  return platform::statAt(*dir, rel);
}

bool isRegularNoLinks(const std::string& path) {
  auto st = statNoLinks(path);
  return st && st->isRegular();
}

// The ".ready" entries of root naming releases other than `except`, in name
// order.
std::vector<std::string> olderReceipts(const std::string& root, const std::string& except) {
  std::vector<std::string> out;
  for (const ReceiptFile& r : listReceipts(root)) {
    if (r.identity != except) out.push_back(r.identity);
  }
  return out;
}

// Candidate lists de-duplicated without regard to letter case, as the
// Windows folders they stand for would be.
class CaseFoldSet {
 public:
  // True only for the first spelling: after "/mnt/d/Game", inserting "/mnt/D/game" returns false.
  bool insert(const std::string& s) { return set_.insert(base::simpleFold(s)).second; }
  bool contains(const std::string& s) const { return set_.count(base::simpleFold(s)) != 0; }

 private:
  std::set<std::string> set_;
};

// Collects install roots without duplicates, in the order they were added, which is the order
// discoverVHMGame tries them in. It keeps references to the context and config, so it must not
// outlive either.
class CandidateList {
 public:
  CandidateList(const base::Context& ctx, const launcherConfig& cfg,
                const VhmDiscoverySources& sources)
      : ctx_(ctx), cfg_(cfg), mounts_(mountsOf(sources)) {
    // The drive roots come from the same reading of the mount table that usable() consults, so the
    // two cannot disagree about a volume.
    drives_ = platform::localDriveRoots(mounts_);
  }

  const std::vector<std::string>& drives() const { return drives_; }

  // trusted waives only the test for the ".ready" and "versions" folders; the location check, the
  // duplicate check and usable() apply to every root. The cleaned path is what gets compared and
  // stored.
  void addRoot(const std::string& root, bool trusted) {
    auto clean = checkInstallLocation(root, cfg_.UserDir);
    if (!clean || seen_.contains(*clean)) return;
    if (!usable(*clean)) return;
    if (!trusted && !vhmGameDirectoryStructure(*clean)) return;
    // Marked only once accepted, so a root refused here can still be offered again by a later
    // call.
    seen_.insert(*clean);
    roots_.push_back(*clean);
  }

  // Takes the install path written in a launcher's user data folder and offers it as a root that
  // must still show the game's folder structure. A missing, linked, empty or oversized file adds
  // nothing.
  void addSavedLocation(const std::string& userDir) {
    if (!platform::isAbsolutePath(userDir) || platform::hasNul(userDir)) return;
    std::string file = platform::joinPath(userDir, kInstallLocationFileName);
    if (!usable(file)) return;
    // The size is checked before the file is read, so a file of 8193 bytes is never loaded.
    auto st = statNoLinks(file);
    if (!st || !st->isRegular() || st->size < 1 || st->size > int64_t(kSavedLocationMaxBytes))
      return;
    std::string saved = readLauncherSetting(file);
    if (!saved.empty()) addRoot(saved, false);
  }

  // Moves the list out and leaves it empty, so it is called once, after the last add.
  std::vector<std::string> take() { return std::move(roots_); }

 private:
  // Once the context is done this refuses everything, which turns the remaining adds into no-ops.
  // The tests for an absolute path without NUL come first because the later ones rely on them.
  bool usable(const std::string& path) const {
    return !ctx_.done() && platform::isAbsolutePath(path) && !platform::hasNul(path) &&
           existingVHMLocalPath(platform::cleanPath(path), drives_, mounts_) &&
           !securePath210(path);
  }

  const base::Context& ctx_;
  const launcherConfig& cfg_;
  std::vector<platform::MountPoint> mounts_;
  std::vector<std::string> drives_;
  CaseFoldSet seen_;
  std::vector<std::string> roots_;
};

// Covers a launcher folder with and without an "app" level. The saved locations go in before the
// default Game folders, so a folder chosen by the player is tried first.
void addInstallerFolder(CandidateList& list, const std::string& folder) {
  list.addSavedLocation(joined(folder, {"UserData"}));
  list.addSavedLocation(joined(folder, {"app", "UserData"}));
  list.addRoot(joined(folder, {"Game"}), false);
  list.addRoot(joined(folder, {"app", "Game"}), false);
}

// "/opt/vhm/launcher" gives "/opt/vhm" and "/launcher" gives "/". A path without a slash comes
// back whole, because the substring then runs to the end.
std::string folderOf(const std::string& path) {
  std::string clean = platform::cleanPath(path);
  size_t slash = clean.rfind('/');
  return slash == 0 ? "/" : clean.substr(0, slash);
}

}  // namespace

// Names the scan does not enter. The whole name has to match: "Program Files" is skipped, "Program
// Files 2" is not.
bool skipVHMSearchDirectory(std::string_view name) {
  if (name.empty() || name[0] == '.' || name[0] == '$') return true;
  static constexpr std::array<std::string_view, 17> kSkipped = {"users",
                                                                "orbelle",
                                                                "lilacor",
                                                                "windows",
                                                                "recovery",
                                                                "userdata",
                                                                "versions",
                                                                "perflogs",
                                                                "msocache",
                                                                "programdata",
                                                                "windows.old",
                                                                "program files",
                                                                "vhmnativelauncher",
                                                                "program files (x86)",
                                                                "documents and settings",
                                                                "vhmkorrinnativelauncher",
                                                                "system volume information"};
  // Only the given name is lowered, so a new table entry must be written in lower case, and the
  // array's size raised with it.
  std::string lower = base::asciiLower(name);
  return std::find(kSkipped.begin(), kSkipped.end(), lower) != kSkipped.end();
}

// A quick look at the shape only: both entries must be real folders reached without links. It says
// nothing about the files inside, which verifyVHMGameCandidate checks.
bool vhmGameDirectoryStructure(const std::string& root) {
  for (std::string_view sub : {".ready", "versions"}) {
    auto st = statNoLinks(platform::joinPath(root, sub));
    if (!st || !st->isDir()) return false;
  }
  return true;
}

std::vector<std::string> existingVHMFixedDrives(const VhmDiscoverySources& sources) {
  return platform::localDriveRoots(mountsOf(sources));
}

// The volume must equal one of driveRoots exactly, so both lists should stem from the same mount
// table. With only "/mnt/d" listed, a folder on a separate mount "/mnt/nas" is refused.
bool existingVHMLocalPath(const std::string& path, const std::vector<std::string>& driveRoots,
                          const std::vector<platform::MountPoint>& mounts) {
  if (!platform::isAbsolutePath(path) || platform::hasNul(path)) return false;
  std::string volume = platform::volumeOf(platform::cleanPath(path), mounts);
  return std::find(driveRoots.begin(), driveRoots.end(), volume) != driveRoots.end();
}

// Lists the roots from most to least specific: the current one, saved locations, per-user launcher
// folders, registered installers, the desktop launcher's folder, then fixed names on each drive.
// The order decides which of several valid installs is found first.
std::vector<std::string> existingVHMGameRoots(const base::Context& ctx,
                                              const std::string& currentRoot,
                                              const launcherConfig& cfg,
                                              const VhmDiscoverySources& sources) {
  if (ctx.done()) return {};
  CandidateList list(ctx, cfg, sources);
  // The only root accepted without the folder structure, so the current choice is listed even
  // before a game has been installed there.
  list.addRoot(currentRoot, true);
  list.addSavedLocation(cfg.UserDir);
  std::string cache = localAppDataOf(sources);
  if (platform::isAbsolutePath(cache) && !platform::hasNul(cache)) {
    list.addSavedLocation(joined(cache, {"VHMKorrinNativeLauncher", "Data", "UserData"}));
    list.addRoot(joined(cache, {"VHMKorrinNativeLauncher", "Data", "Game"}), false);
    list.addSavedLocation(joined(cache, {"VHMNativeLauncher", "Data", "UserData"}));
    list.addSavedLocation(joined(cache, {"QJ测试区", "游戏资料"}));
    list.addRoot(joined(cache, {"VHMNativeLauncher", "Data", "Game"}), false);
    list.addSavedLocation(
        joined(cache, {"VHMNativeLauncherThreeRoutePreview", "Data", "UserData"}));
    list.addRoot(joined(cache, {"VHMNativeLauncherThreeRoutePreview", "Data", "Game"}), false);
  }
  for (std::string_view key : {kKorrinInstallerKey, kPlainInstallerKey}) {
    std::string folder = readRegisteredLauncherDirectory(key, registryOf(sources));
    if (platform::isAbsolutePath(folder) && !platform::hasNul(folder))
      addInstallerFolder(list, platform::cleanPath(folder));
  }
  // This setting names a file, so its folder is what gets searched.
  if (platform::isAbsolutePath(cfg.desktopLauncher) && !platform::hasNul(cfg.desktopLauncher))
    addInstallerFolder(list, folderOf(cfg.desktopLauncher));
  // Fixed names are tried directly on each drive, which finds even the deeper ones without walking
  // any folder.
  for (const std::string& drive : list.drives()) {
    list.addRoot(joined(drive, {"Veyrholm-QJ版"}), false);
    list.addRoot(joined(drive, {"VHMKorrinGO", "Game"}), false);
    list.addRoot(joined(drive, {"VHMGO", "Game"}), false);
    list.addRoot(joined(drive, {"Veyrholm外网客户端", "Veyrholm-QJ版"}), false);
    list.addRoot(joined(drive, {"Veyrholm外网客户端", "VHM-Linux连接", "Game"}), false);
    list.addRoot(joined(drive, {"Veyrholm外网客户端", "本地候选", "app", "Game"}), false);
    list.addRoot(joined(drive, {"Veyrholm外网客户端", "QJ客户端", "Game"}), false);
  }
  return list.take();
}

// Walks the drives breadth first, one folder per drive in each round, so a large drive cannot use
// up the shared limits before the others get a turn. Reaching a limit is no error: the roots found
// so far are returned.
std::vector<std::string> scanExistingVHMGameRoots(const base::Context& ctx,
                                                  const std::vector<std::string>& driveRoots,
                                                  const VhmScanLimits& limits) {
  const base::Clock& clock = limits.clock ? *limits.clock : base::systemClock();
  const base::Clock::Steady deadline = clock.now() + limits.budget;
  auto expired = [&] { return ctx.done() || clock.now() >= deadline; };

  struct Queued {
    std::string path;
    int depth;
  };
  struct Drive {
    std::deque<Queued> queue;
    size_t visited = 0;
  };
  std::vector<Drive> drives;
  for (const std::string& root : driveRoots) drives.push_back({{{root, 0}}, 0});
  std::vector<std::string> found;
  size_t total = 0;

  auto visit = [&](Drive& d, const Queued& q) {
    // Counted before any test, so refused and unreadable folders use up the limits too.
    d.visited++;
    total++;
    if (securePath210(q.path)) return;
    // A drive's own root is never reported as an install. A folder that matches is not searched
    // further, so nothing nested inside an install is reported.
    if (q.depth > 0 && vhmGameDirectoryStructure(q.path)) {
      found.push_back(q.path);
      return;
    }
    // A folder at the depth limit is still tested above but not opened: with a limit of 3, folders
    // three levels below the drive root are the last ones looked at.
    if (q.depth >= limits.depth) return;
    auto dir = platform::openFolderFollowing(q.path);
    if (!dir) return;
    auto entries = platform::readDirEntries(*dir, limits.entriesPerFolder);
    if (!entries) return;
    for (const platform::DirEntry& e : *entries) {
      // Stops queueing once visited and waiting folders together reach the drive's limit. With a
      // limit of 100 and one folder visited, 99 children are queued and the rest dropped, so the
      // queue never holds more than can be visited.
      if (expired() || d.visited + d.queue.size() > limits.folderPerDrive - 1) break;
      if (!e.folder || skipVHMSearchDirectory(e.name)) continue;
      std::string child = platform::joinPath(q.path, e.name);
      // The Linux trees where no player keeps a game.
      if (platform::systemTree(child)) continue;
      d.queue.push_back({std::move(child), q.depth + 1});
    }
  };

  bool visitedAny = true;
  while (visitedAny) {
    visitedAny = false;
    for (Drive& d : drives) {
      if (d.visited >= limits.folderPerDrive || d.queue.empty()) continue;
      // Tested before every visit, and a visit adds at most one root, so the result never exceeds
      // limits.roots.
      if (expired() || total >= limits.totalFolders || found.size() >= limits.roots) return found;
      // Moved out before the visit, because visit() appends children to this same queue.
      Queued q = std::move(d.queue.front());
      d.queue.pop_front();
      visit(d, q);
      visitedAny = true;
    }
  }
  return found;
}

// Runs from cheap to costly: receipt and entry file must exist as regular files before the full
// check of the install. The identity has to be a digest first, since it becomes part of both
// paths.
bool verifyVHMGameCandidate(const base::Context& ctx, const std::string& root,
                            const clientdist::Manifest& m) {
  if (ctx.done() || !clientdist::IsDigest(m.Identity)) return false;
  if (!isRegularNoLinks(joined(root, {".ready", m.Identity + ".json"}))) return false;
  if (!isRegularNoLinks(joined(root, {"versions", m.Identity, m.Entry}))) return false;
  return !clientdist::VerifyExistingInstall(ctx, root, m);
}

// ---- launcher ----------------------------------------------------------------

std::shared_ptr<const discoveredVHMInstall> launcher::findExistingVHMGame(
    const base::Context& ctx, const std::string& currentRoot, const clientdist::Manifest& announced,
    std::shared_ptr<const releaseEnvelope229> stored, bool preDownload,
    const std::vector<std::string>& routes) const {
  // These lookups need no folder walk, so they are done up front.
  std::vector<std::string> candidates =
      existingVHMGameRoots(ctx, currentRoot, cfg, discoverySources);
  // Only wrapped here; discoverVHMGame runs it if the candidates fail. Hits get the same location
  // check and cleaning as the candidates, which lets repeats be recognised. It captures ctx by
  // reference, so it must not be kept beyond this call.
  auto scan = [this, &ctx] {
    std::vector<std::string> out;
    for (const std::string& hit : scanExistingVHMGameRoots(
             ctx, existingVHMFixedDrives(discoverySources), discoverySources.scan)) {
      auto clean = checkInstallLocation(hit, cfg.UserDir);
      if (clean) out.push_back(*clean);
    }
    return out;
  };
  return discoverVHMGame(ctx, currentRoot, announced, std::move(stored), preDownload, routes,
                         candidates, {scan});
}

// Returns null when nothing verifies. A result without an envelope means the root holds the
// announced release; otherwise the envelope describes the other release found there. Downloads
// happen only with preDownload set, and only after every candidate and scan has failed.
std::shared_ptr<const discoveredVHMInstall> launcher::discoverVHMGame(
    const base::Context& ctx, const std::string& currentRoot, const clientdist::Manifest& announced,
    std::shared_ptr<const releaseEnvelope229> stored, bool preDownload,
    const std::vector<std::string>& routes, const std::vector<std::string>& candidates,
    const std::vector<std::function<std::vector<std::string>()>>& scans) const {
  CaseFoldSet seen;
  struct pending {
    std::string root;
    std::string identity;
  };
  std::vector<pending> pairs;

  auto found = [](const std::string& root, std::shared_ptr<const releaseEnvelope229> previous) {
    return std::make_shared<const discoveredVHMInstall>(
        discoveredVHMInstall{root, std::move(previous)});
  };
  // A local signed manifest of identity near candidate.
  auto localEnvelope = [&](const std::string& candidate, const std::string& identity) {
    // The stored envelope spares a file read. Otherwise, for "/mnt/d/VHMGO/Game", the manifest is
    // looked for in "manifests" and "UserData" under "/mnt/d/VHMGO". The identity is compared
    // because a file may describe a different release.
    if (stored && stored->manifest && stored->manifest->Identity == identity) return stored;
    std::string parent = folderOf(candidate);
    for (const std::string& file :
         {joined(parent, {"manifests", identity + ".json"}),
          joined(parent, {"UserData", std::string(kLastInstalledManifestFile)})}) {
      auto env = readLocalReleaseEnvelope229(file);
      if (env && env->manifest->Identity == identity) return env;
    }
    return std::shared_ptr<const releaseEnvelope229>();
  };

  auto pass =
      [&](const std::vector<std::string>& list) -> std::shared_ptr<const discoveredVHMInstall> {
    // Two rounds over the list: every new root is tried against the announced release before any
    // is tried against another, so a full match late in the list beats an older install near its
    // start.
    std::vector<std::string> fresh;
    for (const std::string& c : list) {
      if (ctx.done()) return nullptr;
      // The set is shared by all passes, so a scan hit that was already a candidate is not
      // verified twice.
      if (!seen.insert(c)) continue;
      fresh.push_back(c);
      // The current root already failed this check.
      if (!base::equalFold(c, currentRoot) && verifyVHMGameCandidate(ctx, c, announced))
        return found(c, nullptr);
    }
    // The current root takes part in this round, as it may still hold a complete install of
    // another release.
    for (const std::string& c : fresh) {
      if (ctx.done()) return nullptr;
      for (const std::string& id : olderReceipts(c, announced.Identity)) {
        // Only a receipt with no local manifest is kept for download. One whose manifest was found
        // but failed to verify is dropped, since fetching could not change its files.
        auto env = localEnvelope(c, id);
        if (env) {
          if (verifyVHMGameCandidate(ctx, c, *env->manifest)) return found(c, env);
        } else if (preDownload && pairs.size() < kMaxPendingPairs) {
          pairs.push_back({c, id});
        }
      }
    }
    return nullptr;
  };

  // A hit here, even of another release, ends the search before any drive is scanned.
  if (auto hit = pass(candidates)) return hit;
  for (const auto& scan : scans) {
    if (ctx.done()) return nullptr;
    if (auto hit = pass(scan())) return hit;
  }
  if (pairs.empty()) return nullptr;

  base::Context fetchCtx = ctx.withTimeout(kFetchBudget);
  base::CancelOnExit stopFetches(fetchCtx);
  // Failed downloads are stored too, as null, so an identity is asked for once and still counts
  // towards the three.
  std::map<std::string, std::shared_ptr<const releaseEnvelope229>> fetched;
  for (const pending& p : pairs) {
    if (fetchCtx.done()) return nullptr;
    auto it = fetched.find(p.identity);
    if (it == fetched.end()) {
      // Goes on instead of stopping, because a later pair may name an identity already fetched:
      // with A, B, C, D, A, only D is passed over.
      if (fetched.size() >= kMaxFetchedIdentities) continue;
      auto env = fetchManifest(fetchCtx, p.identity, routes);
      std::shared_ptr<const releaseEnvelope229> kept;
      if (env) kept = std::make_shared<const releaseEnvelope229>(std::move(*env));
      it = fetched.emplace(p.identity, std::move(kept)).first;
    }
    // Verifying runs under the fetch context, so a long file check also uses up the 9 seconds.
    if (it->second && verifyVHMGameCandidate(fetchCtx, p.root, *it->second->manifest))
      return found(p.root, it->second);
  }
  return nullptr;
}

}  // namespace duskgate
