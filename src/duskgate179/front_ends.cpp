/*
 * Holds one process-wide set of window callbacks that starts out empty, so without a window
 * runNative returns an error and showLaunchError does nothing.
 */
#include "duskgate179/front_ends.h"

#include <utility>

namespace duskgate {
namespace {

// No lock guards this object, so it must be set before other threads read it.
NativeFrontEnd& installed() {
  static NativeFrontEnd frontEnd;
  return frontEnd;
}

}  // namespace

void installNativeFrontEnd(NativeFrontEnd frontEnd) { installed() = std::move(frontEnd); }

base::Error runNative(launcher& l) {
  if (!installed().run) return base::newError("this program has no native window");
  return installed().run(l);
}

void showLaunchError(const base::Error& err) {
  if (err && installed().showError) installed().showError(err);
}

std::function<UpdateProgressWindow()> nativeUpdateProgress() { return installed().updateProgress; }

}  // namespace duskgate
