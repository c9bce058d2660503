// How one install progress event shows in the release view.
#pragma once

#include <cstdint>

#include "clientdist/progress.h"
#include "duskgate179/launcher.h"

namespace duskgate {

// done × 100 / total rounded down, in 64 bits without overflow, held to
// 0..100 (0 for a total below 1). Pure.
int64_t progressPercent(int64_t done, int64_t total);

// Replaces the view's message, progress line and percentage by what the
// event's phase says; keeps the download route label across "download"
// events whose source is no fixed route. Pure.
void showInstallProgress(releaseView& view, const clientdist::Progress& p);

}  // namespace duskgate
