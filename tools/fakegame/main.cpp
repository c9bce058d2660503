// Stands in for the game client in tests: writes its argv, working folder,
// environment, inherited descriptors, session and signal state to the file
// named by FAKEGAME_REPORT (one line each: "arg=", "cwd=", "env=", "openfd=<n>
// <what it names>" for every descriptor above 2 it was started with, "pid=",
// "pgid=", "session=", and "SigIgn:" and "SigBlk:" as /proc/self/status gives them),
// then talks to the launcher's relays, and exits with FAKEGAME_EXIT
// (default 0) once FAKEGAME_RUN_MS (default 0) have passed since it started.
//
// Settings come by environment variables because the launcher starts the
// client with a fixed command line that leaves no room for our own
// arguments, but passes its own environment on (only PATH and the CEF
// variables are replaced); a test sets these in the launcher's environment:
//   FAKEGAME_PLATFORM   address of the platform relay ("127.0.0.1:<port>"): one GET of
//                       FAKEGAME_PLATFORM_PATH (default "/MobileAppConfigSdk/app/key")
//                       with Host set to exactly this text and no Origin, as the relay
//                       forwards only such requests
//   FAKEGAME_LOBBY, FAKEGAME_WORLD  addresses of the tunnel relays: each gets
//                       FAKEGAME_PATTERN_BYTES (default 65536) bytes of a fixed pattern
//                       (every byte value, different per tunnel) and should send them
//                       back unchanged; the connection is then held until the end
//   FAKEGAME_IO_MS      time allowed for each exchange, connecting included (default 5000)
//   FAKEGAME_EXIT_WHEN  a path: once the run time is over, the game also waits until
//                       something exists there before it exits
// An unset address is skipped. The report gets, after the lines above:
//   platform=<status>|closed|timeout|refused <why>   and   platform-body=<body, bytes
//                       outside printable ASCII and "\" as \xNN, at most 256 bytes>
//   lobby=<outcome> sent=<n> got=<n>   outcome: echoed (the pattern came back whole),
//                       differs (other bytes came back), closed (the peer ended first),
//                       timeout, or "refused <why>" alone
//   lobby-head=<hex of the first 16 bytes that came back>
//   (the same two for world), then relays=done once all exchanges are over, and
//   lobby-ended=peer (or world-) when the peer ends a held tunnel before the time is up.
// Without any address none of these lines is written.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

long number(const char* name, long fallback) {
  const std::string text = variable(name);
  if (text.empty()) return fallback;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  return *end == '\0' && v >= 0 ? v : fallback;
}

int millisecondsLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// Report lines after the first block, each flushed so a watcher sees it.
class Report {
 public:
  explicit Report(bool used) {
    const std::string path = variable("FAKEGAME_REPORT");
    if (used && !path.empty()) f_ = std::fopen(path.c_str(), "a");
  }
  ~Report() {
    if (f_ != nullptr) std::fclose(f_);
  }
  void line(const std::string& text) {
    if (f_ == nullptr) return;
    std::fprintf(f_, "%s\n", text.c_str());
    std::fflush(f_);
  }

 private:
  FILE* f_ = nullptr;
};

// A non-blocking TCP connection to "a.b.c.d:port" within the time left;
// -1 with why set on failure.
int connectTo(const std::string& address, Clock::time_point until, std::string& why) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  const auto colon = address.rfind(':');
  char* end = nullptr;
  const long port =
      colon == std::string::npos ? -1 : std::strtol(address.c_str() + colon + 1, &end, 10);
  if (colon == std::string::npos || *end != '\0' || port < 1 || port > 65535 ||
      ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    why = "not an IPv4 address and port: " + address;
    return -1;
  }
  sa.sin_port = htons(uint16_t(port));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, millisecondsLeft(until)) != 1) {
    err = ETIMEDOUT;
  } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    err = errno;
  }
  if (err != 0) {
    why = std::strerror(err);
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string pattern(size_t n, unsigned seed) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; ++i) p[i] = char(uint8_t(i * 131 + (i >> 8) + seed * 17));
  return p;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

struct Tunnel {
  std::string name;
  int fd = -1;  // held until the end when still open
};

// Sends the pattern and reads back as many bytes, both at once so neither
// side's buffers can stall the other.
Tunnel exchange(Report& report, const std::string& name, const std::string& address, unsigned seed,
                size_t n, Clock::time_point until) {
  Tunnel t{name};
  std::string why;
  t.fd = connectTo(address, until, why);
  if (t.fd < 0) {
    report.line(name + "=refused " + why);
    return t;
  }
  const std::string sent = pattern(n, seed);
  std::string got;
  size_t written = 0;
  const char* outcome = nullptr;
  while (outcome == nullptr) {
    if (got.size() >= n) {
      outcome = got == sent ? "echoed" : "differs";
      break;
    }
    pollfd p{t.fd, short(POLLIN | (written < n ? POLLOUT : 0)), 0};
    const int left = millisecondsLeft(until);
    if (left == 0 || ::poll(&p, 1, left) == 0) {
      outcome = "timeout";
      break;
    }
    if (p.revents & POLLOUT) {
      ssize_t w =
          ::send(t.fd, sent.data() + written, std::min<size_t>(n - written, 16384), MSG_NOSIGNAL);
      if (w > 0) written += size_t(w);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t r = ::recv(t.fd, buf, sizeof buf, 0);
      if (r > 0) {
        got.append(buf, size_t(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        outcome = "closed";
        ::close(t.fd);
        t.fd = -1;
      }
    }
  }
  report.line(name + "=" + outcome + " sent=" + std::to_string(written) +
              " got=" + std::to_string(got.size()));
  report.line(name + "-head=" + hex(std::string_view(got).substr(0, 16)));
  return t;
}

void platformRequest(Report& report, const std::string& address, Clock::time_point until) {
  std::string why;
  int fd = connectTo(address, until, why);
  if (fd < 0) {
    report.line("platform=refused " + why);
    return;
  }
  std::string path = variable("FAKEGAME_PLATFORM_PATH");
  if (path.empty()) path = "/MobileAppConfigSdk/app/key";
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  size_t written = 0;
  std::string answer;
  const char* outcome = nullptr;
  while (outcome == nullptr && answer.size() <= 65536) {
    pollfd p{fd, short(POLLIN | (written < request.size() ? POLLOUT : 0)), 0};
    const int left = millisecondsLeft(until);
    if (left == 0 || ::poll(&p, 1, left) == 0) {
      outcome = "timeout";
      break;
    }
    if (p.revents & POLLOUT) {
      ssize_t w = ::send(fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
      if (w > 0) written += size_t(w);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        answer.append(buf, size_t(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  const auto headEnd = answer.find("\r\n\r\n");
  if (outcome == nullptr && (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12))
    outcome = "closed";
  if (outcome != nullptr) {
    report.line(std::string("platform=") + outcome);
    return;
  }
  report.line("platform=" + answer.substr(9, 3));
  const std::string body = headEnd == std::string::npos ? "" : answer.substr(headEnd + 4);
  report.line("platform-body=" + printable(std::string_view(body).substr(0, 256)));
}

// Holds the open tunnels until the time is up, noting the ones the peer ends.
void hold(Report& report, std::vector<Tunnel>& tunnels, Clock::time_point until) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Tunnel*> open;
    for (Tunnel& t : tunnels)
      if (t.fd >= 0) fds.push_back({t.fd, POLLIN, 0}), open.push_back(&t);
    const int left = millisecondsLeft(until);
    if (left == 0) break;
    if (fds.empty()) {
      ::poll(nullptr, 0, left);
      continue;
    }
    if (::poll(fds.data(), fds.size(), left) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t r = ::recv(open[i]->fd, buf, sizeof buf, 0);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
        report.line(open[i]->name + "-ended=peer");
        ::close(open[i]->fd);
        open[i]->fd = -1;
      }
    }
  }
  for (Tunnel& t : tunnels)
    if (t.fd >= 0) ::close(t.fd);
}

void writeStartReport(int argc, char** argv) {
  const char* report = std::getenv("FAKEGAME_REPORT");
  if (report == nullptr) return;
  // Descriptors the launcher should not have passed on, before opening ours
  // (but the listing's own), whatever their number.
  std::string inherited;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(fds)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || fd <= 2 || fd == ::dirfd(fds)) continue;
      char target[256] = {};
      const std::string link = "/proc/self/fd/" + std::string(e->d_name);
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      inherited += "openfd=" + std::to_string(fd) + " " + std::string(target, n > 0 ? n : 0) + "\n";
    }
    ::closedir(fds);
  } else {
    inherited += "openfd=unknown\n";
  }
  FILE* f = std::fopen(report, "w");
  if (f == nullptr) std::exit(100);
  for (int i = 0; i < argc; ++i) std::fprintf(f, "arg=%s\n", argv[i]);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) std::fprintf(f, "cwd=%s\n", cwd);
  for (char** e = environ; *e != nullptr; ++e) std::fprintf(f, "env=%s\n", *e);
  std::fputs(inherited.c_str(), f);
  std::fprintf(f, "pid=%d\n", int(getpid()));
  std::fprintf(f, "pgid=%d\n", int(getpgrp()));
  std::fprintf(f, "session=%s\n", getsid(0) == getpid() ? "own" : "inherited");
  // The ignored and blocked sets as exec left them.
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      std::string l(line);
      if (l.rfind("SigIgn:", 0) == 0 || l.rfind("SigBlk:", 0) == 0) std::fputs(line, f);
    }
    std::fclose(status);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const Clock::time_point started = Clock::now();
  writeStartReport(argc, argv);

  const std::string platform = variable("FAKEGAME_PLATFORM");
  const std::string lobby = variable("FAKEGAME_LOBBY");
  const std::string world = variable("FAKEGAME_WORLD");
  const bool relays = !platform.empty() || !lobby.empty() || !world.empty();
  Report report(relays);
  std::vector<Tunnel> tunnels;
  if (relays) {
    const auto io = std::chrono::milliseconds(number("FAKEGAME_IO_MS", 5000));
    const size_t n = size_t(number("FAKEGAME_PATTERN_BYTES", 65536));
    if (!platform.empty()) platformRequest(report, platform, Clock::now() + io);
    if (!lobby.empty())
      tunnels.push_back(exchange(report, "lobby", lobby, 1, n, Clock::now() + io));
    if (!world.empty())
      tunnels.push_back(exchange(report, "world", world, 2, n, Clock::now() + io));
    report.line("relays=done");
  }
  hold(report, tunnels, started + std::chrono::milliseconds(number("FAKEGAME_RUN_MS", 0)));
  // A test that looks at the running game ends it by making this file.
  const std::string gate = variable("FAKEGAME_EXIT_WHEN");
  while (!gate.empty() && ::access(gate.c_str(), F_OK) != 0) ::poll(nullptr, 0, 10);
  const char* code = std::getenv("FAKEGAME_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
