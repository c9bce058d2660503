// The page program of the browser test: a launcher whose realm and download
// route are a loopback test server holding a small published release, behind
// the real local web page. It prints the page's two address lines on standard
// output and serves until its standard input ends (the interrupt of this
// program), then exits 0, or 1 with the reason on standard error.
//
//   web_page_fixture [--state unconfirmed|confirmed]
//
// unconfirmed: the install folder waits for the player's confirmation;
// confirmed: the install starts at once.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "base/crypto.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/install_location.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "platform/fd_stream.h"
#include "publish/publisher.h"
#include "support/https_test_server.h"
#include "support/launcher_config_fixture.h"
#include "support/manifest_builder.h"
#include "support/served_page.h"
#include "support/temp_dir.h"
#include "support/trusting_client.h"

namespace {

namespace fs = std::filesystem;

int fail(const std::string& what) {
  std::fprintf(stderr, "web_page_fixture: %s\n", what.c_str());
  return 1;
}

// The release's files, published into tmp/routes and served under /r, its
// status as the realm's release status.
base::Error publishRelease(const testsupport::TempDir& tmp, testsupport::HttpsTestServer& server,
                           const std::string& seed) {
  const std::map<std::string, std::string> files = {
      {"Bin/Game.exe", testsupport::noise(300 << 10, "exe")},
      {"Content/base.pak", testsupport::noise(2 << 20, "pak")},
      {"readme.txt", "Test zone client.\n"}};
  for (const auto& [path, content] : files) tmp.writeFile("src/" + path, content);
  publish::ReleaseOptions opts;
  opts.seed = seed;
  opts.source = tmp.join("src");
  opts.out = tmp.join("routes");
  opts.version = "0.9.3";
  opts.entry = "Bin/Game.exe";
  opts.chunkSize = 64 << 10;
  auto m = publish::publishRelease(opts);
  if (!m) return m.error();
  for (const auto& e : fs::recursive_directory_iterator(tmp.join("routes"))) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), tmp.join("routes")).generic_string();
    server.serveFile("/r/" + rel, tmp.readFile("routes/" + rel));
  }
  const std::string status = tmp.readFile("routes/status.json");
  server.serveFile("/realm/v1/release", status);
  server.serveFile("/r/channel.json", status);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string state = "unconfirmed";
  if (argc == 3 && std::string(argv[1]) == "--state") state = argv[2];
  if ((argc != 1 && argc != 3) || (state != "unconfirmed" && state != "confirmed"))
    return fail("usage: web_page_fixture [--state unconfirmed|confirmed]");

  duskgate::ScopedBuildSettings settings(testsupport::plainRouteBuild());
  testsupport::TempDir tmp("dg-browser");
  testsupport::HttpsTestServer server;
  auto keys = base::ed25519Generate();
  if (!keys) return fail(keys.error().message());
  if (base::Error err = publishRelease(tmp, server, keys->privateKey)) return fail(err.message());
  tmp.writeFile("ca.pem", server.certs().caPem);
  tmp.makeDir("user");

  // Declared after the server and the folder, so its tasks end first.
  duskgate::launcher l;
  duskgate::launcherConfig realmCfg;
  realmCfg.Server = server.baseURL();
  realmCfg.TrustedCA = tmp.join("ca.pem");
  auto realm = duskgate::remote(realmCfg);
  if (!realm) return fail(realm.error().message());
  l.realm = *realm;
  auto client = net::HttpsClient::create(testsupport::trustingTestCa(server.certs().caPem));
  if (!client) return fail(client.error().message());
  l.downloadClient = *client;
  l.cfg.UserDir = tmp.join("user");
  l.cfg.InstallRoot = tmp.join("Veyrholm-QJ版");
  l.cfg.releaseKey = keys->publicKey;
  l.cfg.Mirrors = {server.baseURL() + "/r"};
  l.installRoot = l.cfg.InstallRoot;
  l.releaseView.Message = std::string(duskgate::kInstallRootConfirmMessage);

  testsupport::ServedPage page(l);
  if (base::Error err = page.setupError()) return fail(err.message());
  if (state == "confirmed") (void)l.confirmInstallRoot();
  platform::FdWriter out(1);
  if (base::Error err = out.write(page.printed())) return fail(err.message());

  platform::FdReader in(0);
  char scratch[256];
  for (;;) {
    auto n = in.read(scratch);
    if (!n || *n == 0) break;
  }
  if (base::Error err = page.interrupt()) return fail(err.message());
  return 0;
}
