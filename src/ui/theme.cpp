/*
 * Paints the themed window: a background picture under panels and fields, and the owner-drawn
 * labels, buttons and progress bar on top. loadTheme208 decodes a PNG into shared state, and
 * themeScene208 scales it on demand and keeps the scaled copy for later paints. drawThemeItem208
 * repaints that scene behind a main window label before drawing its text, so labels look
 * transparent. Loading and scene painting take the same lock, because a load destroys the scaled
 * copy a paint may be using. Without a usable picture the scene still draws, on a flat base
 * colour.
 */
#include "ui/theme.h"

#include <pango/pangocairo.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "ui/theme_asset.h"

namespace ui {

namespace {

constexpr int kMaxPictureSide = 4096;
constexpr size_t kMaxItemText = 32768;

// Design size of the window the scene is laid out on.
constexpr double kSceneWidth = 1100;
constexpr double kSceneHeight = 700;

// Atomic, so the value can be set on one thread while another paints.
std::atomic<int> progressValue{0};

// The decoded picture and its copy scaled to the window, made on the first
// paint at a scale and reused until the picture or the scale changes.
struct PictureState {
  std::mutex mu;
  ThemePicture picture;
  cairo_surface_t* scaled = nullptr;
  int scaledWidth = 0;
  int scaledHeight = 0;
};

PictureState& pictureState() {
  static PictureState* s = new PictureState;  // lives for the process: painting may run late
  return *s;
}

void setSource(cairo_t* cr, Colour c) {
  cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
}

// ---- PNG decoding. libpng reports errors by longjmp, so the function that
// calls setjmp holds no objects with destructors; its buffers belong to the
// caller.

struct PngInput {
  std::span<const uint8_t> bytes;
  size_t at = 0;
};

void pngRead(png_structp png, png_bytep out, size_t n) {
  auto* in = static_cast<PngInput*>(png_get_io_ptr(png));
  // Compares with what is left instead of adding n to at, which could wrap; at never passes the
  // end, so the subtraction cannot. png_error does not return, so the copy below is reached only
  // with enough bytes.
  if (n > in->bytes.size() - in->at) png_error(png, "truncated");
  std::memcpy(out, in->bytes.data() + in->at, n);
  in->at += n;
}

// libpng requires an error handler that does not return; this jump lands at the setjmp in
// pngDecode.
void pngFail(png_structp png, png_const_charp) { std::longjmp(png_jmpbuf(png), 1); }
void pngWarn(png_structp, png_const_charp) {}

// Reads the header, checks the size, then decodes every row as 8 bytes (16-bit
// RGBA) or 4 bytes (8-bit RGBA) a pixel into rows. False on any failure.
bool pngDecode(png_structp png, png_infop info, PngInput& input, std::vector<uint8_t>& rows,
               std::vector<png_bytep>& rowPointers, int& width, int& height, int& depth) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &input, pngRead);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  // Checked before any row memory is allocated. At the limit, 4096 x 4096 pixels of 8 bytes take
  // 128 MiB.
  if (w < 1 || w > kMaxPictureSide || h < 1 || h > kMaxPictureSide) return false;
  // Every colour type becomes RGBA, keeping 16-bit samples; no gamma or
  // colour-profile correction, the samples are taken as they are stored.
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  // Pictures without alpha get a fully opaque one, so the premultiplication in decodeThemePicture
  // leaves their colours as they are.
  png_set_add_alpha(png, 0xffff, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  // Must follow the transformations and precede the queries below: only then do depth, channels
  // and row size describe the converted rows, not the stored ones.
  png_read_update_info(png, info);
  depth = png_get_bit_depth(png, info);
  if (png_get_channels(png, info) != 4 || (depth != 8 && depth != 16)) return false;
  const size_t rowBytes = png_get_rowbytes(png, info);
  rows.resize(rowBytes * h);
  rowPointers.resize(h);
  // Filled in only after rows has its final size, since a resize may move the buffer and leave the
  // pointers dangling.
  for (png_uint_32 y = 0; y < h; ++y) rowPointers[y] = rows.data() + y * rowBytes;
  png_read_image(png, rowPointers.data());
  png_read_end(png, nullptr);
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  return true;
}

// The high byte of a 16-bit sample premultiplied by a 16-bit alpha.
uint8_t premultipliedHigh(uint32_t c16, uint32_t a16) {
  // The largest product, 0xffff * 0xffff, still fits in 32 bits. For example, 0x8000 at alpha
  // 0x8000 gives 16384, whose high byte is 64.
  return static_cast<uint8_t>((c16 * a16 / 0xffff) >> 8);
}

// ---- shapes

// A path around the pixels of r (pixel centres), its corners quarter
// ellipses of rx by ry.
void roundedPath(cairo_t* cr, PixelRect r, double rx, double ry) {
  const double x0 = r.left + 0.5, y0 = r.top + 0.5;
  const double x1 = r.right - 0.5, y1 = r.bottom - 0.5;
  // Limits each radius to half the side so that opposite corners cannot overlap. A bar 3 pixels
  // wide spans 2 between pixel centres, so a radius of 1.5 becomes 1.
  rx = std::min(rx, (x1 - x0) / 2);
  ry = std::min(ry, (y1 - y0) / 2);
  // A side one pixel wide has no room for a curve, and scaling by zero would put the cairo context
  // into an error state.
  if (rx <= 0 || ry <= 0) {
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    return;
  }
  // Draws a unit circle's arc in a stretched space. The restore comes before any stroke, so the
  // path keeps its elliptical shape but the border keeps an even width.
  auto corner = [&](double cx, double cy, double from, double to) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, from, to);
    cairo_restore(cr);
  };
  constexpr double kPi = 3.14159265358979323846;
  // Drops any current point, otherwise the first arc would be joined to it by a stray line. The
  // arcs run clockwise from the top right, and cairo adds the straight sides between them.
  cairo_new_sub_path(cr);
  corner(x1 - rx, y0 + ry, -kPi / 2, 0);
  corner(x1 - rx, y1 - ry, 0, kPi / 2);
  corner(x0 + rx, y1 - ry, kPi / 2, kPi);
  corner(x0 + rx, y0 + ry, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// The picture scaled to the window; null without a picture. Called with
// the state's lock held.
cairo_surface_t* scaledPictureLocked(PictureState& s, int width, int height) {
  if (!s.picture.present() || width <= 0 || height <= 0) return nullptr;
  // The state owns the returned surface. Callers must finish with it before releasing the lock and
  // must not destroy it.
  if (s.scaled && s.scaledWidth == width && s.scaledHeight == height) return s.scaled;
  if (s.scaled) cairo_surface_destroy(s.scaled);
  // B, G, R, 255 per pixel is cairo's RGB24 layout on a little-endian machine.
  cairo_surface_t* source =
      cairo_image_surface_create_for_data(s.picture.pixels.data(), CAIRO_FORMAT_RGB24,
                                          s.picture.width, s.picture.height, s.picture.width * 4);
  s.scaled = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s.scaled);
  cairo_scale(cr, double(width) / s.picture.width, double(height) / s.picture.height);
  cairo_set_source_surface(cr, source, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  // Repeats the edge pixels outward, so the filter does not blend the picture's border with
  // emptiness and leave a dark rim.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_destroy(cr);
  // The source only borrows the picture's pixels, so it has to go before they can be replaced; the
  // held lock ensures that.
  cairo_surface_destroy(source);
  s.scaledWidth = width;
  s.scaledHeight = height;
  return s.scaled;
}

// ---- owner-drawn controls

struct ItemColours {
  Colour fill;
  Colour border;
  Colour text;
};

bool accentButton(int id) { return id == 1001 || id == 1002 || id == 1020; }

ItemColours buttonColours(const DrawItem& item) {
  // Disabled wins over both the accent colours and the held-down fill.
  if (item.disabled) return {rgb(0x242A30), rgb(0x37414A), rgb(0x768491)};
  ItemColours c = accentButton(item.id) ? ItemColours{rgb(0xD5AC65), rgb(0xF4D899), rgb(0x0A1219)}
                                        : ItemColours{rgb(0x0F1924), rgb(0x485C68), kThemeText};
  if (item.selected) c.fill = rgb(0x98753E);
  return c;
}

// The later match wins: a heading keeps its colour even when disabled, and 1015 changes colour
// once the target is ready. Headings are recognised by their exact text, so rewording one
// elsewhere loses its colour unless it is changed here too.
Colour staticText(const DrawItem& item, const ThemeTarget& target) {
  Colour c = item.disabled ? rgb(0x768491) : kThemeText;
  if (item.text == "VH-QJ" || item.text == "客戶端更新" || item.text == "帳號登入" ||
      item.text == "公告")
    c = rgb(0xEDCB80);
  if (item.id == 1015 && target.ready) c = rgb(0x9CC69B);
  return c;
}

PangoFontDescription* fontDescription(const std::optional<Font>& font) {
  PangoFontDescription* d = pango_font_description_new();
  const Font f = font.value_or(Font{.height = 12});
  pango_font_description_set_family(d, fontFamily(f.face).c_str());
  // An absolute size is in device units, not points, so the font does not grow again with the
  // screen's dpi. A height of 15 is passed as 15 * 1024, and zero or negative heights are raised
  // to 1.
  pango_font_description_set_absolute_size(d, std::max(f.height, 1) * double(PANGO_SCALE));
  pango_font_description_set_weight(d, static_cast<PangoWeight>(f.weight));
  return d;
}

enum class TextLayout { CentredLine, Left, Right };

void drawText(cairo_t* cr, const DrawItem& item, Colour colour, TextLayout how) {
  const std::string text = inputByWindow208(item.text);
  if (text.empty()) return;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = fontDescription(item.font);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  // Plain text: an ampersand is shown, never read as a mnemonic or markup.
  pango_layout_set_text(layout, text.c_str(), -1);
  const int w = item.rect.width, h = item.rect.height;
  double x = 0, y = 0;
  if (how == TextLayout::CentredLine) {
    // Keeps line breaks in a caption from starting a second line.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    int lw = 0, lh = 0;
    pango_layout_get_pixel_size(layout, &lw, &lh);
    // Integer division keeps the text on whole pixels: 65 wide in a box of 188 starts at 61. Text
    // wider than the box gets a negative start and is clipped at both ends.
    x = (w - lw) / 2;
    y = (h - lh) / 2;
  } else {
    pango_layout_set_width(layout, w * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout,
                               how == TextLayout::Right ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT);
  }
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, w, h);
  cairo_clip(cr);
  setSource(cr, colour);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

// The half-pixel offset puts the line on pixel centres, and dashes of 1 without antialiasing turn
// it into single dots. A button 188 wide gets a frame from 4.5 to 183.5, leaving 4 clear pixels on
// each side.
void drawFocus(cairo_t* cr, const DrawItem& item, Colour colour) {
  const double dash[] = {1.0, 1.0};
  cairo_save(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_line_width(cr, 1);
  cairo_set_dash(cr, dash, 2, 0);
  setSource(cr, colour);
  cairo_rectangle(cr, 4.5, 4.5, item.rect.width - 9, item.rect.height - 9);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void drawProgress(cairo_t* cr, const DrawItem& item, double scale) {
  const int corner = px(scale, 6);
  const PixelRect track{0, 0, item.rect.width, item.rect.height};
  themeRoundRect208(cr, track, corner, rgb(0x2A3844), rgb(0x2A3844));
  const int value = std::clamp(themeProgress208(), 0, 100);
  if (value <= 0) return;
  // Rounds down: 37 percent of a bar 250 wide fills 92 pixels. A result of 0 draws nothing, as
  // themeRoundRect208 skips empty rectangles.
  const PixelRect filled{0, 0, track.left + (item.rect.width * value) / 100, item.rect.height};
  themeRoundRect208(cr, filled, corner, rgb(0xEDCB80), rgb(0xEDCB80));
}

}  // namespace

std::string fontFamily(std::string_view face) {
  if (face == "Microsoft YaHei UI") return "Noto Sans CJK TC";
  return std::string(face);
}

// Returns an empty picture on any failure. Otherwise the pixels are stored as B, G, R, 255 with
// the alpha already multiplied in, as if the picture lay on black.
ThemePicture decodeThemePicture(std::span<const uint8_t> png) {
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return {};
  png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngWarn);
  if (!reader) return {};
  png_infop info = png_create_info_struct(reader);
  PngInput input{png, 0};
  std::vector<uint8_t> rows;
  std::vector<png_bytep> rowPointers;
  int width = 0, height = 0, depth = 0;
  const bool ok = info && pngDecode(reader, info, input, rows, rowPointers, width, height, depth);
  // Runs after success and failure alike; info is null when only its own creation failed.
  png_destroy_read_struct(&reader, info ? &info : nullptr, nullptr);
  if (!ok) return {};

  ThemePicture out;
  out.width = width;
  out.height = height;
  out.pixels.resize(size_t(width) * height * 4);
  const size_t sample = depth == 16 ? 2 : 1;
  const uint8_t* in = rows.data();
  uint8_t* to = out.pixels.data();
  auto read16 = [&](const uint8_t* p) -> uint32_t {
    // Multiplying by 257 stretches 8 bits over the full 16-bit range (255 becomes 65535, 0x80
    // becomes 0x8080), so one formula serves both depths and an opaque 8-bit sample comes out
    // unchanged.
    return sample == 2 ? (uint32_t(p[0]) << 8 | p[1]) : uint32_t(p[0]) * 257;
  };
  for (size_t i = 0; i < size_t(width) * height; ++i, in += 4 * sample, to += 4) {
    const uint32_t a = read16(in + 3 * sample);
    to[0] = premultipliedHigh(read16(in + 2 * sample), a);
    to[1] = premultipliedHigh(read16(in + 1 * sample), a);
    to[2] = premultipliedHigh(read16(in), a);
    to[3] = 255;
  }
  return out;
}

void loadTheme208() {
  // A missing file becomes an empty span, which decodes to no picture.
  std::optional<std::span<const uint8_t>> png = embeddedFile("theme-background.png");
  loadTheme208(png.value_or(std::span<const uint8_t>()));
}

void loadTheme208(std::span<const uint8_t> png) {
  // Decoded before taking the lock, so painting does not wait for it. A failed decode also
  // replaces the previous picture, leaving none.
  ThemePicture decoded = decodeThemePicture(png);
  PictureState& s = pictureState();
  std::lock_guard lock(s.mu);
  s.picture = std::move(decoded);
  if (s.scaled) cairo_surface_destroy(s.scaled);
  s.scaled = nullptr;
}

const ThemePicture& themePicture() { return pictureState().picture; }

void setThemeProgress208(int value) { progressValue = value; }
int themeProgress208() { return progressValue; }

PixelRect themeRect208(double scale, double x, double y, double w, double h) {
  // Scales the far edges, not the width and height, so a rectangle ending at 45 and one starting
  // at 45 meet on the same pixel at any scale.
  return {px(scale, x), px(scale, y), px(scale, x + w), px(scale, y + h)};
}

void themeFill208(cairo_t* cr, PixelRect r, Colour fill) {
  cairo_save(cr);
  setSource(cr, fill);
  cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_fill(cr);
  cairo_restore(cr);
}

// corner is the full width of the corner ellipse, so 24 gives a radius of 12. The fill keeps the
// path so that the border follows the same outline.
void themeRoundRect208(cairo_t* cr, PixelRect r, int corner, Colour fill, Colour border) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  cairo_save(cr);
  roundedPath(cr, r, corner / 2.0, corner / 2.0);
  setSource(cr, fill);
  cairo_fill_preserve(cr);
  setSource(cr, border);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Paints from back to front: base colour, picture, panels, fields, accent bars, divider. Later
// shapes cover earlier ones, so the order matters.
void themeScene208(cairo_t* cr, double scale) {
  auto edges = [&](double l, double t, double r, double b) {
    return PixelRect{px(scale, l), px(scale, t), px(scale, r), px(scale, b)};
  };
  auto rect = [&](double x, double y, double w, double h) {
    return themeRect208(scale, x, y, w, h);
  };
  const PixelRect all = edges(0, 0, kSceneWidth, kSceneHeight);
  themeFill208(cr, all, kThemeBase);
  {
    PictureState& s = pictureState();
    // Held until the picture is painted, since loadTheme208 may destroy the surface as soon as the
    // lock is free.
    std::lock_guard lock(s.mu);
    if (cairo_surface_t* picture = scaledPictureLocked(s, all.right, all.bottom)) {
      cairo_save(cr);
      cairo_set_source_surface(cr, picture, 0, 0);
      cairo_rectangle(cr, 0, 0, all.right, all.bottom);
      cairo_fill(cr);
      cairo_restore(cr);
    }
  }
  const int panel = px(scale, 24), field = px(scale, 12), bar = px(scale, 3);
  themeRoundRect208(cr, edges(28, 135, 670, 632), panel, rgb(0x0D131C), rgb(0x3B4851));
  themeRoundRect208(cr, edges(696, 135, 1070, 632), panel, rgb(0x091018), rgb(0x756850));
  for (PixelRect f : {rect(48, 234, 476, 44), rect(720, 234, 326, 44), rect(720, 326, 326, 44),
                      rect(48, 546, 598, 68)})
    themeRoundRect208(cr, f, field, rgb(0x091018), rgb(0x303B44));
  for (PixelRect b : {rect(42, 160, 3, 17), rect(714, 160, 3, 17), rect(42, 516, 3, 17)})
    themeRoundRect208(cr, b, bar, rgb(0xEDCB80), rgb(0xEDCB80));
  themeFill208(cr, edges(48, 501, 646, 502), rgb(0x26303A));
}

// Returns 1 when something was drawn and 0 without an item or a surface. Controls other than
// statics are painted as buttons, with the origin at the control's own top left corner.
int drawThemeItem208(const DrawItem* item, const ThemeTarget& target) {
  if (!item || !item->cr) return 0;
  cairo_t* cr = item->cr;
  cairo_save(cr);
  if (item->kind == ControlClass::Static) {
    if (target.mainWindow) {
      // The scene behind the control, so it shows exactly what lies under it.
      cairo_save(cr);
      // Shifts the scene so that the control's corner falls on the origin: for a label at (48,
      // 501), scene point (48, 501) lands at (0, 0).
      cairo_translate(cr, -item->rect.x, -item->rect.y);
      themeScene208(cr, target.scale);
      cairo_restore(cr);
    } else {
      themeFill208(cr, {0, 0, item->rect.width, item->rect.height}, kThemeBackground);
    }
    if (item->id == 1016) {
      drawProgress(cr, *item, target.scale);
    } else {
      const bool right = item->id == 1014 || item->id == 1015;
      drawText(cr, *item, staticText(*item, target), right ? TextLayout::Right : TextLayout::Left);
    }
  } else {
    const ItemColours c = buttonColours(*item);
    themeRoundRect208(cr, {0, 0, item->rect.width, item->rect.height}, px(target.scale, 12), c.fill,
                      c.border);
    drawText(cr, *item, c.text, TextLayout::CentredLine);
    if (item->focus) drawFocus(cr, *item, c.text);
  }
  cairo_restore(cr);
  return 1;
}

// Cuts after 32768 code points, never inside a valid character. A malformed byte counts as one and
// is kept in the result.
std::string inputByWindow208(std::string_view text) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < kMaxItemText; ++n) {
    uint32_t cp = 0;
    if (!base::nextCodePoint(text, i, cp)) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace ui
