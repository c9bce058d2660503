// A real nginx serving a folder over HTTPS on 127.0.0.1, for end-to-end
// tests that should meet a production web server rather than our own
// scripted one. It runs as the current user from a generated configuration
// in a temporary folder; nothing outside that folder is written.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace testsupport {

inline constexpr const char* kNginxBinary = "/usr/sbin/nginx";

class NginxServer {
 public:
  // Whether kNginxBinary can be run here.
  static bool available();

  // Starts nginx serving the files under root (GET and HEAD, no directory
  // listings, no compression) on a free port with TLS 1.2 and 1.3 and the
  // leaf of certs, and returns once the port accepts connections. Blocks up
  // to about 10 s. Aborts the test program, printing nginx's error log,
  // when it cannot start: a test can do nothing useful without it.
  explicit NginxServer(std::string root, TestCertificates certs = makeTestCertificates());
  // Stops nginx (fast shutdown) and waits for it to exit.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  uint16_t port() const { return port_; }
  std::string baseURL() const;  // "https://127.0.0.1:<port>"
  const TestCertificates& certs() const { return certs_; }

  // The paths of the requests answered so far, in order, as sent (query
  // included). Logged without buffering, so a request whose answer the
  // client has read is listed.
  std::vector<std::string> requestedPaths() const;

 private:
  bool tryStart();  // false when the port was taken meanwhile
  std::string config() const;

  std::string root_;
  TestCertificates certs_;
  TempDir dir_{"dg-nginx"};
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport

// Skips the current test when nginx is not installed. Use in a test body or
// a fixture's SetUp.
#define DG_SKIP_WITHOUT_NGINX()                                           \
  do {                                                                    \
    if (!::testsupport::NginxServer::available())                         \
      GTEST_SKIP() << ::testsupport::kNginxBinary << " is not installed"; \
  } while (0)
