/*
 * Runs a real nginx as a child process out of a private temporary folder. The constructor stores
 * the leaf certificate and key there, then picks a port and calls tryStart, up to five times. Each
 * try writes nginx.conf for the current port_, spawns the binary and polls until it accepts
 * connections or has exited. pid_ ties the steps together: it is positive while there is a child
 * to stop and reap, and the destructor does nothing otherwise. Request paths come back through the
 * access log, which requestedPaths reads from disk.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/self_child.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Ends the whole test program, so callers need no error path behind it and tryStart can finish
// without a return value.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "NginxServer: %s\n", what.c_str());
  std::abort();
}

// A port the kernel just handed out and nobody holds; nginx may still lose
// it to someone else before it binds, which tryStart notices.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0 from the zeroed addr, which makes bind choose a port; getsockname then
  // reads the choice back in network byte order, hence the ntohs below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("cannot find a free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // On loopback a port without a listener refuses at once, so this blocking connect suits the
  // polling loop in tryStart.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx started as root hands its workers to "nobody", who could not read
// our private temporary folders; keep them as the user we are.
std::string userLine() {
  // Only a root master can switch its workers to another user, so for anyone else the directive is
  // left out.
  if (::geteuid() != 0) return "";
  const passwd* pw = ::getpwuid(::geteuid());
  const group* gr = ::getgrgid(::getegid());
  if (pw == nullptr || gr == nullptr) die("cannot name the current user");
  return fmt::format("user {} {};\n", pw->pw_name, gr->gr_name);
}

// Returns the child's pid at once. A failed exec is not reported here: it shows later as exit
// status 127, when tryStart reaps the child.
pid_t spawn(const std::vector<std::string>& args, const std::string& outputPath) {
  // Built before the fork, because allocating in the child could block on a heap lock that another
  // thread held at that moment. The pointers borrow from args, which must stay alive until exec.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid > 0) return pid;
  // Only async-signal-safe calls from here to exec.
  int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 leaves the copies at 0, 1 and 2 without close-on-exec, so they survive exec; close_range
  // then drops everything from 3 up, so nginx inherits none of the test's own sockets or files.
  if (out < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
    ::_exit(127);
  ::close_range(3, ~0u, 0);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

}  // namespace

bool NginxServer::available() { return ::access(kNginxBinary, X_OK) == 0; }

NginxServer::NginxServer(std::string root, TestCertificates certs)
    : root_(std::move(root)), certs_(std::move(certs)) {
  dir_.writeFile("leaf.pem", certs_.leafPem);
  dir_.writeFile("leaf.key", certs_.leafKeyPem);
  // Only a lost port leads to another round, with a newly chosen port; other start failures abort
  // inside tryStart.
  for (int attempt = 0; attempt < 5; attempt++) {
    port_ = freePort();
    if (tryStart()) return;
  }
  die("no free port could be kept long enough for nginx to bind it");
}

NginxServer::~NginxServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 500 polls of 10 ms give nginx about 5 s to leave after SIGTERM. Past that it is killed, and
  // the blocking waitpid reaps it so that no zombie remains.
  for (int i = 0; i < 500; i++) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string NginxServer::baseURL() const { return fmt::format("https://127.0.0.1:{}", port_); }

std::vector<std::string> NginxServer::requestedPaths() const {
  std::vector<std::string> out;
  std::istringstream in(readWholeFile(dir_.join("access.log")));
  // The log format is the request URI alone, so one line is one request.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string NginxServer::config() const {
  const std::string d = dir_.path();
  // fmt takes single braces as arguments, so nginx's own are doubled. "daemon off" keeps the
  // master in the spawned process; otherwise pid_ would name a parent that exits at once. The temp
  // paths replace built-in defaults that an ordinary user may not be able to write.
  return fmt::format(
      "daemon off;\n"
      "master_process on;\n"
      "worker_processes 2;\n"
      "{user}"
      "pid {d}/nginx.pid;\n"
      "error_log {d}/error.log warn;\n"
      "events {{ worker_connections 256; }}\n"
      "http {{\n"
      "  types {{ application/json json; }}\n"
      "  default_type application/octet-stream;\n"
      "  log_format paths '$request_uri';\n"
      "  access_log {d}/access.log paths;\n"
      "  client_body_temp_path {d}/client_body;\n"
      "  proxy_temp_path {d}/proxy;\n"
      "  fastcgi_temp_path {d}/fastcgi;\n"
      "  uwsgi_temp_path {d}/uwsgi;\n"
      "  scgi_temp_path {d}/scgi;\n"
      "  sendfile on;\n"
      "  server {{\n"
      "    listen 127.0.0.1:{port} ssl;\n"
      "    ssl_certificate {d}/leaf.pem;\n"
      "    ssl_certificate_key {d}/leaf.key;\n"
      "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      "    root {root};\n"
      "    location / {{ autoindex off; }}\n"
      "  }}\n"
      "}}\n",
      fmt::arg("user", userLine()), fmt::arg("d", d), fmt::arg("port", port_),
      fmt::arg("root", root_));
}

bool NginxServer::tryStart() {
  const std::string d = dir_.path();
  // Rewritten on each try because port_ has changed. The leftovers of an earlier try must go
  // before the spawn: an old pid file would pass the readiness check below too early.
  dir_.writeFile("nginx.conf", config());
  ::unlink((d + "/nginx.pid").c_str());
  ::unlink((d + "/error.log").c_str());
  // -e sets the log used before the configuration is read, so early errors land in the folder as
  // well.
  pid_ = spawn({kNginxBinary, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
               d + "/output.log");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so the destructor must not signal it.
      pid_ = -1;
      std::string log = readWholeFile(d + "/error.log") + readWholeFile(d + "/output.log");
      if (log.find("Address already in use") != std::string::npos) return false;
      die("nginx exited at start:\n" + log);
    }
    // The pid file is written after the listening socket is bound, so a
    // connection that succeeds then reaches our nginx and no one else.
    if (::access((d + "/nginx.pid").c_str(), F_OK) == 0 && accepts(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  die("nginx did not accept connections within 10 s:\n" + readWholeFile(d + "/error.log"));
}

}  // namespace testsupport
