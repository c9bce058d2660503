/*
 * Turns one install progress event into the message, progress line and percentage of the release
 * view. The old progress is cleared first, then the phase picks a table row that gives the texts
 * and says which pair of counters to read. Delta reuse is handled apart, because its counters are
 * shown as files and not as MiB. The download route label is carried from one event to the next
 * while the phase stays download.
 */
#include "duskgate179/release/release_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/routes.h"

namespace duskgate {
namespace {

constexpr double kMiB = 1048576.0;

struct PhaseText {
  std::string_view phase, message, label;
  bool chunkBytes;  // Completed/Total rather than ProcessedBytes/ProcessTotal
};

constexpr PhaseText kPhases[] = {
    {clientdist::phaseDownload, "正在下載或沿用已校驗的分塊…", "處理更新分塊", true},
    {clientdist::phaseLocalReuse, "正在下載或沿用已校驗的分塊…", "處理更新分塊", true},
    {clientdist::phaseCacheVerify, "正在校驗本機快取分塊…", "核對下載快取", false},
    {clientdist::phaseDeltaVerify, "正在複查本機檔案…", "待複查檔案", false},
    {clientdist::phaseLocalVerify, "正在校驗並沿用已安裝的遊戲檔案…", "本機檔案校驗與沿用", false},
    {clientdist::phaseDeltaAssemble, "正在寫入並校驗更新檔案…", "更新檔案", false},
    {clientdist::phaseVerify, "正在校驗完整客戶端與啟動元件…", "校驗客戶端檔案", false},
    {clientdist::phaseRecheck, "正在複查已有客戶端檔案…", "複查原檔案", false},
    {clientdist::phaseReady, "客戶端檔案校驗完成。", "", false},
};
constexpr PhaseText kOtherPhase{"", "正在檢查磁碟空間與快取…", "", false};

const PhaseText& textOf(std::string_view phase) {
  for (const PhaseText& t : kPhases)
    if (t.phase == phase) return t;
  return kOtherPhase;
}

// The route label sticks: workers report routes only when they change.
void showDownloadRoute(releaseView& view, const clientdist::Progress& p) {
  if (!vhmThreeRoutesEnabled()) return;
  if (std::string label = vhmGameRouteLabel(p.Source); !label.empty()) view.DownloadRoute = label;
  if (!view.DownloadRoute.empty()) view.Message = "正在下載 · " + view.DownloadRoute;
}

}  // namespace

int64_t progressPercent(int64_t done, int64_t total) {
  if (total < 1) return 0;
  // Clamping first bounds the result: 150 of 120 counts as 120 and gives 100, while 2 of 3 gives
  // 66.
  done = std::clamp<int64_t>(done, 0, total);
  // done × 100 overflows 64 bits for totals above about 92 PB.
  return static_cast<int64_t>(static_cast<__int128>(done) * 100 / total);
}

void showInstallProgress(releaseView& view, const clientdist::Progress& p) {
  view.Progress.clear();
  view.ProgressKnown = false;
  view.ProgressPercent = 0;
  if (p.Phase != clientdist::phaseDownload) view.DownloadRoute.clear();

  if (p.Phase == clientdist::phaseDeltaReuse) {
    view.Message = "正在沿用已校驗的檔案…";
    view.Progress = fmt::format("{} / {} 個檔案", p.ProcessedBytes, p.ProcessTotal);
    if (p.ProcessTotal > 0) {
      view.ProgressKnown = true;
      view.ProgressPercent = progressPercent(p.ProcessedBytes, p.ProcessTotal);
    }
    return;
  }

  const PhaseText& text = textOf(p.Phase);
  view.Message = std::string(text.message);
  // Must follow the table's message, which it replaces once a route label is known.
  if (p.Phase == clientdist::phaseDownload) showDownloadRoute(view, p);
  if (p.Phase == clientdist::phaseReady) {
    view.ProgressKnown = true;
    view.ProgressPercent = 100;
  }
  const int64_t done = text.chunkBytes ? p.Completed : p.ProcessedBytes;
  const int64_t total = text.chunkBytes ? p.Total : p.ProcessTotal;
  // Without a total the message stands alone, and the values set above remain: 100 for the ready
  // phase, otherwise unknown.
  if (total < 1) return;
  // For example, 1572864 of 4194304 bytes shows as 1.5 / 4.0 MiB and 37 percent.
  view.Progress = fmt::format("{} · {:.1f} / {:.1f} MiB", text.label,
                              static_cast<double>(done) / kMiB, static_cast<double>(total) / kMiB);
  view.ProgressPercent = progressPercent(done, total);
  view.ProgressKnown = true;
}

}  // namespace duskgate
