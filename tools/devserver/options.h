// devserver's command line. Every flag that changes behaviour has a twin in
// the script file (script.h) where it makes sense; flags add to what the
// script file says.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "devserver/script.h"

namespace devserver {

inline constexpr std::string_view kUsage =
    "usage: devserver [flags]\n"
    "  --state-dir DIR           where ca.pem is written (default: a temporary folder removed at "
    "exit)\n"
    "  --cert FILE --key FILE --ca FILE\n"
    "                            serve this leaf chain and key, and report this CA, instead of\n"
    "                            making a test CA and leaf at start\n"
    "  --host NAME               a DNS name the made leaf carries too (repeatable; it always\n"
    "                            carries localhost and 127.0.0.1)\n"
    "  --realm-port N --content-port N --control-port N\n"
    "                            fixed ports on 127.0.0.1 (default: free ones)\n"
    "  --tree DIR                the publisher's route tree to serve\n"
    "  --route-prefix PATH       where the tree is served (default /webroot; \"\" for /)\n"
    "  --release-status FILE     the realm's release status (default: the tree's status.json)\n"
    "  --request-log FILE        append every request as a JSON line\n"
    "  --script FILE             accounts, invites and faults as JSON (see README)\n"
    "  --account USER:PASSWORD   an account that exists from the start (repeatable)\n"
    "  --invite CODE             an invite code, good once (repeatable)\n"
    "  --require-invite          registration needs an invite\n"
    "  --register-status 200|201|204\n"
    "  --region CODE             the region answer (default TW)\n"
    "  --fail PATH=STATUS        answer requests for PATH with STATUS (repeatable)\n"
    "  --delay PATH=MS           delay the answer to PATH (repeatable)\n"
    "  --document NAME=FILE      serve FILE as the document NAME, as it is (repeatable)\n"
    "  --payload NAME=FILE       sign FILE at start as the document NAME (repeatable)\n"
    "  --control-key FILE        private key file (publish keygen) for control, control-v2\n"
    "                            and regional payloads\n"
    "  --realms-key FILE         private key file for the realms payload\n"
    "  --verbose                 every request on standard error, not only refusals\n";

struct Options {
  std::string stateDir;
  std::string certFile, keyFile, caFile;
  std::vector<std::string> hosts;
  uint16_t realmPort = 0, contentPort = 0, controlPort = 0;
  std::string tree;
  std::string routePrefix = "/webroot";
  std::string releaseStatus;
  std::string requestLog;
  std::map<std::string, std::string> documents;
  std::map<std::string, std::string> payloads;
  std::string controlKey, realmsKey;
  bool verbose = false;
  ScriptFile script;
};

// The flags after the program name. Errors are usage errors, worded for the
// operator; the script file is read here too, so its errors come the same way.
base::Result<Options> parseOptions(std::span<char* const> args);

}  // namespace devserver
