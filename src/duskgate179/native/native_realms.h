// The bridge's realm directory state: the signed directory it holds, where
// it is cached, and the player's choice. Empty outside bridge mode.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/time.h"
#include "launchercontrol210/realm_directory.h"
#include "net/https_client.h"

namespace duskgate {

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
};

}  // namespace duskgate
