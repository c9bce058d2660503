// tools/devserver as a real child process for network tests: started with
// the flags a test gives, its JSON line read, its request log parsed, and a
// client that trusts its CA. Also a raw TLS connection for what the HTTPS
// client will not send (garbage, unsafe targets, CONNECT and the bytes of a
// tunnel).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "net/https_client.h"
#include "net/tls_conn.h"
#include "support/temp_dir.h"

namespace testsupport {

// The line devserver prints once it serves.
struct DevServerInfo {
  std::string Realm, Content, Control, Routes;
  uint16_t RealmPort = 0, ContentPort = 0, ControlPort = 0;
  std::string CA;
  std::string RequestLog;
  std::string ControlKey, RealmsKey;
  int64_t Pid = 0;

  static constexpr auto jsonFields() {
    using base::json::field;
    return std::tuple{field("realm", &DevServerInfo::Realm),
                      field("realmPort", &DevServerInfo::RealmPort),
                      field("content", &DevServerInfo::Content),
                      field("contentPort", &DevServerInfo::ContentPort),
                      field("control", &DevServerInfo::Control),
                      field("controlPort", &DevServerInfo::ControlPort),
                      field("routes", &DevServerInfo::Routes),
                      field("ca", &DevServerInfo::CA),
                      field("requestLog", &DevServerInfo::RequestLog),
                      field("controlKey", &DevServerInfo::ControlKey),
                      field("realmsKey", &DevServerInfo::RealmsKey),
                      field("pid", &DevServerInfo::Pid)};
  }
};

// One line of the request log (the members tests look at).
struct DevServerLogEntry {
  uint64_t Seq = 0;
  std::string Event, Server, Method, Target, Path;
  int64_t Status = 0;
  std::string Host, Authorization;
  std::vector<std::string> Cookies;
  std::string Alpn;
  uint64_t BytesIn = 0, BytesOut = 0;
  std::string Note;

  static constexpr auto jsonFields() {
    using base::json::field;
    using E = DevServerLogEntry;
    return std::tuple{field("seq", &E::Seq),
                      field("event", &E::Event),
                      field("server", &E::Server),
                      field("method", &E::Method),
                      field("target", &E::Target),
                      field("path", &E::Path),
                      field("status", &E::Status),
                      field("host", &E::Host),
                      field("authorization", &E::Authorization),
                      field("cookies", &E::Cookies),
                      field("alpn", &E::Alpn),
                      field("bytesIn", &E::BytesIn),
                      field("bytesOut", &E::BytesOut),
                      field("note", &E::Note)};
  }
};

struct DevServerExit {
  int code = -1;  // exit code; 128 + signal when killed
  std::string stderrText;
};

class DevServerProcess {
 public:
  // The devserver built beside the tests.
  static std::string binary();

  // Starts devserver with --state-dir and --request-log in a fresh folder
  // and args after them, and waits (up to 30 s) for its JSON line. Aborts
  // the test program, printing devserver's standard error, when it exits or
  // stays silent instead: no test can do anything useful without it.
  explicit DevServerProcess(std::vector<std::string> args = {});
  // stop(), recording a test failure unless devserver ended with 0 (so a
  // crash under the sanitizers fails the test that caused it).
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  // Runs devserver with args to its end (up to 30 s), for start-up failures.
  static DevServerExit runToExit(const std::vector<std::string>& args);

  const DevServerInfo& info() const { return info_; }
  const TempDir& dir() const { return dir_; }
  std::string caPem() const;
  std::string stderrText() const;

  // Client options trusting only devserver's CA.
  net::ClientOptions clientOptions() const;
  std::shared_ptr<net::HttpsClient> client() const;

  // The request log as it stands.
  std::vector<DevServerLogEntry> log() const;
  // The log once done(log) holds, waiting up to 10 s for lines written after
  // the client saw its answer (a tunnel's end); records a failure if never.
  std::vector<DevServerLogEntry> logOnce(
      const std::function<bool(const std::vector<DevServerLogEntry>&)>& done) const;
  // The log once it records `count` closed tunnels.
  std::vector<DevServerLogEntry> logOnceTunnelsClosed(size_t count) const;

  // SIGTERM, then waits for the exit; idempotent. The exit code.
  int stop();

 private:
  TempDir dir_{"dg-devserver"};
  int pid_ = -1;
  int exitCode_ = -1;
  DevServerInfo info_;
};

// One TLS connection to 127.0.0.1:port made with the project's TLS pieces,
// verified against caPem. Every call is bounded by a 10 s deadline.
class RawTlsConnection {
 public:
  // alpn: the protocols offered; none when empty.
  RawTlsConnection(uint16_t port, const std::string& caPem,
                   std::vector<std::string> alpn = {"http/1.1"});
  base::Error write(std::string_view bytes);
  // Whatever arrives next (at least one byte), or an error at the end.
  base::Result<std::string> readSome();
  // Reads until text holds delim; gives everything read.
  base::Result<std::string> readUntil(std::string_view delim);
  // Reads until the server closes; gives everything read, a clean or
  // abrupt end alike.
  std::string readToEnd();

 private:
  base::Error connectError_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<net::TlsConn> conn_;
  std::string pending_;
};

}  // namespace testsupport
