// The open main window's idle cost: the launcher's window on GTK over a
// ready client with nothing to do, refreshing every 400 ms, measured over a
// stretch after it has shown and settled: the process's CPU time as a share
// of one core (utime + stime from /proc/self/stat), and its resident memory
// at the end (VmRSS, and the peak VmHWM). Needs an X display:
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/release/bench/window_bench [--seconds S]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "self_stats.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"
#include "ui/native_window.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: window_bench [--seconds S]  (S > 0)\n");
    return 2;
  }
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "window_bench needs an X display: run it under xvfb-run -a\n");
    return 2;
  }

  duskgate::ScopedBuildSettings settings(testsupport::plainRouteBuild());
  testsupport::TempDir tmp("dg-window-bench");
  duskgate::launcher l;
  l.ctx = base::Context::background().withCancel();
  duskgate::launcherConfig realmCfg;
  realmCfg.Server = "https://127.0.0.1:1";
  if (auto realm = duskgate::remote(realmCfg)) l.realm = *realm;
  l.cfg.UserDir = tmp.join("user");
  l.cfg.InstallRoot = tmp.join("game");
  l.cfg.Mirrors = {"https://127.0.0.1:1/r1", "https://127.0.0.1:1/r2"};
  l.cfg.Website = "https://www.example.test/start";
  l.nativeMode = true;
  l.installRoot = tmp.join("game");
  l.installConfirmed = true;
  l.recentAccount = "player01";
  l.releaseView.Ready = true;
  l.releaseView.Login = true;
  l.releaseView.Admission = true;
  l.releaseView.PreDownload = true;
  l.releaseView.Version = "1.2.3";
  l.releaseView.RealmState = "online";
  l.releaseView.Notice = "本週四 10:00 例行維護。";
  l.releaseView.Message = std::string(duskgate::kReadyOnlineMessage);

  const long hz = ::sysconf(_SC_CLK_TCK);
  double cpuPercent = -1, wallSeconds = 0;
  long rss = -1, hwm = -1;
  std::jthread meter;
  ui::NativeSetup setup;
  setup.shown = [&](ui::nativeGUI&) {
    meter = std::jthread([&, root = l.ctx] {
      // Past the first paints, font loading and the first refreshes.
      if (root.waitFor(std::chrono::seconds(2))) return;
      const long long t0 = bench::cpuTicks();
      const Clock::time_point w0 = Clock::now();
      root.waitFor(std::chrono::seconds(seconds));
      const long long t1 = bench::cpuTicks();
      rss = bench::statusKiB("VmRSS");
      hwm = bench::statusKiB("VmHWM");
      wallSeconds = std::chrono::duration<double>(Clock::now() - w0).count();
      cpuPercent = 100.0 * double(t1 - t0) / double(hz) / wallSeconds;
      root.cancel();  // the next refresh closes the window
    });
  };
  const base::Error err = ui::runNativeWindow(l, setup);
  meter = {};
  if (err) {
    std::fprintf(stderr, "window: %s\n", err.message().c_str());
    return 1;
  }
  if (cpuPercent < 0) {
    std::fprintf(stderr, "the window closed before the measurement ended\n");
    return 1;
  }
  std::printf("idle window over %.1f s: CPU %.3f %% of one core (goal < 2 %%)\n", wallSeconds,
              cpuPercent);
  std::printf("resident: VmRSS %.1f MiB, VmHWM %.1f MiB (goal < 64 MiB)\n", rss / 1024.0,
              hwm / 1024.0);
  const bool met = cpuPercent < 2.0 && hwm < 64 * 1024;
  std::printf("%s\n", met ? "goals met" : "GOAL MISSED");
  return met ? 0 : 3;
}
