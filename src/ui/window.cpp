/*
 * Helpers of the window layer that scale lengths, clean text, pick the next Tab target and place a
 * window; none keeps state or calls another.
 */
#include "ui/window.h"

#include "base/text.h"
#include "ui/navigation.h"

namespace ui {

int px(double scale, double v) { return static_cast<int>(v * scale + 0.5); }

std::string nativeString(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\0') clean.push_back(c);
  if (base::validUTF8(clean)) return clean;
  return base::fromUTF16(base::toUTF16(clean));
}

std::optional<size_t> nextTabStop(const std::vector<TabCandidate>& controls,
                                  std::optional<size_t> from, bool backwards) {
  const size_t n = controls.size();
  if (n == 0) return std::nullopt;
  // Without a focus, forward starts at the first control and backward at the last.
  size_t at = from.value_or(backwards ? 0 : n - 1);
  for (size_t step = 0; step < n; ++step) {
    // Adding n before subtracting keeps the unsigned index from wrapping below zero: with n = 3,
    // backward from 0 gives 2. The starting control is tried last, so a lone eligible one is
    // returned again.
    at = backwards ? (at + n - 1) % n : (at + 1) % n;
    if (controls[at].tabStop && controls[at].enabled) return at;
  }
  return std::nullopt;
}

Rect placeWindow(const WindowSpec& spec, int outerWidth, int outerHeight,
                 std::optional<Rect> workArea, std::optional<Rect> ownerFrame) {
  Rect r{spec.x, spec.y, outerWidth, outerHeight};
  std::optional<Rect> over = workArea.value_or(kFallbackWorkArea);
  if (spec.placement == Placement::At) return r;
  // Without an owner frame the work area, or its fallback, stays in use.
  if (spec.placement == Placement::CentreOverOwner && ownerFrame) over = ownerFrame;
  r.x = over->x + (over->width - outerWidth) / 2;
  r.y = over->y + (over->height - outerHeight) / 2;
  return r;
}

}  // namespace ui
