// install_bench: one complete install (or repair) of a published release,
// timed, for bench/install_bench.sh to set against the bare cost of
// downloading and hashing the same bytes.
//
//   install_bench install --root R --mirror URL --manifest F --key K --ca CA
//   install_bench repair  --root R --mirror URL --manifest F --key K --ca CA
//   install_bench update  --root R --mirror URL --base-manifest B --manifest F --key K --ca CA
//
// F is the signed manifest envelope (for update the target, B the installed
// release's), K the release public key file (as `publish keygen` writes
// it), CA a PEM file trusted for the mirror. Prints
// "<mode> <seconds> s, peak RSS <MiB> MiB" and key=value lines for scripts;
// update adds changed_chunk_bytes, what it should have to download.
// Exit codes: 0 done, 2 usage error, 1 any other failure.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "clientdist/delta_update.h"
#include "clientdist/install.h"
#include "clientdist/manifest.h"
#include "clientdist/progress.h"
#include "net/https_client.h"
#include "publish/publisher.h"
#include "self_stats.h"

namespace {

constexpr std::string_view kUsage =
    "usage: install_bench install|repair|update --root <folder> --mirror <https URL>\n"
    "                     [--base-manifest <envelope file>] --manifest <envelope file>\n"
    "                     --key <public key file> --ca <PEM file>\n"
    "       (--base-manifest: update only, and required there)\n";

int usage(std::string_view problem) {
  fmt::print(stderr, "install_bench: {}\n{}", problem, kUsage);
  return 2;
}

int fail(std::string_view what) {
  fmt::print(stderr, "install_bench: {}\n", what);
  return 1;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::map<std::string, std::string>> parseFlags(int argc, char** argv,
                                                             std::string& problem) {
  const std::string mode = argv[1];
  std::map<std::string, std::string> flags;
  for (int i = 2; i < argc; i += 2) {
    std::string name = argv[i];
    if (name != "--root" && name != "--mirror" && name != "--manifest" && name != "--key" &&
        name != "--ca" && (name != "--base-manifest" || mode != "update")) {
      problem = "unknown argument " + name;
      return std::nullopt;
    }
    if (i + 1 == argc) {
      problem = name + " needs a value";
      return std::nullopt;
    }
    flags[name] = argv[i + 1];
  }
  for (const char* name : {"--root", "--mirror", "--manifest", "--key", "--ca"}) {
    if (!flags.contains(name)) {
      problem = std::string(name) + " is required";
      return std::nullopt;
    }
  }
  if (mode == "update" && !flags.contains("--base-manifest")) {
    problem = "--base-manifest is required";
    return std::nullopt;
  }
  return flags;
}

base::Result<clientdist::Manifest> loadManifest(const std::string& path, const std::string& key) {
  std::optional<std::string> envelope = readFile(path);
  if (!envelope) return base::errorf("cannot read {}", path);
  return clientdist::Verify(*envelope, key);
}

// Bytes of the distinct chunks target has and installed does not: what an update
// that reuses every local chunk still has to download.
int64_t changedChunkBytes(const clientdist::Manifest& installed,
                          const clientdist::Manifest& target) {
  std::set<std::string> have;
  for (const clientdist::File& f : installed.Files)
    for (const clientdist::Chunk& c : f.Chunks) have.insert(c.SHA256.hex());
  int64_t bytes = 0;
  for (const clientdist::File& f : target.Files)
    for (const clientdist::Chunk& c : f.Chunks)
      if (have.insert(c.SHA256.hex()).second) bytes += c.Size;
  return bytes;
}

// Adds the time spent in each phase, so a slow run shows where it went. A
// listening launcher pays for its progress events; so does the benchmark.
struct PhaseClock {
  int64_t events = 0;
  std::map<std::string, double> seconds;
  std::string phase;
  std::chrono::steady_clock::time_point phaseStart = std::chrono::steady_clock::now();

  void onProgress(const clientdist::Progress& p) {
    events++;
    if (p.Phase == phase) return;
    auto now = std::chrono::steady_clock::now();
    if (!phase.empty()) seconds[phase] += std::chrono::duration<double>(now - phaseStart).count();
    phase = p.Phase;
    phaseStart = now;
  }
};

// The engine's step hooks, timed: between phases they show which step of an
// attempt (assembly, folder syncs, receipt, the cache's clean-up) took the time.
struct StepClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last = start;
  std::string name = "start";
  std::map<std::string, double> seconds;

  void onStep(std::string_view next) {
    auto now = std::chrono::steady_clock::now();
    seconds[name] += std::chrono::duration<double>(now - last).count();
    name = std::string(next);
    last = now;
  }
};
StepClock* steps = nullptr;
void onStep(int, std::string_view name) {
  if (steps) steps->onStep(name);
}

int run(const std::string& mode, const std::map<std::string, std::string>& flags) {
  base::Result<std::string> key = publish::readPublicKey(flags.at("--key"));
  if (!key) return fail(key.error().message());
  base::Result<clientdist::Manifest> m = loadManifest(flags.at("--manifest"), *key);
  if (!m) return fail(fmt::format("{}: {}", flags.at("--manifest"), m.error().message()));
  std::optional<clientdist::Manifest> baseRelease;
  if (mode == "update") {
    base::Result<clientdist::Manifest> b = loadManifest(flags.at("--base-manifest"), *key);
    if (!b) return fail(fmt::format("{}: {}", flags.at("--base-manifest"), b.error().message()));
    baseRelease = std::move(*b);
  }
  std::optional<std::string> ca = readFile(flags.at("--ca"));
  if (!ca) return fail("cannot read " + flags.at("--ca"));

  net::ClientOptions client;
  client.tls.systemRoots = false;
  client.tls.extraRootsPem = {*ca};
  PhaseClock clock;
  clientdist::ProgressFunc progress = [&](const clientdist::Progress& p) { clock.onProgress(p); };
  const std::vector<std::string> mirrors = {flags.at("--mirror")};

  StepClock stepClock;
  steps = &stepClock;
  clientdist::detail::installStepTestHook = onStep;
  clientdist::detail::updateStepTestHook = onStep;
  auto start = std::chrono::steady_clock::now();
  base::Result<std::string> dir =
      baseRelease
          ? clientdist::InstallUpdate(base::Context::background(), &client, flags.at("--root"),
                                      &*baseRelease, &*m, progress, mirrors)
          : clientdist::Install(base::Context::background(), flags.at("--root"), *m, mirrors,
                                &client, progress);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stepClock.onStep("end");
  steps = nullptr;
  if (!dir) return fail(mode + ": " + dir.error().message());

  long peak = bench::statusKiB("VmHWM");
  int64_t bytes = 0;
  for (const clientdist::File& f : m->Files) bytes += f.Size;
  for (const auto& [name, secs] : clock.seconds) fmt::print("phase {} {:.3f} s\n", name, secs);
  for (const auto& [name, secs] : stepClock.seconds)
    if (secs >= 0.005) fmt::print("step {} {:.3f} s\n", name, secs);
  fmt::print("{} {:.3f} s, {:.1f} MiB/s, peak RSS {:.1f} MiB, {} progress events\n", mode, seconds,
             double(bytes) / (1 << 20) / seconds, double(peak) / 1024, clock.events);
  fmt::print("wall_seconds={:.3f}\npeak_rss_kib={}\nrelease_bytes={}\nversion_dir={}\n", seconds,
             peak, bytes, *dir);
  if (baseRelease) fmt::print("changed_chunk_bytes={}\n", changedChunkBytes(*baseRelease, *m));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("a mode is required");
  std::string mode = argv[1];
  if (mode != "install" && mode != "repair" && mode != "update")
    return usage("unknown mode " + mode);
  std::string problem;
  std::optional<std::map<std::string, std::string>> flags = parseFlags(argc, argv, problem);
  if (!flags) return usage(problem);
  return run(mode, *flags);
}
