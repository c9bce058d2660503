// The native window is not built yet; it replaces this file.
#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/launcher.h"

namespace duskgate {

base::Error runNative(launcher&) {
  return base::newError("the native window is not built yet; use -no-browser");
}

void showLaunchError(const base::Error& err) {
  if (err) std::fprintf(stderr, "登入器無法啟動\n\n%s\n", err.message().c_str());
}

}  // namespace duskgate
