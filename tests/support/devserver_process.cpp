/*
 * Runs the devserver binary as a child process for tests and offers a raw TLS connection for
 * talking to a server byte by byte. The constructor spawns the child, waits for one JSON line on
 * its standard output and keeps the decoded details, which the client options later use to find
 * the CA. The request log and the standard error live as files in the object's folder and are read
 * afresh on each call. Stopping sends SIGTERM, and the destructor expects exit code 0.
 * RawTlsConnection keeps a connection error and returns it from later reads and writes.
 */
#include "support/devserver_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/io_pool.h"
#include "net/tls.h"
#include "support/self_child.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartWait = 30s;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "DevServerProcess: %s\n", what.c_str());
  std::abort();
}

// fork and exec devserver; stdout to the pipe's write end (or /dev/null
// when outFd < 0), stderr to errPath.
int spawn(const std::vector<std::string>& args, int outFd, const std::string& errPath) {
  // The argument array is built before the fork, because allocating memory in the child of a
  // threaded process can deadlock. The pointers in argv point into these strings, which must stay
  // unchanged until exec.
  std::vector<std::string> all = {DevServerProcess::binary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid > 0) return pid;
  // Only async-signal-safe calls from here to exec.
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Opened close-on-exec, but dup2 clears that flag on the copies, so descriptors 0, 1 and 2
  // survive exec while the originals do not.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (err < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(outFd >= 0 ? outFd : null, 1) < 0 ||
      ::dup2(err, 2) < 0)
    ::_exit(127);
  ::close_range(3, ~0u, 0);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for pid up to wait; SIGKILL after that. Its exit code.
int reap(int pid, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG makes this a poll every 5 ms, so the deadline holds even if the child hangs. After
    // the deadline the child is killed and then waited for without a limit, which leaves no zombie
    // behind.
    if (::waitpid(pid, &status, WNOHANG) == pid) return exitCodeOf(status);
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return exitCodeOf(status);
}

// One line from fd, waiting up to the deadline; nullopt at EOF or time-out.
std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    // The time left is worked out anew in each round, so a child that sends its line byte by byte
    // cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char c = 0;
    // Reading one byte at a time takes nothing beyond the newline. A last line without a newline
    // is dropped at EOF.
    ssize_t got = ::read(fd, &c, 1);
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

base::json::ReadOptions lenient() {
  return base::json::ReadOptions{base::json::Mode::lenient, "trailing data"};
}

// The 10 s count from the call, so each TLS step gets its own full allowance.
net::Deadline soon() {
  return net::Deadline{std::chrono::steady_clock::now() + 10s,
                       base::newError("raw TLS step took over 10 s")};
}

}  // namespace

std::string DevServerProcess::binary() {
  // The environment variable wins over the path compiled in.
  if (const char* env = std::getenv("DG_DEVSERVER_BINARY")) return env;
  return DG_DEVSERVER_BINARY;
}

DevServerProcess::DevServerProcess(std::vector<std::string> args) {
  std::vector<std::string> all = {"--state-dir", dir_.path(), "--request-log",
                                  dir_.join("requests.jsonl")};
  all.insert(all.end(), args.begin(), args.end());
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe failed");
  pid_ = spawn(all, pipeFds[1], dir_.join("stderr.txt"));
  ::close(pipeFds[1]);
  // The parent has closed its copy of the write end by now. Otherwise a child that dies early
  // would bring no EOF and the read would wait the full kStartWait.
  std::optional<std::string> line =
      readLine(pipeFds[0], std::chrono::steady_clock::now() + kStartWait);
  ::close(pipeFds[0]);
  if (!line) {
    // The child is reaped before its standard error is read, so the text is complete when it goes
    // into the message.
    int code = reap(pid_, 1s);
    pid_ = -1;
    die("devserver did not start (exit " + std::to_string(code) + "):\n" + stderrText());
  }
  base::Result<DevServerInfo> info = base::json::decode<DevServerInfo>(*line, lenient());
  if (!info) die("devserver printed an unreadable line: " + *line);
  info_ = std::move(*info);
}

DevServerProcess::~DevServerProcess() {
  int code = stop();
  EXPECT_EQ(code, 0) << "devserver did not end cleanly; its standard error:\n" << stderrText();
}

int DevServerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    exitCode_ = reap(pid_, 10s);
    // Forgetting the pid makes a second call, such as the destructor's after a test's own stop,
    // return the saved code instead of signalling a pid the system may have given to another
    // process.
    pid_ = -1;
  }
  return exitCode_;
}

// Meant for arguments with which the server ends by itself. One that keeps running is killed after
// kStartWait and reports 137.
DevServerExit DevServerProcess::runToExit(const std::vector<std::string>& args) {
  TempDir dir("dg-devserver");
  std::string errPath = dir.join("stderr.txt");
  int pid = spawn(args, -1, errPath);
  DevServerExit out;
  out.code = reap(pid, kStartWait);
  out.stderrText = readWholeFile(errPath);
  return out;
}

std::string DevServerProcess::caPem() const { return readWholeFile(info_.CA); }

std::string DevServerProcess::stderrText() const { return readWholeFile(dir_.join("stderr.txt")); }

net::ClientOptions DevServerProcess::clientOptions() const {
  net::ClientOptions o;
  // With the system roots off, the server's own CA is the one root the client accepts.
  o.tls.systemRoots = false;
  o.tls.extraRootsPem = {caPem()};
  o.connectTimeout = 10s;
  o.headerTimeout = 10s;
  o.readTimeout = 10s;
  return o;
}

std::shared_ptr<net::HttpsClient> DevServerProcess::client() const {
  base::Result<std::shared_ptr<net::HttpsClient>> c = net::HttpsClient::create(clientOptions());
  if (!c) die("client: " + c.error().message());
  return *c;
}

std::vector<DevServerLogEntry> DevServerProcess::log() const {
  std::vector<DevServerLogEntry> out;
  std::istringstream in(readWholeFile(dir_.join("requests.jsonl")));
  for (std::string line; std::getline(in, line);) {
    base::Result<DevServerLogEntry> e = base::json::decode<DevServerLogEntry>(line, lenient());
    if (!e) {
      // An unreadable line fails the test but does not stop the reading, so the remaining entries
      // are still returned.
      ADD_FAILURE() << "unreadable request log line: " << line;
      continue;
    }
    out.push_back(std::move(*e));
  }
  return out;
}

std::vector<DevServerLogEntry> DevServerProcess::logOnceTunnelsClosed(size_t count) const {
  return logOnce([count](const std::vector<DevServerLogEntry>& entries) {
    // The count must match exactly. If more tunnels have closed than asked for, the wait runs out
    // and the test fails.
    return static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) {
             return e.Event == "tunnel-closed";
           })) == count;
  });
}

std::vector<DevServerLogEntry> DevServerProcess::logOnce(
    const std::function<bool(const std::vector<DevServerLogEntry>&)>& done) const {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::vector<DevServerLogEntry> entries = log();
    if (done(entries)) return entries;
    if (std::chrono::steady_clock::now() > deadline) {
      // The failure is not fatal and the last entries read are returned, so the caller must be
      // ready for a log that lacks what it waited for.
      ADD_FAILURE() << "the request log never held what the test waits for";
      return entries;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// ---- raw TLS ---------------------------------------------------------------

RawTlsConnection::RawTlsConnection(uint16_t port, const std::string& caPem,
                                   std::vector<std::string> alpn) {
  net::TlsOptions o;
  o.systemRoots = false;
  o.extraRootsPem = {caPem};
  o.alpn = std::move(alpn);
  base::Result<std::shared_ptr<boost::asio::ssl::context>> tls = net::makeTlsContext(o);
  if (!tls) {
    // conn_ is not created on this path, so write and readSome have to check connectError_ before
    // they touch it.
    connectError_ = tls.error();
    return;
  }
  tls_ = *tls;
  conn_ = std::make_shared<net::TlsConn>(net::sharedIoContext(), *tls_);
  connectError_ =
      conn_->connect(base::Context::background(), soon(), "127.0.0.1", port, "127.0.0.1");
}

base::Error RawTlsConnection::write(std::string_view bytes) {
  if (connectError_) return connectError_;
  return conn_->write(base::Context::background(), soon(), std::string(bytes));
}

base::Result<std::string> RawTlsConnection::readSome() {
  if (connectError_) return connectError_;
  // Bytes left over from readUntil come first, without touching the network, which keeps the
  // stream in order.
  if (!pending_.empty()) return std::exchange(pending_, {});
  // The buffer is shared with the callback below, so it lives as long as the pending read may
  // write to it.
  auto buf = std::make_shared<std::vector<char>>(16384);
  base::Result<size_t> n = conn_->run(
      base::Context::background(), soon(), "read", [conn = conn_, buf](net::TlsConn::Done done) {
        conn->stream().async_read_some(boost::asio::buffer(*buf), std::move(done));
      });
  if (!n) return n.error();
  return std::string(buf->data(), *n);
}

base::Result<std::string> RawTlsConnection::readUntil(std::string_view delim) {
  std::string got;
  // The search covers everything received so far, so a delimiter split over two reads is still
  // found. A read error ends the call and the bytes gathered until then are not returned.
  while (got.find(delim) == std::string::npos) {
    base::Result<std::string> more = readSome();
    if (!more) return more.error();
    got += *more;
  }
  // What follows the delimiter stays for the next read.
  size_t end = got.find(delim) + delim.size();
  // With the delimiter "\n" and "ab\ncd" received, "ab\n" is returned and "cd" waits here.
  pending_ = got.substr(end);
  return got.substr(0, end);
}

std::string RawTlsConnection::readToEnd() {
  std::string got;
  for (;;) {
    base::Result<std::string> more = readSome();
    // Any error counts as the end, a time-out as much as a close, so the caller cannot tell them
    // apart. A failed connection gives an empty string.
    if (!more) return got;
    got += *more;
  }
}

}  // namespace testsupport
