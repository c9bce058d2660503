// The launcher window's look: a background picture under dark rounded panels,
// framed fields, gold accent bars and a separator, and every owner-drawn
// static and button (the progress bar included) painted to match. All
// geometry is in design units scaled with px(); painting is in device pixels
// on any cairo surface, so it is the same on screen and on an image.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui/window.h"

namespace ui {

// Colours the window logic shares with the painting.
inline constexpr Colour kThemeBase = rgb(0x060B12);        // under the picture
inline constexpr Colour kThemeBackground = rgb(0x0D131C);  // window fill, left panel
inline constexpr Colour kThemeField = rgb(0x091018);       // behind edit boxes and lists
inline constexpr Colour kThemeText = rgb(0xD2DDE6);        // control text

// The face the window asks for maps to the CJK face we ship with; other faces
// pass through.
std::string fontFamily(std::string_view face);

// A decoded picture: top-down rows of width x 4 bytes, each pixel blue,
// green, red, 255. Empty pixels: no picture.
struct ThemePicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  bool present() const { return !pixels.empty(); }
};

// Decodes a PNG of any colour type and depth. Each pixel's colour is taken as
// 16-bit red, green and blue premultiplied by alpha, and its high bytes kept.
// No picture when the bytes are not a PNG, when decoding fails, or when width
// or height lies outside 1..4096 (checked before any pixel is decoded).
ThemePicture decodeThemePicture(std::span<const uint8_t> png);

// Decodes the embedded "theme-background.png" (or png) into the process-wide
// picture; no picture when that fails. Call on the GUI thread before the
// first paint.
void loadTheme208();
void loadTheme208(std::span<const uint8_t> png);
const ThemePicture& themePicture();

// The progress bar's value, 0..100, process-wide; 0 at first. Any thread.
void setThemeProgress208(int value);
int themeProgress208();

// A pixel rectangle by its edges; right and bottom are outside it.
struct PixelRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  bool operator==(const PixelRect&) const = default;
};
// A design rectangle x, y, w, h as px(x), px(y), px(x + w), px(y + h).
PixelRect themeRect208(double scale, double x, double y, double w, double h);

// Fills r with one colour.
void themeFill208(cairo_t* cr, PixelRect r, Colour fill);
// A rounded rectangle over r: corner is the width and height of the rounding
// ellipse in pixels, the border one pixel wide inside r. Leaves cr's state as
// it found it.
void themeRoundRect208(cairo_t* cr, PixelRect r, int corner, Colour fill, Colour border);

// The whole scene (base, picture stretched to the window, panels, field
// frames, accent bars, separator) at the origin of cr.
void themeScene208(cairo_t* cr, double scale);

// Where an owner-drawn control lives and what the page says.
struct ThemeTarget {
  bool mainWindow = true;  // false: the registration window (plain statics)
  double scale = 1;
  bool ready = false;  // the last snapshot says the client is ready
};

// Paints one owner-drawn control as its id and state ask. Returns 1 when drawn,
// 0 for no request.
int drawThemeItem208(const DrawItem* item, const ThemeTarget& target);

// The text an owner-drawn control shows: at most 32,768 characters of it.
std::string inputByWindow208(std::string_view text);

}  // namespace ui
