/*
 * Derives the helper program's path from this program's own, has the kernel choose loopback ports,
 * probes a port by listening on it and reads files back; the functions share no state.
 */
#include "support/local_world.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/path.h"
#include "platform/process_paths.h"

namespace testsupport {

std::string fakeGameBinary() {
  // The first ".." cancels the program's file name and the second its directory, so /b/tests/x
  // leads to /b/tools/fakegame.
  auto exe = platform::executablePath();
  return exe ? platform::cleanPath(*exe + "/../../tools/fakegame") : std::string();
}

std::vector<std::string> freeLoopbackPorts(size_t n) {
  std::vector<int> held;
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero, so bind picks a free port and getsockname tells which.
    socklen_t len = sizeof sa;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    out.push_back("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
    held.push_back(fd);
  }
  // Held until all are chosen, so no two are the same.
  for (int fd : held) ::close(fd);
  return out;
}

bool portFree(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without this, old connections in TIME_WAIT could make the bind fail; a socket still listening
  // on the port makes it fail regardless.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

std::string readAll(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  // "a\n\nb" gives "a" and an empty line; "b" has no line feed and is dropped.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

}  // namespace testsupport
