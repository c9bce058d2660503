// The realm directory state of the bridge: built from the configuration,
// loaded from its cache at start, refreshed in the background, and asked
// which realm the realm client points to.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "duskgate179/launcher.h"
#include "duskgate179/startup/remote.h"
#include "duskgate179/startup/secure_files210.h"
#include "duskgate179/startup/settings.h"
#include "net/tls.h"
#include "net/url.h"
#include "platform/folder_chain.h"
#include "platform/path.h"

namespace duskgate {
namespace {

using launchercontrol210::Realm;
using launchercontrol210::RealmDirectory;

constexpr std::string_view kNoGameTarget = "遊戲入口不在已核準清單";
constexpr std::string_view kDirectoryLabel = "讀取區服列表";

// Only a view of the key: the array behind it must outlive the call that uses it.
std::string_view keyBytes(std::span<const uint8_t, 32> key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// One form of the URL for everyone who hashes it into the cache folder name.
std::string normalisedURL(const net::HttpsUrl& u) {
  // The path is left out when none was written. Another form would give another hash, and the
  // cached directory and saved selection would no longer be found.
  return "https://" + u.hostHeader() + (u.writtenPath.empty() ? "" : u.target);
}

// The port as written; none (or an empty one) is the default.
std::string portText(const net::HttpsUrl& u) {
  const std::string& a = u.writtenAuthority;
  const size_t bracket = a.rfind(']');
  const size_t colon = a.rfind(':');
  // A colon before the closing bracket belongs to an IPv6 host: "[a::b]" gives 443, "[a::b]:8443"
  // gives 8443. "host:" ends in an empty port and gives 443 as well.
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return "443";
  std::string port = a.substr(colon + 1);
  return port.empty() ? "443" : port;
}

// The folder of an absolute path (securePath210 has checked it is one).
std::string folderOf(const std::string& path) {
  std::string clean = platform::cleanPath(path);
  const size_t slash = clean.rfind('/');
  // "/a/b" gives "/a", and "/b" gives "/" where the plain cut would be empty.
  return slash == 0 ? "/" : clean.substr(0, slash);
}

// Body bytes up to one past the cap, so an oversized directory shows as one.
LauncherConsumer keepBody(std::string& body) {
  // The returned function writes into the caller's string, which must outlive it. It clears the
  // string first, so a repeated call does not append to a partial body.
  return [&body](launcherIdleReader231& reader) -> base::Error {
    body.clear();
    std::vector<char> buf(8 << 10);
    while (body.size() <= launchercontrol210::kMaxRealmDirectoryBytes) {
      // Shrinks the last read so that the body stops at exactly one byte over the cap.
      size_t want =
          std::min(buf.size(), launchercontrol210::kMaxRealmDirectoryBytes + 1 - body.size());
      base::Result<size_t> n = reader.read(std::span<char>(buf.data(), want));
      if (!n) return n.error();
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
    return {};
  };
}

// What a download task needs, copied under mu at its start.
struct DirectoryDownload {
  std::shared_ptr<net::HttpsClient> client;
  std::string source;
  std::array<uint8_t, 32> key{};
  std::string cache;
};

// Downloads, verifies and stores without mu, so the bridge stays responsive, and takes the lock
// only to install the result.
void runDirectoryDownload(launcher& l, const base::Context& ctx, const DirectoryDownload& job) {
  const NativeSchedule& schedule = l.nativeSchedule;
  std::string body;
  std::optional<RealmDirectory> fresh;
  base::Error err = downloadForLauncher210(ctx, *job.client, job.source, kDirectoryLabel,
                                           schedule.directoryTransfer, keepBody(body));
  if (!err) {
    CachedRealmDirectory cached =
        cacheNativeRealmDirectory(ctx, body, job.key, job.cache, nativeWallNow(schedule));
    if (!cached.err) fresh = std::move(cached.directory);
  }

  std::lock_guard lock(l.mu);
  nativeRealmState& s = l.nativeRealms;
  // Cleared before any early return, since a flag left set would stop every later refresh.
  s.refreshing = false;
  if (!fresh) return;  // silent: the held directory stays
  const std::string digest = base::sha256Hex(body);
  // With revision 7 held, 6 is dropped, 7 is taken only if its bytes are the same, and 8 is taken.
  if (fresh->Revision < s.catalog.Revision ||
      (fresh->Revision == s.catalog.Revision && digest != s.digest))
    return;
  s.catalog = std::move(*fresh);
  s.digest = digest;
  // Once the new catalog is in place, the default id is replaced by the listed id of the realm the
  // client already points to. With GameRealmSelection the default id stays, as that is the only id
  // the shell is given.
  if (!l.cfg.GameRealmSelection && s.activeID == kDefaultRealmID) {
    std::string id = l.currentNativeRealmIDLocked(nativeWallNow(schedule));
    if (!id.empty()) s.activeID = std::move(id);
  }
}

}  // namespace

// ---- the state ---------------------------------------------------------------

std::span<const Realm> nativeRealmState::servers(const base::Time& now) const {
  // A directory counts as empty from the very moment it expires. The span points into catalog, so
  // it must not be used after the catalog is replaced.
  if (!catalog.ExpiresAt.after(now)) return {};
  return catalog.Servers;
}

std::optional<std::string> nativeRealmState::find(std::string_view id,
                                                  const base::Time& now) const {
  std::span<const Realm> list = servers(now);
  // The configured server answers only for the default id, and only while no valid directory is
  // held. Once one is, every id must be listed in it.
  if (list.empty()) {
    if (id == kDefaultRealmID && !fallback.empty()) return fallback;
    return std::nullopt;
  }
  for (const Realm& r : list)
    if (r.ID == id) return r.URL();
  return std::nullopt;
}

std::optional<GameTarget> nativeRealmState::gameTarget253(const base::Time& now) const {
  std::span<const Realm> list = servers(now);
  // A directory naming only the main realm pins the game to it.
  if (list.size() == 1 && list[0].ID == "vhm-main") {
    // The pinned case must match the configured server; otherwise there is no target at all, and
    // the loop below is not tried.
    if (sameNativeRealmURL(list[0].URL(), fallback)) return GameTarget{list[0].URL(), list[0].Name};
    return std::nullopt;
  }
  // A match keeps the configured URL and takes only the name from the directory. Without a match
  // the configured server is still the target, under its configured name.
  for (const Realm& r : list)
    if (sameNativeRealmURL(r.URL(), fallback)) return GameTarget{fallback, r.Name};
  if (fallback.empty()) return std::nullopt;
  return GameTarget{fallback, fallbackName};
}

// Compares host and port only; paths play no part. A URL that does not parse equals nothing, not
// even itself, so two empty strings are not the same realm.
bool sameNativeRealmURL(std::string_view a, std::string_view b) {
  auto ua = net::parseHttpsUrl(a);
  auto ub = net::parseHttpsUrl(b);
  if (!ua || !ub || ua->host.empty() || ub->host.empty()) return false;
  // The reader lower-cases DNS names, so equal hosts are equal ignoring case.
  return ua->host == ub->host && portText(*ua) == portText(*ub);
}

// Every early return leaves source empty, which later code reads as "no directory": nothing is
// loaded from the cache and no refresh starts. The fallback is set first, so it is there in that
// case too.
nativeRealmState newNativeRealmState(const std::shared_ptr<remoteRealm>& client,
                                     const launcherConfig& cfg) {
  nativeRealmState s;
  s.fallback = cfg.Server;
  s.fallbackName = cfg.ServerName.empty() ? std::string(kDefaultRealmName) : cfg.ServerName;

  auto url = net::parseHttpsUrl(cfg.RealmDirectoryURL);
  if (!url || !controlURLValid210(cfg.RealmDirectoryURL) || url->query) return s;
  auto key = base::hexDecode(cfg.RealmDirectoryKey);
  // The key must decode to exactly 32 bytes, that is 64 hex digits, or the copy below would not
  // fit the array.
  if (!key || key->size() != s.key.size()) return s;
  std::shared_ptr<net::HttpsClient> directoryClient =
      nativeRealmDirectoryClient(client, cfg.RealmDirectoryCAPEM);
  if (!directoryClient) return s;

  const std::string source = normalisedURL(*url);
  // The folder name hashes URL and key together, so changing either one starts with a fresh cache
  // and selection.
  const std::string folder =
      platform::joinPath(platform::joinPath(cfg.UserDir, "launcher-realms"),
                         base::sha256Hex(source + "\n" + base::hexEncode(*key)));
  s.source = source;
  std::copy(key->begin(), key->end(), s.key.begin());
  s.client = std::move(directoryClient);
  s.cache = platform::joinPath(folder, "published.json");
  // Left empty with GameRealmSelection, so that no saved choice is read at start.
  if (!cfg.GameRealmSelection) s.preference = platform::joinPath(folder, "selection.json");
  return s;
}

std::shared_ptr<net::HttpsClient> nativeRealmDirectoryClient(
    const std::shared_ptr<remoteRealm>& client, const std::string& caPEM) {
  if (!client || !client->client) return nullptr;
  // Without a certificate of its own, the directory shares the realm's client.
  if (caPEM.empty()) return client->client;
  if (net::systemRootsAvailable()) return nullptr;
  auto certs = net::pemCertificates(caPEM);
  if (!certs) return nullptr;
  // The realm's transport with only these roots: the realm's fixed server
  // name would not match the directory's host.
  net::ClientOptions options = client->options;
  options.tls = net::TlsOptions{};
  options.tls.systemRoots = true;
  options.tls.extraRootsPem = {std::move(*certs)};
  auto made = net::HttpsClient::create(std::move(options));
  return made ? *made : nullptr;
}

// ---- the cache ---------------------------------------------------------------

std::optional<std::string> readNativeRealmCache(const std::string& path) {
  // Every failure here gives no value, so callers treat a missing, odd or unreadable cache alike.
  if (securePath210(path)) return std::nullopt;
  // Non-blocking, so a FIFO put in its place cannot hang the bridge.
  auto fd =
      platform::openPath(platform::cleanPath(path), platform::kReadOnly | platform::kNonBlock);
  if (!fd) return std::nullopt;
  // Type and size are taken from the open descriptor, so they describe the very file that is read
  // next.
  auto st = platform::statFd(*fd);
  if (!st || !st->isRegular() ||
      st->size > static_cast<int64_t>(launchercontrol210::kMaxRealmDirectoryBytes))
    return std::nullopt;
  // One byte over the cap, so a file that grew since the size test is not cut to a length that
  // looks whole.
  auto bytes = platform::readUpTo(*fd, launchercontrol210::kMaxRealmDirectoryBytes + 1);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Verifies first, so unverified data never reaches the disk. The directory can be filled in while
// err is set, for instance when the save fails, so callers must look at err before using it.
CachedRealmDirectory cacheNativeRealmDirectory(const base::Context& ctx, std::string_view data,
                                               std::span<const uint8_t, 32> key,
                                               const std::string& path, const base::Time& now,
                                               const ControlLockOptions& lockOptions) {
  CachedRealmDirectory out;
  auto verified = launchercontrol210::ParseAndVerifyRealmDirectory(data, keyBytes(key), now);
  if (!verified) {
    out.err = verified.error();
    return out;
  }
  out.directory = std::move(*verified);

  if ((out.err = securePath210(path))) return out;
  auto folder = platform::makeFolderChain(folderOf(path), 0700, platform::ChainLinks::refuse);
  if (!folder) {
    out.err = folder.error();
    return out;
  }
  // Held over both the read of the stored copy and the save, so two processes cannot each compare
  // with the old copy and then overwrite one another.
  auto unlock = lockControl210(ctx, path + ".lock", lockOptions);
  if (!unlock) {
    out.err = unlock.error();
    return out;
  }

  // Another launcher process may have stored a newer directory meanwhile;
  // its age does not matter here, only its revision.
  if (auto held = readNativeRealmCache(path)) {
    auto heldDirectory = launchercontrol210::VerifyRealmDirectory(*held, keyBytes(key));
    if (heldDirectory) {
      // The same bytes count as success without a write.
      if (*held == data) return out;
      // With revision 5 stored, other bytes at 5 are refused and 6 is saved. A stored copy that
      // fails verification blocks nothing and is replaced.
      if (out.directory->Revision <= heldDirectory->Revision) {
        out.err = ErrRealmRevisionBack;
        return out;
      }
    }
  }
  out.err = saveControl210(path, data);
  return out;
}

// ---- the launcher's directory state -----------------------------------------

void launcher::initializeNativeRealms() {
  // Sets realm and nativeRealms without taking mu, so it has to run before the session's tasks and
  // the first refresh start, as the session's set-up does.
  if (!realm || realm->url.host.empty()) return;
  launcherConfig c = cfg;
  // Filled in on the copy only, so the realm in use becomes the fallback while cfg stays as
  // configured.
  if (c.Server.empty()) c.Server = realm->endpoint("");
  nativeRealmState s = newNativeRealmState(realm, c);
  if (!s.source.empty()) {
    const base::Time now = nativeWallNow(nativeSchedule);
    // The cached directory is loaded before the saved selection is looked up, because outside the
    // default id a selection can only be found in a directory.
    if (auto bytes = readNativeRealmCache(s.cache)) {
      auto cached = launchercontrol210::ParseAndVerifyRealmDirectory(*bytes, keyBytes(s.key), now);
      if (cached) {
        s.catalog = std::move(*cached);
        s.digest = base::sha256Hex(*bytes);
      }
    }
    const std::string saved = s.preference.empty() ? "" : readLauncherSetting(s.preference);
    std::optional<std::string> url = saved.empty() ? std::nullopt : s.find(saved, now);
    // The saved realm is the one already connected, so its client is kept.
    if (url && sameNativeRealmURL(*url, s.fallback)) {
      s.activeID = saved;
    } else if (url) {
      launcherConfig chosen = cfg;
      chosen.Server = *url;
      // If no client can be made for the saved realm, the launcher stays with the configured realm
      // and its initial id.
      if (auto client = remote(chosen)) {
        realm = std::move(*client);
        s.activeID = saved;
      }
    }
  }
  nativeRealms = std::move(s);
  applyGameTarget253(true);
}

// Returns the id of the realm the client points to, or an empty string when the directory does not
// confirm it. It calls no locking method, so the caller must hold mu.
std::string launcher::currentNativeRealmIDLocked(const base::Time& now) const {
  if (!realm || realm->url.host.empty()) return "";
  const std::string current = realm->endpoint("");
  const nativeRealmState& s = nativeRealms;
  if (cfg.GameRealmSelection) {
    auto target = s.gameTarget253(now);
    return target && sameNativeRealmURL(target->url, current) ? std::string(kDefaultRealmID) : "";
  }
  // Knowing the active id is not enough: its URL must still match, so a realm that moved to
  // another host or port is no longer current.
  if (auto url = s.find(s.activeID, now); url && sameNativeRealmURL(*url, current))
    return s.activeID;
  std::span<const Realm> list = s.servers(now);
  // The default id may stand for a realm the directory lists under its own id, which is then found
  // by URL.
  if (s.activeID == kDefaultRealmID) {
    for (const Realm& r : list)
      if (sameNativeRealmURL(r.URL(), current)) return r.ID;
  }
  if (list.empty() && sameNativeRealmURL(s.fallback, current)) return std::string(kDefaultRealmID);
  return "";
}

bool launcher::nativeRealmAllowedLocked() const {
  // Without a configured server there is nothing to compare with, so the realm is let through.
  if (nativeRealms.fallback.empty()) return true;
  return !currentNativeRealmIDLocked(nativeWallNow(nativeSchedule)).empty();
}

// The current id comes first, then an id and a name for each realm, so three realms give seven
// items. An empty first item means that no listed realm is current.
std::vector<std::string> launcher::nativeRealmFrame() const {
  std::lock_guard lock(mu);
  const base::Time now = nativeWallNow(nativeSchedule);
  const nativeRealmState& s = nativeRealms;
  const std::string id(kDefaultRealmID);
  if (cfg.GameRealmSelection) {
    auto target = s.gameTarget253(now);
    // The player has no choice here, so there is one entry, and a missing target shows as text in
    // the place of its name.
    return {currentNativeRealmIDLocked(now), id,
            target ? target->name : std::string(kNoGameTarget)};
  }
  std::span<const Realm> list = s.servers(now);
  if (!list.empty()) {
    std::vector<std::string> items{currentNativeRealmIDLocked(now)};
    for (const Realm& r : list) {
      items.push_back(r.ID);
      items.push_back(r.Name);
    }
    return items;
  }
  if (!s.fallback.empty()) return {currentNativeRealmIDLocked(now), id, s.fallbackName};
  return {id, id, std::string(kDefaultRealmName)};
}

// Cheap enough to call on every tick: it returns at once unless a directory is configured, no
// download runs and the interval is over. Testing and setting the flag under one lock keeps two
// downloads from running together.
void launcher::startNativeRealmDirectoryRefresh() {
  std::lock_guard lock(mu);
  nativeRealmState& s = nativeRealms;
  const base::Clock::Wall wall = nativeSchedule.clock->wallNow();
  if (s.source.empty() || s.refreshing || base::Time::fromSystem(wall).before(s.next)) return;
  s.refreshing = true;
  // Set at the start and not on success, so a failed download also waits the full interval.
  s.next = base::Time::fromSystem(wall + nativeSchedule.directoryInterval);
  DirectoryDownload job{s.client, s.source, s.key, s.cache};
  base::Context task = ctx.withCancel();
  // The task gets its own context below the launcher's, so either the stop function or the
  // launcher's end cancels the download.
  nativeTasks.start([task] { task.cancel(); },
                    [this, task, job = std::move(job)] {
                      base::CancelOnExit end(task);
                      runDirectoryDownload(*this, task, job);
                    });
}

}  // namespace duskgate
