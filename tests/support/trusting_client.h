// Client options for the loopback test servers: trust their test CA and
// nothing else, so no test depends on the machine's roots.
#pragma once

#include <string>

#include "net/https_client.h"

namespace testsupport {

// Makes o trust only the test CA whose certificate is caPem; its other
// options stay as they are.
inline void trustTestCa(net::ClientOptions& o, const std::string& caPem) {
  o.tls.systemRoots = false;
  o.tls.extraRootsPem = {caPem};
}

// Default client options that trust only the test CA whose certificate is
// caPem.
inline net::ClientOptions trustingTestCa(const std::string& caPem) {
  net::ClientOptions o;
  trustTestCa(o, caPem);
  return o;
}

}  // namespace testsupport
