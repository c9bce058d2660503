#include "ui/progress_window.h"

namespace ui {

UpdateProgress beginUpdateProgress210(UpdateProgressOptions) {
  return {[](int64_t, int64_t) {}, [] {}};
}

std::string updateProgressText210(int64_t, int64_t) { return {}; }

}  // namespace ui
