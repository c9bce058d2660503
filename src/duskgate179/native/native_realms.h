// The bridge's realm directory state: the signed directory it holds, where
// it is cached, and the player's choice. Empty outside bridge mode.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "duskgate179/selfupdate/launcher_transfer210.h"
#include "duskgate179/startup/config.h"
#include "duskgate179/startup/secure_files210.h"
#include "launchercontrol210/realm_directory.h"
#include "net/https_client.h"

namespace duskgate {

struct remoteRealm;

// The realm the game's own choice leads to: its URL and the name shown.
struct GameTarget {
  std::string url;
  std::string name;
};

struct nativeRealmState {
  std::string source;             // the directory URL, normalised; empty: none usable
  std::string fallback;           // the configured Server, else the realm client's URL
  std::string fallbackName;       // ServerName, else the fixed default name
  std::array<uint8_t, 32> key{};  // the directory's Ed25519 public key
  std::string cache;              // <cache folder>/published.json
  std::string preference;         // <cache folder>/selection.json; empty with GameRealmSelection
  std::string activeID = "@default";
  launchercontrol210::RealmDirectory catalog;  // empty when none is held
  std::string digest;                          // SHA-256 of the held directory's bytes
  base::Time next = base::Time::zero();        // earliest next download
  std::shared_ptr<net::HttpsClient> client;    // for directory downloads
  bool refreshing = false;
  bool switching = false;

  // The held directory's servers while it has not expired at now, else none.
  std::span<const launchercontrol210::Realm> servers(const base::Time& now) const;
  // The URL of the realm id names: a directory entry, or "@default" for the
  // fallback while no unexpired directory is held.
  std::optional<std::string> find(std::string_view id, const base::Time& now) const;
  // Where the game's own realm choice leads, if anywhere.
  std::optional<GameTarget> gameTarget253(const base::Time& now) const;
};

// The name shown for the configured realm when ServerName is empty.
inline constexpr std::string_view kDefaultRealmName = "VHM Linux 外網服";
inline constexpr std::string_view kDefaultRealmID = "@default";

// The directory state for cfg and the realm client: without a usable
// directory URL, key or client only fallback, fallbackName and activeID are
// set. Reads no file.
nativeRealmState newNativeRealmState(const std::shared_ptr<remoteRealm>& client,
                                     const launcherConfig& cfg);

// The client directory downloads use: the realm client's own without caPEM,
// else a copy trusting the system roots plus caPEM's certificates; none
// without a realm client or when the roots cannot be built.
std::shared_ptr<net::HttpsClient> nativeRealmDirectoryClient(
    const std::shared_ptr<remoteRealm>& client, const std::string& caPEM);

// The cached directory's bytes; none unless the path is secure and names a
// regular file of at most 32768 bytes.
std::optional<std::string> readNativeRealmCache(const std::string& path);

// Verifies data at now and stores it at path under its cross-process lock,
// refusing a revision that goes back or conflicts with the held file
// ("區服列表版本回退或衝突"). Returns the verified directory even when the
// store failed; the error then says why. Blocks (the lock waits up to 15 s
// and no longer than ctx).
struct CachedRealmDirectory {
  std::optional<launchercontrol210::RealmDirectory> directory;  // set once data verified
  base::Error err;
};
CachedRealmDirectory cacheNativeRealmDirectory(const base::Context& ctx, std::string_view data,
                                               std::span<const uint8_t, 32> key,
                                               const std::string& path, const base::Time& now,
                                               const ControlLockOptions& lockOptions = {});

// The same server: scheme and host equal ignoring case, ports equal with a
// missing one read as 443. False when either does not parse with a host.
bool sameNativeRealmURL(std::string_view a, std::string_view b);

inline const base::Error ErrRealmRevisionBack = base::newError("區服列表版本回退或衝突");

// The bridge's clock and timers, as plain data so tests can drive them.
struct NativeSchedule {
  const base::Clock* clock = &base::systemClock();
  std::chrono::milliseconds directoryInterval{45000};
  LauncherTransferLimits directoryTransfer = kControlTransferLimits;
  std::chrono::milliseconds refreshOnline{30000};
  std::chrono::milliseconds refreshUnreachable{10000};
};

// The wall clock of the schedule, as the directory's times are compared.
inline base::Time nativeWallNow(const NativeSchedule& s) {
  return base::Time::fromSystem(s.clock->wallNow());
}

}  // namespace duskgate
