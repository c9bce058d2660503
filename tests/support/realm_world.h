// A world for the bridge launcher's realm tests: keys made at run time, a
// release published into a route tree, devserver flags that serve it with a
// signed realm directory, and in-process signing of other directories for
// the odd answers a scripted server gives. Header-only: only the launcher's
// tests use it, and they link the publisher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/time.h"
#include "clientdist/manifest.h"
#include "publish/publisher.h"
#include "publish/signed_documents.h"
#include "support/temp_dir.h"

namespace testsupport {

struct RealmWorld {
  TempDir dir{"dg-realm-world"};
  std::string releaseSeed, releaseKey;  // the release signing pair
  std::string realmsSeed, realmsKey;    // the realm directory pair

  RealmWorld() {
    EXPECT_FALSE(publish::keygen(dir.join("release.key"), dir.join("release.pub")));
    EXPECT_FALSE(publish::keygen(dir.join("realms.key"), dir.join("realms.pub")));
    releaseSeed = publish::readPrivateKey(dir.join("release.key")).value();
    releaseKey = publish::readPublicKey(dir.join("release.pub")).value();
    realmsSeed = publish::readPrivateKey(dir.join("realms.key")).value();
    realmsKey = publish::readPublicKey(dir.join("realms.pub")).value();
  }

  std::string realmsKeyHex() const { return base::hexEncode(realmsKey); }
  std::string tree() const { return dir.join("tree"); }
  // The release status devserver reads on every request.
  std::string statusFile() const { return dir.join("status.json"); }

  // Publishes files (entry "Bin/Game.exe") into the tree. With announce the
  // release status names it at once; else it only lies in the tree.
  clientdist::Manifest publish(const std::map<std::string, std::string>& files,
                               const std::string& version, bool announce = true,
                               bool login = true) {
    const std::string source = "src-" + version;
    for (const auto& [path, content] : files) dir.writeFile(source + "/" + path, content);
    publish::ReleaseOptions o;
    o.seed = releaseSeed;
    o.source = dir.join(source);
    o.out = tree();
    o.version = version;
    o.entry = "Bin/Game.exe";
    o.chunkSize = 4096;
    o.login = login;
    o.admission = login;
    auto m = publish::publishRelease(o);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return {};
    status[m->Identity] = dir.readFile("tree/status.json");
    if (announce) announceStatus(status[m->Identity]);
    return *m;
  }

  // Rewrites the release status; devserver answers with it from now on.
  void announceStatus(const std::string& text) const { dir.writeFile("status.json", text); }

  // devserver flags: the tree, the status file, and the realm directory
  // payload signed at start with the realms key.
  std::vector<std::string> devserverArgs(const std::string& realmsPayload,
                                         std::vector<std::string> extra = {}) const {
    dir.writeFile("realms.payload", realmsPayload);
    std::vector<std::string> args{"--tree",           tree(),
                                  "--release-status", statusFile(),
                                  "--realms-key",     dir.join("realms.key"),
                                  "--payload",        "realms=" + dir.join("realms.payload")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // A realm directory signed with the realms key, valid at `at`.
  std::string signRealms(const std::string& payload, const base::Time& at) const {
    auto signed_ =
        publish::signDocument(publish::DocumentKind::realmDirectory, realmsSeed, payload, at);
    EXPECT_TRUE(signed_) << signed_.error().message();
    return signed_ ? *signed_ : "";
  }

  // The status text publish wrote for each release identity.
  std::map<std::string, std::string> status;
};

// A directory payload: revision, lifetime [issued, expires] and the servers
// as JSON objects' members ("\"id\":...,\"name\":...,\"ip\":...,\"port\":N").
inline std::string realmsPayload(uint64_t revision, const std::string& issuedAt,
                                 const std::string& expiresAt,
                                 const std::vector<std::string>& servers) {
  std::string list;
  for (const std::string& s : servers) list += (list.empty() ? "{" : ",{") + s + "}";
  return "{\"schema\":1,\"revision\":" + std::to_string(revision) + ",\"issuedAt\":\"" + issuedAt +
         "\",\"expiresAt\":\"" + expiresAt + "\",\"servers\":[" + list + "]}";
}

inline std::string realmEntry(const std::string& id, const std::string& name, const std::string& ip,
                              const std::string& port) {
  return "\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"ip\":\"" + ip + "\",\"port\":" + port;
}

}  // namespace testsupport
