#include "ui/theme.h"

#include <atomic>

namespace ui {

namespace {
std::atomic<int> progressValue{0};
ThemePicture& picture() {
  static ThemePicture p;
  return p;
}
}  // namespace

std::string fontFamily(std::string_view face) {
  if (face == "Microsoft YaHei UI") return "Noto Sans CJK TC";
  return std::string(face);
}

ThemePicture decodeThemePicture(std::span<const uint8_t>) { return {}; }
void loadTheme208() {}
void loadTheme208(std::span<const uint8_t> png) { picture() = decodeThemePicture(png); }
const ThemePicture& themePicture() { return picture(); }
void setThemeProgress208(int value) { progressValue = value; }
int themeProgress208() { return progressValue; }

PixelRect themeRect208(double scale, double x, double y, double w, double h) {
  return {px(scale, x), px(scale, y), px(scale, x + w), px(scale, y + h)};
}

void themeFill208(cairo_t*, PixelRect, Colour) {}
void themeRoundRect208(cairo_t*, PixelRect, int, Colour, Colour) {}
void themeScene208(cairo_t*, double) {}
int drawThemeItem208(const DrawItem* item, const ThemeTarget&) { return item ? 1 : 0; }
std::string inputByWindow208(std::string_view text) { return std::string(text); }

}  // namespace ui
