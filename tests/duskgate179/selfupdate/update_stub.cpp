// A small stand-in for an old or a new launcher (and for a native shell) in
// the self-update tests: a real executable whose own file the helper hashes,
// waits for, replaces and starts. Versions differ by bytes appended to copies
// of this file, which still run.
//
//   (no arguments)                 the running old launcher or shell: waits until
//                                  $STUB_RELEASE exists (at most 60 s), then exits 0
//   --update-ack210 <stage>        a started new launcher or shell; $STUB_ACK says what it
//   --native-update-ack242 <stage> does: "write" (healthy = own digest, then wait as
//                                  above), "write-exit" (then exit 0), "exit" (exit 3 at
//                                  once), "hang" (wait as above)
//   --update-recovered210          a restored launcher: appends "recovered\n" to
//                                  $STUB_RECOVERED and exits 0
//   --ping                         exits 0
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/crypto.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void awaitRelease() {
  const std::string release = env("STUB_RELEASE");
  if (release.empty()) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool writeHealthy(const std::string& stage) {
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  const std::string digest = base::sha256Hex(bytes);
  const std::string tmp = stage + "/.stub-healthy", final = stage + "/healthy";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(digest.data(), 1, digest.size(), f) == digest.size();
  return (std::fclose(f) == 0) && ok && std::rename(tmp.c_str(), final.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 1) {
    awaitRelease();
    return 0;
  }
  if (first == "--ping") return 0;
  if (first == "--update-recovered210") {
    std::ofstream(env("STUB_RECOVERED"), std::ios::app) << "recovered\n";
    return 0;
  }
  if ((first == "--update-ack210" || first == "--native-update-ack242") && argc == 3) {
    const std::string mode = env("STUB_ACK");
    if (mode == "exit") return 3;
    if (mode == "write" || mode == "write-exit") {
      if (!writeHealthy(argv[2])) return 4;
      if (mode == "write-exit") return 0;
    }
    awaitRelease();
    return 0;
  }
  return 2;
}
