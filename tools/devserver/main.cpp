// devserver: the test server (the realm) and the operator's servers (content
// routes, control server) on 127.0.0.1, for tests and the demo. It prints one
// JSON line with its addresses once every port accepts, then serves until
// SIGINT or SIGTERM. Exit codes: 0 stopped by a signal, 2 usage error, 1 any
// other failure at start. See README.md beside this file.
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "devserver/accounts.h"
#include "devserver/content_routes.h"
#include "devserver/control_world.h"
#include "devserver/http_server.h"
#include "devserver/local_files.h"
#include "devserver/options.h"
#include "devserver/realm_api.h"
#include "devserver/request_log.h"
#include "devserver/script.h"
#include "support/test_ca.h"

namespace devserver {
namespace {

constexpr size_t kIoThreads = 4;
// Bounds the release status however it is read, from the file given or from the tree.
constexpr size_t kMaxStatusBytes = 64 * 1024;
constexpr size_t kMaxPemBytes = 1024 * 1024;

// The line printed at start; the tests/support wrapper reads it.
struct Info {
  std::string Realm, Content, Control, Routes;
  uint16_t RealmPort = 0, ContentPort = 0, ControlPort = 0;
  std::string CA;
  std::string RequestLog;
  std::string ControlKey, RealmsKey;  // hex public keys of the signing keys given
  int64_t Pid = 0;

  // The wrapper finds values by these keys, so renaming one here breaks it, while the C++ member
  // names can change freely.
  static constexpr auto jsonFields() {
    using base::json::field;
    using base::json::omitEmpty;
    return std::tuple{field("realm", &Info::Realm),
                      field("realmPort", &Info::RealmPort),
                      field("content", &Info::Content),
                      field("contentPort", &Info::ContentPort),
                      field("control", &Info::Control),
                      field("controlPort", &Info::ControlPort),
                      field("routes", &Info::Routes),
                      field("ca", &Info::CA),
                      field("requestLog", &Info::RequestLog, omitEmpty),
                      field("controlKey", &Info::ControlKey, omitEmpty),
                      field("realmsKey", &Info::RealmsKey, omitEmpty),
                      field("pid", &Info::Pid)};
  }
};

// Returns the exit code of a failed start, so run() can report and leave in one statement. Usage
// errors are printed by main() and exit with 2 instead.
int failed(const base::Error& err) {
  fmt::print(stderr, "devserver: {}\n", err.message());
  return 1;
}

// The folder for ca.pem: the one given, or a fresh one that goes at exit.
class StateDir {
 public:
  // A given folder is used as it stands: it is neither created here nor removed at exit, since
  // owned_ stays false. Otherwise an empty TMPDIR counts as unset, and mkdtemp replaces the XXXXXX
  // in pattern in place, so path_ takes the real name only after the call succeeds.
  base::Error open(const std::string& given) {
    if (!given.empty()) {
      path_ = given;
      return {};
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/devserver-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return base::sysError("mkdtemp", pattern, errno);
    path_ = pattern;
    owned_ = true;
    return {};
  }
  ~StateDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (owned_) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

struct Identity {
  TlsIdentity tls;
  std::string caPath;
};

// Yields the chain and key all three listeners share, plus the path of the CA to report. Testing
// certFile alone is enough because parseOptions() accepts --cert, --key and --ca only together.
base::Result<Identity> identityOf(const Options& o, const StateDir& state) {
  Identity id;
  if (!o.certFile.empty()) {
    base::Result<std::string> chain = readLocalFile(o.certFile, kMaxPemBytes);
    if (!chain) return chain.error();
    base::Result<std::string> key = readLocalFile(o.keyFile, kMaxPemBytes);
    if (!key) return key.error();
    id.tls = {std::move(*chain), std::move(*key)};
    // Absolute, because whoever reads the printed line may have another working folder. The CA
    // file is not read here; only its path is reported.
    id.caPath = std::filesystem::absolute(o.caFile).string();
    return id;
  }
  testsupport::TestCertificateOptions certOpts;
  for (const std::string& h : o.hosts) certOpts.dnsNames.push_back(h);
  testsupport::TestCertificates certs = testsupport::makeTestCertificates(certOpts);
  id.tls = {certs.leafPem, certs.leafKeyPem};
  id.caPath = std::filesystem::absolute(state.path() + "/ca.pem").string();
  std::FILE* f = std::fopen(id.caPath.c_str(), "we");
  if (f == nullptr) return base::sysError("create", id.caPath, errno);
  bool ok = std::fwrite(certs.caPem.data(), 1, certs.caPem.size(), f) == certs.caPem.size();
  // fclose flushes what fwrite may only have buffered, so a full disk can show up first here. It
  // stands left of && so that the file is closed even after a short write.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return base::sysError("write", id.caPath, errno);
  return id;
}

// Where the realm reads the release status on every request.
base::Result<std::function<base::Result<std::string>()>> releaseSource(const Options& o) {
  // The given file wins over the tree's. It is opened by path again on each call, so a replaced
  // file shows up in the next answer without a restart.
  if (!o.releaseStatus.empty()) {
    std::string path = o.releaseStatus;
    return std::function<base::Result<std::string>()>(
        [path] { return readLocalFile(path, kMaxStatusBytes); });
  }
  // Having no source does not fail the start; each call returns this error instead.
  if (o.tree.empty()) {
    return std::function<base::Result<std::string>()>(
        []() -> base::Result<std::string> { return base::newError("no release status given"); });
  }
  base::Result<platform::Fd> tree = openFolder(o.tree);
  if (!tree) return tree.error();
  // std::function needs a copyable callable, so its copies share one folder handle. status.json is
  // opened anew beneath it on each call, which picks up a replaced file, and kNonBlock keeps a
  // FIFO in its place from holding up an I/O thread.
  auto dir = std::make_shared<platform::Fd>(std::move(*tree));
  return std::function<base::Result<std::string>()>([dir]() -> base::Result<std::string> {
    base::Result<platform::Fd> fd =
        platform::openBeneath(*dir, "status.json", platform::kReadOnly | platform::kNonBlock);
    if (!fd) return fd.error();
    return platform::readUpTo(*fd, kMaxStatusBytes);
  });
}

base::Result<std::unique_ptr<Accounts>> accountsOf(const ScriptFile& s) {
  auto accounts = std::make_unique<Accounts>(
      Accounts::Settings{s.RequireInvite, int(s.RegisterStatus), uint64_t(s.MaxLoginFailures)});
  for (const ScriptAccount& a : s.Accounts) {
    // One refused account fails the whole start rather than leaving a server that lacks it.
    if (base::Error err = accounts->add(a.Username, a.Password)) return err;
  }
  for (const std::string& code : s.Invites) accounts->addInvite(code);
  return accounts;
}

std::string urlOf(uint16_t port) { return fmt::format("https://127.0.0.1:{}", port); }

int run(const Options& o, const sigset_t& stopSignals) {
  // Declared first so that it is destroyed last: a temporary folder outlives the listeners and the
  // loop, and is also removed on each early return below.
  StateDir state;
  if (base::Error err = state.open(o.stateDir)) return failed(err);
  base::Result<Identity> id = identityOf(o, state);
  if (!id) return failed(id.error());

  Loop loop;
  // All three ports are bound before the documents are loaded, because the placeholders need the
  // real port numbers and a port given as 0 is settled only by binding.
  base::Result<std::unique_ptr<Listener>> realm =
      Listener::bind(loop, "realm", o.realmPort, id->tls);
  if (!realm) return failed(realm.error());
  base::Result<std::unique_ptr<Listener>> content =
      Listener::bind(loop, "content", o.contentPort, id->tls);
  if (!content) return failed(content.error());
  base::Result<std::unique_ptr<Listener>> control =
      Listener::bind(loop, "control", o.controlPort, id->tls);
  if (!control) return failed(control.error());

  Info info;
  info.RealmPort = (*realm)->port();
  info.ContentPort = (*content)->port();
  info.ControlPort = (*control)->port();
  info.Realm = urlOf(info.RealmPort);
  info.Content = urlOf(info.ContentPort);
  info.Control = urlOf(info.ControlPort);
  info.Routes = info.Content + o.routePrefix;
  info.CA = id->caPath;
  info.RequestLog = o.requestLog;
  info.Pid = ::getpid();

  base::Time now = base::Time::fromSystem(std::chrono::system_clock::now());
  // A minute in the past, so a client whose clock runs up to 60 seconds behind does not see a
  // document issued in the future. Both times are computed once, at start; expiry is 30 * 86400 =
  // 2,592,000 seconds after it.
  base::Time issued = base::Time::fromUnix(now.unixSeconds - 60);
  base::Time expires = base::Time::fromUnix(now.unixSeconds + 30 * 86400);
  std::map<std::string, std::string> placeholders = {
      {"realmURL", info.Realm},
      {"realmIP", "127.0.0.1"},
      {"realmPort", std::to_string(info.RealmPort)},
      {"contentURL", info.Content},
      {"contentPort", std::to_string(info.ContentPort)},
      {"controlURL", info.Control},
      {"controlPort", std::to_string(info.ControlPort)},
      {"routeURL", info.Routes},
      {"issuedAt", base::formatRFC3339(issued)},
      {"expiresAt", base::formatRFC3339(expires)},
  };
  WorldSources sources{o.documents, o.payloads, o.controlKey, o.realmsKey};
  base::Result<ControlWorld> world = ControlWorld::load(sources, placeholders, now);
  if (!world) return failed(world.error());
  info.ControlKey = world->controlPublicKey();
  info.RealmsKey = world->realmsPublicKey();

  base::Result<std::unique_ptr<Accounts>> accounts = accountsOf(o.script);
  if (!accounts) return failed(accounts.error());
  base::Result<std::function<base::Result<std::string>()>> status = releaseSource(o);
  if (!status) return failed(status.error());
  platform::Fd tree;
  // Without --tree the content router is handed an empty handle. This one is separate from the
  // handle releaseSource() keeps for the status.
  if (!o.tree.empty()) {
    base::Result<platform::Fd> fd = openFolder(o.tree);
    if (!fd) return failed(fd.error());
    tree = std::move(*fd);
  }
  base::Result<std::unique_ptr<RequestLog>> log = RequestLog::open(o.requestLog, o.verbose);
  if (!log) return failed(log.error());

  // The I/O threads use the script, routers and log by reference, yet these locals are destroyed
  // before loop. That works because loop.stop() joins the threads before the return; a new early
  // return after loop.run() would have to stop the loop first.
  Script script(o.script.Rules);
  RealmRouter realmRouter(**accounts, std::move(*status));
  ContentRouter contentRouter(std::move(tree), ContentSettings{o.routePrefix, o.script.Region},
                              *world);
  ControlRouter controlRouter(*world);
  (*realm)->start(realmRouter, script, **log);
  (*content)->start(contentRouter, script, **log);
  (*control)->start(controlRouter, script, **log);
  loop.run(kIoThreads);

  fmt::print("{}\n", base::json::encode(info));
  // Stdout into a pipe is fully buffered, so without the flush the line would stay in memory while
  // this thread waits below and the reader would wait with it.
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  fmt::print(stderr, "devserver: stopping on signal {}\n", signal);
  loop.stop();
  return 0;
}

}  // namespace
}  // namespace devserver

int main(int argc, char** argv) {
  // argc may be 0, and the test then gives an empty span instead of a size that wraps around.
  std::span<char* const> args(argv + 1, size_t(argc > 0 ? argc - 1 : 0));
  // Help is recognised only as the sole argument. Beside other flags it reaches parseOptions(),
  // which does not know it, and the exit code is 2.
  if (args.size() == 1 &&
      (std::string_view(args[0]) == "--help" || std::string_view(args[0]) == "-h")) {
    fmt::print("{}", devserver::kUsage);
    return 0;
  }
  base::Result<devserver::Options> o = devserver::parseOptions(args);
  if (!o) {
    fmt::print(stderr, "devserver: {}\n{}", o.error().message(), devserver::kUsage);
    return 2;
  }
  // Blocked before any thread starts, so only sigwait below ever takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // New threads inherit this mask. Left unblocked, either signal would by default end the process
  // at once, and run() could not stop the loop or remove its temporary folder.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  return devserver::run(*o, stop);
}
