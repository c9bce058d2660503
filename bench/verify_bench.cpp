// Verify of the largest manifest the limits allow, against the floor of
// hashing its payload once with SHA-256 and once with SHA-512 (the hashes
// Verify cannot avoid: identity and Ed25519).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "clientdist/manifest.h"
#include "support/manifest_builder.h"
#include "support/test_signer.h"

namespace {

struct LargestRelease {
  testsupport::TestSigner signer;
  std::string payload;
  std::string envelope;
};

// 20,000 files holding 1 to 9 chunks each, 100,000 chunks in all, with chunk
// sizes spread over 1 byte to 4 MiB so size tokens vary in length.
clientdist::Manifest largestManifest() {
  clientdist::Manifest m;
  m.Version = "2024.06.11-rc_3";
  m.Entry = "Content/Paks/pak00000/file_00000.exe";
  uint64_t seed = 0x9E3779B97F4A7C15u;
  int chunkIndex = 0;
  for (size_t i = 0; i < clientdist::kMaxFiles; i++) {
    clientdist::File f;
    f.Path = fmt::format("Content/Paks/pak{:05}/file_{:05}.{}", i / 40, i, i == 0 ? "exe" : "pak");
    f.SHA256 = base::sha256Hex(f.Path);
    for (size_t n = 1 + 2 * (i % 5); n > 0; n--) {  // 1, 3, 5, 7, 9: five on average
      seed = seed * 6364136223846793005u + 1442695040888963407u;
      clientdist::Chunk c;
      // A random shift spreads sizes over many magnitudes, not just near 4 MiB.
      c.Size = 1 + int64_t(((seed >> 33) % (4u << 20)) >> (seed >> 60));
      c.SHA256 = base::sha256Hex(std::to_string(chunkIndex++));
      f.Size += c.Size;
      f.Chunks.push_back(std::move(c));
    }
    m.Files.push_back(std::move(f));
  }
  return m;
}

const LargestRelease& release() {
  static const LargestRelease* r = [] {
    auto* out = new LargestRelease;
    clientdist::Manifest m = largestManifest();
    out->payload = base::json::encode(m);
    out->envelope = testsupport::signEnvelope(out->signer, out->payload);
    base::Result<clientdist::Manifest> check =
        clientdist::Verify(out->envelope, out->signer.publicKey());
    if (!check) {
      std::fprintf(stderr, "benchmark release does not verify: %s\n",
                   check.error().message().c_str());
      std::exit(1);
    }
    std::fprintf(stderr, "payload %zu bytes, envelope %zu bytes, %zu files\n", out->payload.size(),
                 out->envelope.size(), check->Files.size());
    return out;
  }();
  return *r;
}

void BM_Verify(benchmark::State& state) {
  const LargestRelease& r = release();
  for (auto _ : state) {
    base::Result<clientdist::Manifest> m = clientdist::Verify(r.envelope, r.signer.publicKey());
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.envelope.size()));
}

void BM_Sha256PlusSha512(benchmark::State& state) {
  const LargestRelease& r = release();
  for (auto _ : state) {
    base::Digest256 a = base::sha256(r.payload);
    std::string b = base::sha512(r.payload);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.payload.size()));
}

BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256PlusSha512)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual and keeps the fastest real time per benchmark.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      double t = run.GetAdjustedRealTime();
      auto [it, fresh] = best.try_emplace(run.run_name.function_name, t);
      if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> best;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  release();  // build outside the timed runs
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto verify = reporter.best.find("BM_Verify");
  auto floor = reporter.best.find("BM_Sha256PlusSha512");
  if (verify != reporter.best.end() && floor != reporter.best.end() && floor->second > 0)
    std::printf("Verify / (SHA-256 + SHA-512) ratio: %.2f (goal <= 3.00)\n",
                verify->second / floor->second);
  return 0;
}
