// A loopback HTTPS server that plays the control server, with a client that
// trusts its test CA, and the control URL the launcher would be configured
// with.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/https_client.h"
#include "support/https_test_server.h"
#include "support/trusting_client.h"

namespace testsupport {

struct LoopbackControlServer {
  LoopbackControlServer() {
    client = net::HttpsClient::create(trustingTestCa(server.certs().caPem)).value();
  }

  // The configured control URL, or another path on the same server.
  std::string url(std::string_view path = "/launcher/v1/policy") const {
    return server.baseURL() + std::string(path);
  }

  HttpsTestServer server;
  std::shared_ptr<net::HttpsClient> client;
};

}  // namespace testsupport
