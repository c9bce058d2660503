// Verify of the largest manifest the limits allow, against the floor of
// hashing its payload once with SHA-256 and once with SHA-512 (the hashes
// Verify cannot avoid: identity and Ed25519).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "clientdist/manifest.h"
#include "clientdist/manifest_read.h"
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

// Verify's steps one by one, so a slow Verify shows where its time goes.
void BM_PhaseEnvelope(benchmark::State& state) {
  const LargestRelease& r = release();
  for (auto _ : state) {
    auto signedBytes = clientdist::quickEnvelope(r.envelope);
    if (!signedBytes) state.SkipWithError("the quick reader left the envelope to the binder");
    benchmark::DoNotOptimize(signedBytes);
  }
}

// The general path, for envelopes the quick reader leaves to the binder.
void BM_PhaseEnvelopeBinder(benchmark::State& state) {
  const LargestRelease& r = release();
  for (auto _ : state) {
    auto env = base::json::decode<clientdist::envelope>(r.envelope);
    auto payload = base::base64Decode(env->Payload);
    auto signature = base::base64Decode(env->Signature);
    benchmark::DoNotOptimize(payload);
    benchmark::DoNotOptimize(signature);
  }
}

void BM_PhaseSignature(benchmark::State& state) {
  const LargestRelease& r = release();
  std::string signature = r.signer.sign(r.payload);
  for (auto _ : state)
    benchmark::DoNotOptimize(base::ed25519Verify(r.signer.publicKey(), r.payload, signature));
}

// Decoding and freeing timed apart: each manifest is freed outside the
// decode's timing and decoded outside the free's.
template <class Decode>
void decodeTimed(benchmark::State& state, Decode decode) {
  const LargestRelease& r = release();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto m = decode(r.payload);
    benchmark::DoNotOptimize(m);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!m) state.SkipWithError("the manifest was not read");
  }
}

void BM_PhaseDecode(benchmark::State& state) {
  decodeTimed(state, [](std::string_view p) { return clientdist::quickManifest(p); });
}

void BM_PhaseDecodeBinder(benchmark::State& state) {
  decodeTimed(state,
              [](std::string_view p) { return base::json::decode<clientdist::Manifest>(p); });
}

void BM_PhaseFree(benchmark::State& state) {
  const LargestRelease& r = release();
  for (auto _ : state) {
    auto m =
        std::make_unique<std::optional<clientdist::Manifest>>(clientdist::quickManifest(r.payload));
    auto start = std::chrono::steady_clock::now();
    m.reset();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_PhaseValidate(benchmark::State& state) {
  const LargestRelease& r = release();
  auto m = clientdist::quickManifest(r.payload);
  for (auto _ : state) benchmark::DoNotOptimize(clientdist::Validate(*m));
}

void BM_PhaseIdentity(benchmark::State& state) {
  const LargestRelease& r = release();
  for (auto _ : state) benchmark::DoNotOptimize(base::sha256Hex(r.payload));
}

BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256PlusSha512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhaseEnvelope)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhaseEnvelopeBinder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhaseSignature)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhaseDecode)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PhaseDecodeBinder)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PhaseValidate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PhaseFree)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PhaseIdentity)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  // glibc hands a freed block back to the kernel when it lies at the top of
  // the heap, and where the last iteration's frees left the top decides
  // that: the same Verify measured 20 ms apart per call, all of it page
  // faults. Fixed thresholds let every iteration reuse its memory, so the
  // figures are the code's rather than the heap layout's. Set
  // DG_BENCH_FIXED_MALLOC=1 to see them; by default the heap behaves as it
  // does in the launcher, with glibc's sliding thresholds.
  const bool defaultMalloc = std::getenv("DG_BENCH_FIXED_MALLOC") == nullptr;
  if (!defaultMalloc) {
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  release();  // build outside the timed runs
  CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto verify = reporter.best.find("BM_Verify");
  auto floor = reporter.best.find("BM_Sha256PlusSha512");
  if (verify != reporter.best.end() && floor != reporter.best.end() && floor->second > 0)
    std::printf("Verify / (SHA-256 + SHA-512) ratio: %.2f (goal <= 3.00; %s)\n",
                verify->second / floor->second,
                defaultMalloc ? "glibc's own heap thresholds" : "fixed heap thresholds");
  return 0;
}
