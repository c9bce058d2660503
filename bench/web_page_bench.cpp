// The local web page's cost: page views on 127.0.0.1 (median and p99, on one
// kept-alive connection and on a fresh connection each), then the process's
// CPU time while the page serves with no browser connected (utime + stime
// from /proc/self/stat before and after), which stays at zero when nothing
// polls.
//
//   web_page_bench [--views N] [--idle-seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "self_stats.h"
#include "support/launcher_config_fixture.h"
#include "support/plain_http.h"
#include "support/served_page.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("%-32s n=%zu  median %.3f ms  p99 %.3f ms  max %.3f ms\n", what, ms.size(), median,
              p99, ms.back());
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int views = 2000;
  int idleSeconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--views") views = std::stoi(argv[i + 1]);
    if (flag == "--idle-seconds") idleSeconds = std::stoi(argv[i + 1]);
  }

  duskgate::ScopedBuildSettings settings(testsupport::plainRouteBuild());
  duskgate::launcher l;
  l.cfg.Mirrors = {"https://a.example/r", "https://b.example/r"};
  l.installRoot = "/home/player/Veyrholm-QJ版";
  l.installConfirmed = true;
  l.releaseView.Ready = l.releaseView.Login = l.releaseView.Admission = true;
  l.releaseView.Version = "1.0.0";
  l.releaseView.Message = "下載與校驗完成，可以登入並啟動遊戲。";
  l.recentAccount = "player1";
  testsupport::ServedPage page(l);
  if (base::Error err = page.setupError()) {
    std::fprintf(stderr, "web_page_bench: %s\n", err.message().c_str());
    return 1;
  }
  const std::string request =
      testsupport::plainRequest("GET", l.path, {{"Host", l.host}, {"Accept", "text/html"}});

  size_t pageBytes = 0;
  {
    testsupport::PlainHttpConnection conn(page.port());
    std::vector<double> ms;
    for (int i = 0; i < views + 100; ++i) {
      const auto t0 = Clock::now();
      if (conn.send(request)) return 1;
      auto r = conn.readResponse();
      if (!r || r->status != 200) return 1;
      pageBytes = r->body.size();
      if (i >= 100) ms.push_back(since(t0));  // the first hundred warm up
    }
    report("page view, kept-alive", ms);
  }
  {
    std::vector<double> ms;
    for (int i = 0; i < views / 4; ++i) {
      const auto t0 = Clock::now();
      auto r = testsupport::plainExchange(page.port(), request);
      if (!r || r->status != 200) return 1;
      ms.push_back(since(t0));
    }
    report("page view, new connection", ms);
  }
  std::printf("page size %zu bytes\n", pageBytes);

  // Past the kept-alive connections' idle limit, nothing is left to wake.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  const long long before = bench::cpuTicks();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  const long long after = bench::cpuTicks();
  std::printf("idle, no browser: %lld clock ticks of CPU in %d s (resident %ld kB)\n",
              after - before, idleSeconds, bench::statusKiB("VmRSS"));
  return page.interrupt() ? 1 : 0;
}
