/*
 * Feeds install progress events into a release view and checks the message, the progress line and
 * the percentage it then shows. Download and local-reuse events are measured by their completed
 * and total counts, the other measured phases by their processed counts. The percentage arithmetic
 * is also tested alone at the limits of int64_t. The last test sends several events to one view,
 * because the route label depends on what came before.
 */
#include "duskgate179/release/release_progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/routes.h"
#include "support/launcher_config_fixture.h"

namespace duskgate {
namespace {

constexpr int64_t kMiB = 1048576;

// The first pair of numbers fills Completed and Total, the second ProcessedBytes and ProcessTotal.
// Rows set one pair, or give the two different values, to show which one a phase reads.
clientdist::Progress event(std::string phase, int64_t completed, int64_t total, int64_t processed,
                           int64_t processTotal, std::string source = "") {
  clientdist::Progress p;
  p.Phase = std::move(phase);
  p.Completed = completed;
  p.Total = total;
  p.ProcessedBytes = processed;
  p.ProcessTotal = processTotal;
  p.Source = std::move(source);
  return p;
}

TEST(ShowInstallProgress, EachPhaseShowsItsTextLineAndPercent) {
  ScopedBuildSettings plain(testsupport::plainRouteBuild());
  // Percentages are rounded down: 1 of 3 gives 33 and 2 of 3 gives 66. The size text is rounded
  // separately, so 1 of 3 bytes reads 0.0 / 0.0 MiB beside 33 percent. Out-of-range counts are
  // held to 0 or 100 in the percentage only; the text still shows 3.0 / 1.0 or -1.0 / 1.0.
  struct Case {
    const char* name;
    clientdist::Progress p;
    std::string message, progress;
    bool known;
    int64_t percent;
  } cases[] = {
      {"prepare carries only Total: no line", event("prepare", 0, 5 * kMiB, 0, 0),
       "正在檢查磁碟空間與快取…", "", false, 0},
      {"unknown phase counts processed bytes", event("space-plan", 0, 0, kMiB, 2 * kMiB),
       "正在檢查磁碟空間與快取…", " · 1.0 / 2.0 MiB", true, 50},
      {"download counts chunk bytes", event("download", kMiB, 4 * kMiB, 7, 9),
       "正在下載或沿用已校驗的分塊…", "處理更新分塊 · 1.0 / 4.0 MiB", true, 25},
      {"local-reuse", event("local-reuse", 3 * kMiB, 4 * kMiB, 0, 0), "正在下載或沿用已校驗的分塊…",
       "處理更新分塊 · 3.0 / 4.0 MiB", true, 75},
      {"cache-verify", event("cache-verify", 0, 0, kMiB, 10 * kMiB), "正在校驗本機快取分塊…",
       "核對下載快取 · 1.0 / 10.0 MiB", true, 10},
      {"delta-verify", event("delta-verify", 0, 0, 1, 3), "正在複查本機檔案…",
       "待複查檔案 · 0.0 / 0.0 MiB", true, 33},
      {"local-verify", event("local-verify", 0, 0, kMiB / 2, kMiB),
       "正在校驗並沿用已安裝的遊戲檔案…", "本機檔案校驗與沿用 · 0.5 / 1.0 MiB", true, 50},
      {"delta-assemble", event("delta-assemble", 0, 0, 0, kMiB), "正在寫入並校驗更新檔案…",
       "更新檔案 · 0.0 / 1.0 MiB", true, 0},
      {"verify", event("verify", 0, 0, kMiB, kMiB), "正在校驗完整客戶端與啟動元件…",
       "校驗客戶端檔案 · 1.0 / 1.0 MiB", true, 100},
      {"recheck", event("recheck", 0, 0, 2, 8), "正在複查已有客戶端檔案…",
       "複查原檔案 · 0.0 / 0.0 MiB", true, 25},
      {"ready without counts is 100", event("ready", 9, 9, 0, 0), "客戶端檔案校驗完成。", "", true,
       100},
      {"delta-reuse counts files", event("delta-reuse", 0, 0, 2, 3), "正在沿用已校驗的檔案…",
       "2 / 3 個檔案", true, 66},
      {"delta-reuse without total", event("delta-reuse", 0, 0, 0, 0), "正在沿用已校驗的檔案…",
       "0 / 0 個檔案", false, 0},
      {"processed beyond total is held to 100", event("verify", 0, 0, 3 * kMiB, kMiB),
       "正在校驗完整客戶端與啟動元件…", "校驗客戶端檔案 · 3.0 / 1.0 MiB", true, 100},
      {"negative processed is held to 0", event("verify", 0, 0, -kMiB, kMiB),
       "正在校驗完整客戶端與啟動元件…", "校驗客戶端檔案 · -1.0 / 1.0 MiB", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    releaseView v;
    // Starts from leftover values, so a phase that has no line or no known percentage must clear
    // them and not merely leave them alone.
    v.Progress = "old";
    v.ProgressPercent = 77;
    v.ProgressKnown = true;
    showInstallProgress(v, c.p);
    EXPECT_EQ(v.Message, c.message);
    EXPECT_EQ(v.Progress, c.progress);
    EXPECT_EQ(v.ProgressKnown, c.known);
    EXPECT_EQ(v.ProgressPercent, c.percent);
  }
}

TEST(ProgressPercent, NeverOverflowsAndStaysWithinBounds) {
  constexpr int64_t big = std::numeric_limits<int64_t>::max();
  // Multiplying big / 2 by 100 would overflow, yet 49 is expected because big is odd and its half
  // rounds down to just under 50 percent. The last row lies just past big / 100, where that
  // multiplication first stops fitting. A total of zero or less gives 0.
  struct Case {
    int64_t done, total, want;
  } cases[] = {{1, 3, 33},         {big / 2, big, 49}, {big, big, 100},
               {big - 1, big, 99}, {5, 0, 0},          {5, -1, 0},
               {-5, 10, 0},        {11, 10, 100},      {big / 100 + 1, big / 100 + 2, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.done << "/" << c.total);
    EXPECT_EQ(progressPercent(c.done, c.total), c.want);
  }
}

// In three-route builds the route label names the download and sticks when
// a later event's source is no fixed route; other phases clear it.
TEST(ShowInstallProgress, DownloadRouteLabelSticksAcrossEvents) {
  BuildSettings s = testsupport::plainRouteBuild();
  s.vhmThreeRoutes = "1";
  s.vhmManaged = "1";
  ScopedBuildSettings three(s);
  const std::string route = vhmGameRouteAddress("1");
  const std::string label = vhmGameRouteLabel(route);
  // With an empty label the comparisons below would prove little, since a view that never set one
  // would match too.
  ASSERT_FALSE(label.empty());

  releaseView v;
  showInstallProgress(v, event("download", 1, 2, 0, 0, route));
  EXPECT_EQ(v.DownloadRoute, label);
  EXPECT_EQ(v.Message, "正在下載 · " + label);
  // This source is no fixed route, so the label must come from the view as the previous event left
  // it.
  showInstallProgress(v, event("download", 1, 2, 0, 0, "https://elsewhere.example/x"));
  EXPECT_EQ(v.DownloadRoute, label);
  EXPECT_EQ(v.Message, "正在下載 · " + label);
  showInstallProgress(v, event("verify", 0, 0, 1, 2));
  EXPECT_EQ(v.DownloadRoute, "");
  // The same event as before now gives the general text, because the verify event cleared the
  // label and this source can't supply a new one.
  showInstallProgress(v, event("download", 1, 2, 0, 0, "https://elsewhere.example/x"));
  EXPECT_EQ(v.Message, "正在下載或沿用已校驗的分塊…");
}

}  // namespace
}  // namespace duskgate
