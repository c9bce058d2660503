// The operator's documents and where the launcher finds them:
//
//   name           served at                                  signed as (key)
//   control        control  /launcher/v1/policy               control  (control key)
//   control-v2     control  /launcher/v2/policy and
//                  content  <route prefix>/launcher/v2/policy.json
//                                                             control  (control key)
//   realms         control  /launcher/v1/realms               realms   (realm directory key)
//   regional       content  /regional/policy.json             regional (control key)
//   links          control  /launcher/v1/links                unsigned
//   announcements  control  /launcher/v1/announcements        unsigned
//
// Each comes either as a file served byte for byte (made beforehand, e.g. by
// "publish sign-control"), or as a payload that devserver signs at start
// with a key file that "publish keygen" wrote, through the publisher's own
// signing code. Payloads (and unsigned documents given as payloads) may hold
// placeholders filled in first, so a document can name the ports devserver
// got: {{realmURL}} {{realmIP}} {{realmPort}} {{contentURL}} {{contentPort}}
// {{controlURL}} {{controlPort}} {{routeURL}} (content URL + route prefix),
// {{issuedAt}} (a minute ago) and {{expiresAt}} (in 30 days).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "devserver/http_server.h"

namespace devserver {

struct WorldSources {
  std::map<std::string, std::string> files;     // name -> file served as it is
  std::map<std::string, std::string> payloads;  // name -> payload file, signed at start
  std::string controlKeyFile;                   // private key files
  std::string realmsKeyFile;
};

class ControlWorld {
 public:
  // Reads, fills in and signs every document. Errors name the document:
  // an unknown name, a file that cannot be read, an unknown placeholder, a
  // payload without the key it needs, or the signer's refusal.
  static base::Result<ControlWorld> load(const WorldSources& sources,
                                         const std::map<std::string, std::string>& placeholders,
                                         const base::Time& now);

  // The document's bytes; nullptr when none was given.
  const std::string* document(std::string_view name) const;
  // Hex public keys of the signing keys given; empty when none.
  const std::string& controlPublicKey() const { return controlPublicKey_; }
  const std::string& realmsPublicKey() const { return realmsPublicKey_; }

 private:
  std::map<std::string, std::string, std::less<>> documents_;
  std::string controlPublicKey_, realmsPublicKey_;
};

// {{name}} replaced by values[name] everywhere in text; an unknown name or
// an unclosed "{{" is an error.
base::Result<std::string> fillPlaceholders(std::string_view text,
                                           const std::map<std::string, std::string>& values);

// The control server: the documents above at their paths, 404 elsewhere.
class ControlRouter : public Router {
 public:
  explicit ControlRouter(const ControlWorld& world) : world_(world) {}
  Reply route(const Request& req) override;

 private:
  const ControlWorld& world_;
};

}  // namespace devserver
