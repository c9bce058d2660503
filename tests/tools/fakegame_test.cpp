// The stand-in game talking to relays, started as the launcher starts the
// client; loopback peers in the test stand for the relays and the tunnels'
// far ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/fakeshell_process.h"
#include "support/temp_dir.h"

namespace {

// A listener on 127.0.0.1 that serves each connection in turn.
class Peer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname() reads it back for
  // address(). The socket listens before the constructor returns, so a game started next can
  // connect at once and wait in the backlog.
  explicit Peer(std::function<void(int fd)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(sa.sin_port);
    // Started last, when fd_ and port_ are set, because the loop reads fd_ from its own thread. A
    // failed setup returns before this and leaves no thread.
    thread_ = std::jthread([this, serve](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit lets the loop come back to look at the stop request; a plain blocking
        // accept would hold up the destructor's join.
        if (::poll(&p, 1, 20) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        serve(c);
        ::close(c);
      }
    });
  }
  ~Peer() {
    // Assigning an empty jthread asks the old one to stop and joins it, so the socket is closed
    // after the loop's last use of it. A serve() still in recv holds this up until its connection
    // ends.
    thread_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Sends back what comes, with the byte at `flip` changed when it is set,
// until the game ends the connection or `limit` bytes have come.
std::function<void(int)> echo(size_t limit = SIZE_MAX, size_t flip = SIZE_MAX) {
  // The limits are captured by value and `seen` is local to the call, so the counts start afresh
  // with each connection.
  return [=](int fd) {
    char buf[8192];
    size_t seen = 0;
    while (seen < limit) {
      // Asking for no more than limit - seen ends the echo at exactly `limit` bytes; the return
      // then makes Peer close the connection.
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - seen), 0);
      if (n <= 0) return;
      // `flip` is an offset in the whole stream, not in this piece: with flip 40000 and a piece of
      // 8192 bytes starting at 36864, buf[3136] changes. The default SIZE_MAX lies beyond what a
      // run sends, so nothing changes.
      if (flip >= seen && flip < seen + size_t(n)) buf[flip - seen] ^= 0x5a;
      seen += size_t(n);
      // MSG_NOSIGNAL turns a write to a game that has gone into an error return; a SIGPIPE would
      // end the whole test program.
      if (::send(fd, buf, size_t(n), MSG_NOSIGNAL) != n) return;
    }
  };
}

// Returning without reading makes Peer close the connection right after accepting it.
void closeAtOnce(int) {}

// Answers one HTTP request and keeps its head.
struct PlatformPeer {
  std::mutex mu;
  std::string head;
  // Declared after mu and head because its thread uses both: it is built after them, and joined
  // before they are destroyed.
  Peer peer{[this](int fd) {
    std::string got;
    char buf[4096];
    // The head may come in several pieces, so reading goes on to the blank line that ends it, or
    // to the end of the connection.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    {
      // Stored before the answer goes out, so a game that has its answer has also left its head
      // here for requestHead().
      std::lock_guard lock(mu);
      head = got;
    }
    // The body is 12 bytes with its newline. Its two backslashes and the newline are there to be
    // escaped in the report.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n{\"k\":\"v\\\\\"}\n";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  }};
  std::string requestHead() {
    std::lock_guard lock(mu);
    return head;
  }
};

// A port nobody listens on.
std::string deadAddress() {
  // The kernel hands out a free port, and p's destructor closes it on return, so a later connect
  // to the address is refused.
  Peer p(closeAtOnce);
  return p.address();
}

struct GameRun {
  testsupport::TempDir dir{"dg-fakegame"};
  std::string report = dir.join("report.txt");

  platform::ChildProcess start(const std::vector<std::string>& vars) {
    std::vector<std::string> env = {"FAKEGAME_REPORT=" + report};
    env.insert(env.end(), vars.begin(), vars.end());
    // The launcher's own fixed command line, which leaves no room for ours.
    const std::string line = "\"" + std::string(DG_FAKEGAME_BINARY) +
                             "\" -execTest:True -serviceNetwork:live -windowed -ResX=1280 "
                             "-ResY=720 -d3d11 -onethread -norhithread -UserDir=\"" +
                             dir.join("user") + "\" -gameId:\"KESSOR2_VEYRHOLM\" -httpproxy=\"\"";
    auto child = platform::startProcess(DG_FAKEGAME_BINARY, line, dir.path(),
                                        testsupport::environmentWith(env));
    // A failed start is recorded without stopping the test, and the caller gets an empty
    // ChildProcess.
    EXPECT_TRUE(child) << child.error().message();
    return child ? std::move(*child) : platform::ChildProcess{};
  }
  // Report lines after the start block (those the relays gave).
  std::vector<std::string> relayLines() const {
    std::vector<std::string> lines;
    if (!dir.exists("report.txt")) return lines;
    const std::string text = dir.readFile("report.txt");
    // Text after the last newline is left out, so a caller that polls a running game does not take
    // a half-written line for a whole one.
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    // The start block ends with the signal sets.
    size_t first = 0;
    // The last match wins, so the two lines may come in either order: with them at indexes 8 and
    // 9, first is 10. With neither present the whole report is returned.
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind("SigIgn:", 0) == 0 || lines[i].rfind("SigBlk:", 0) == 0) first = i + 1;
    return {lines.begin() + long(first), lines.end()};
  }
  bool hasLine(const std::string& l) const {
    for (const std::string& x : relayLines())
      if (x == l) return true;
    return false;
  }
};

TEST(FakeGame, ReportsWhatTheRelaysGaveBack) {
  PlatformPeer platform;
  Peer lobby(echo());
  Peer world(echo(SIZE_MAX, 40000));
  GameRun g;
  auto child =
      g.start({"FAKEGAME_PLATFORM=" + platform.peer.address(), "FAKEGAME_LOBBY=" + lobby.address(),
               "FAKEGAME_WORLD=" + world.address(), "FAKEGAME_EXIT=9"});
  // The game must have ended before the report is read, or the lines below might not be complete.
  auto code = platform::waitProcess(child);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 9);

  const std::vector<std::string> lines = g.relayLines();
  ASSERT_EQ(lines.size(), 7u) << g.dir.readFile("report.txt");
  EXPECT_EQ(lines[0], "platform=200");
  // Backslashes and the newline are written as \x5c and \x0a, which keeps the body on one report
  // line.
  EXPECT_EQ(lines[1], R"(platform-body={"k":"v\x5c\x5c"}\x0a)");
  EXPECT_EQ(lines[2], "lobby=echoed sent=65536 got=65536");
  // The prefix is 11 characters, so the line has 43; substr(11) below compares what follows it.
  EXPECT_EQ(lines[3].size(), std::string("lobby-head=").size() + 32) << lines[3];
  // The byte changed at 40000 leaves the count at 65536, so it is the contents that must be found
  // to differ.
  EXPECT_EQ(lines[4], "world=differs sent=65536 got=65536");
  // The two tunnels carry different patterns.
  EXPECT_NE(lines[5].substr(11), lines[3].substr(11));
  EXPECT_EQ(lines[6], "relays=done");

  // The relay forwards only a request whose Host is its configured address
  // and that carries no Origin.
  const std::string head = platform.requestHead();
  EXPECT_EQ(head.rfind("GET /MobileAppConfigSdk/app/key HTTP/1.1\r\nHost: " +
                           platform.peer.address() + "\r\n",
                       0),
            0u)
      << head;
  EXPECT_EQ(head.find("Origin"), std::string::npos);
}

TEST(FakeGame, ReportsTunnelsThatFail) {
  Peer lobby(closeAtOnce);
  GameRun g;
  auto child = g.start({"FAKEGAME_LOBBY=" + lobby.address(), "FAKEGAME_WORLD=" + deadAddress(),
                        "FAKEGAME_PLATFORM=localhost:80", "FAKEGAME_PATTERN_BYTES=1000",
                        "FAKEGAME_RUN_MS=200"});
  auto code = platform::waitProcess(child);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  const std::vector<std::string> lines = g.relayLines();
  ASSERT_EQ(lines.size(), 5u) << g.dir.readFile("report.txt");
  EXPECT_EQ(lines[0], "platform=refused not an IPv4 address and port: localhost:80");
  // How much was sent before the close was noticed depends on timing, so the number is left open.
  // got=0 is certain, as closeAtOnce sends nothing.
  EXPECT_EQ(lines[1].rfind("lobby=closed sent=", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(" got=0"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "lobby-head=");
  EXPECT_EQ(lines[3], "world=refused Connection refused");
  EXPECT_EQ(lines[4], "relays=done");
}

TEST(FakeGame, HoldsItsTunnelsUntilItsTimeIsUp) {
  // The peer echoes the whole pattern, then ends the tunnel.
  Peer lobby(echo(1000));
  GameRun g;
  auto child = g.start({"FAKEGAME_LOBBY=" + lobby.address(), "FAKEGAME_PATTERN_BYTES=1000",
                        "FAKEGAME_RUN_MS=60000", "FAKEGAME_EXIT=4"});
  // Waits about 10 s at most, well under the game's 60000 ms, so a game still running below is one
  // that holds on after its peer has gone.
  for (int i = 0; i < 1000 && !g.hasLine("lobby-ended=peer"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(g.hasLine("lobby=echoed sent=1000 got=1000")) << g.dir.readFile("report.txt");
  EXPECT_TRUE(g.hasLine("lobby-ended=peer")) << g.dir.readFile("report.txt");
  int status = 0;
  // WNOHANG gives 0 for a child still running and does not reap it, which leaves the exit status
  // for waitProcess() to collect.
  EXPECT_EQ(::waitpid(child.pid, &status, WNOHANG), 0) << "ended before its time";
  ::kill(child.pid, SIGKILL);
  auto code = platform::waitProcess(child);
  ASSERT_TRUE(code);
  // A death by signal is told as 128 plus its number, here 137; a 4 would mean the game had ended
  // by itself.
  EXPECT_EQ(*code, 128 + SIGKILL);
}

}  // namespace
