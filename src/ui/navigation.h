// The rules both backends share: which control Tab moves to and where a new
// window goes. Internal to the layer.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "ui/window.h"

namespace ui {

// The work area assumed when the screen cannot be asked.
inline constexpr Rect kFallbackWorkArea{0, 0, 1280, 900};

struct TabCandidate {
  bool tabStop = false;
  bool enabled = true;
};

// The control Tab (or Shift+Tab) moves to from `from` (none: nothing has the
// focus), going round; none when no enabled control has a tab stop.
std::optional<size_t> nextTabStop(const std::vector<TabCandidate>& controls,
                                  std::optional<size_t> from, bool backwards);

// The outer rectangle of a new window of this outer size, as spec.placement
// asks (whole-pixel halves).
Rect placeWindow(const WindowSpec& spec, int outerWidth, int outerHeight,
                 std::optional<Rect> workArea, std::optional<Rect> ownerFrame);

}  // namespace ui
