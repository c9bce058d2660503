// Staging a signed launcher executable into an update stage folder: the
// file is streamed into a temporary name, hashed and counted while it is
// written, checked against the signed size and digest, and only then moved
// to its final name stage/launcher-<digest>.exe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "duskgate179/selfupdate/launcher_transfer210.h"
#include "duskgate179/startup/config.h"
#include "launchercontrol210/control210.h"
#include "net/https_client.h"

namespace duskgate {

// Called with the bytes written so far and the signed size, on the
// transfer's thread; it must do its own locking.
using LauncherProgress = std::function<void(int64_t done, int64_t total)>;

// Counts what passes through it; a write never fails.
struct updateProgressWriter210 {
  int64_t done = 0;
  int64_t total = 0;
  LauncherProgress notify;

  // Adds the length to done, then calls notify(done, total) when set.
  void write(std::string_view bytes);
};

// Streams at most update.Size + 1 bytes from reader into a fresh
// ".launcher210-<n>" file in stage (which must exist), then moves it to
// stage/launcher-<digest>.exe. A short or broken body that the transfer can
// retry comes back as "已收到 <n>/<size> 位元組：<cause>"; a wrong size or
// digest as "登入器更新校驗失敗"; file errors unchanged. No temporary file
// outlives the call. Returns the final path. Blocks.
base::Result<std::string> writeLauncherCandidate210(base::Reader& reader, std::string_view stage,
                                                    const LauncherProgress& notify,
                                                    const launchercontrol210::Update& update);

// Downloads update into the stage folder (made 0700 when missing) from each
// location the configuration gives for it in turn, until one succeeds or a
// local file error stops the loop. Refuses the partner edition, an unsafe
// stage path, a size outside 1..128 MiB and a URL that isn't https before
// any transfer. Returns the staged path or the last error. Blocks.
base::Result<std::string> stageLauncherContext241(
    const base::Context& ctx, const net::HttpsClient& client, std::string_view stage,
    const LauncherProgress& notify, const launchercontrol210::Update& update,
    const launcherConfig& cfg, const LauncherTransferLimits& limits = kLauncherFileTransferLimits);

// stageLauncherContext241 with the launcher file's transfer limits, under
// the caller's context.
base::Result<std::string> stageLauncherProgress210(const base::Context& ctx,
                                                   const net::HttpsClient& client,
                                                   std::string_view stage,
                                                   const LauncherProgress& notify,
                                                   const launchercontrol210::Update& update,
                                                   const launcherConfig& cfg);

}  // namespace duskgate
