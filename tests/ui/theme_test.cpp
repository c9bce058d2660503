// The window's painting on image surfaces: the scene's colours and shapes,
// the owner-drawn controls by id and state, the progress bar's pixel rule,
// and the picture's decoding with every way it falls back to no picture.
#include "ui/theme.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ui/lsan_suppressions.h"
#include "ui/theme_asset.h"

namespace ui {
namespace {

// ---- image surfaces

struct Image {
  // Declared before cr because the constructor initializes members in this order and cr is created
  // from surface. The struct owns both handles, so an Image must not be copied.
  cairo_surface_t* surface;
  cairo_t* cr;
  Image(int w, int h)
      : surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h)), cr(cairo_create(surface)) {
    cairo_set_source_rgb(cr, 1, 0, 1);  // magenta: "nothing painted here"
    cairo_paint(cr);
  }
  ~Image() {
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
  }
  // The flush is needed before the pixel memory is read directly. Rows are stride bytes apart,
  // which can be more than width * 4. An RGB24 pixel is a 32-bit value whose top byte is unused,
  // hence the mask. There is no range check, so x and y must lie inside the image.
  Colour at(int x, int y) {
    cairo_surface_flush(surface);
    const uint8_t* row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    uint32_t v;
    std::memcpy(&v, row + x * 4, 4);
    return rgb(v & 0xFFFFFF);
  }
};

// The sum of the three channel differences, from 0 for equal colours to 765 for black against
// white.
int distance(Colour a, Colour b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

// How many pixels of the image lie within `near` of colour c.
int countNear(Image& img, int w, int h, Colour c, int near = 30) {
  int n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (distance(img.at(x, y), c) <= near) ++n;
  return n;
}

// Comparing colours as text makes a failed check print readable values. The eight bytes are just
// enough for #, six digits and the ending NUL.
std::string hex(Colour c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  return buf;
}

// ---- PNG files made by hand, so each header field can be what a case needs

void chunk(std::string& out, const char* type, const std::string& data) {
  // PNG stores its integers with the highest byte first.
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s));
  };
  // The length counts the data alone, while the checksum below covers the type as well.
  be32(static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  be32(static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// rows: each row's raw samples (the filter byte is added here).
std::string makePng(uint32_t w, uint32_t h, uint8_t colourType, uint8_t depth,
                    const std::vector<std::string>& rows, const std::string& palette = "") {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(char(v >> s));
  // After depth and colour type come compression, filter and interlace, all 0. The brace form
  // builds the string from single characters, so the zero bytes are kept.
  ihdr += std::string{char(depth), char(colourType), 0, 0, 0};
  chunk(out, "IHDR", ihdr);
  // A palette has to come before the image data.
  if (!palette.empty()) chunk(out, "PLTE", palette);
  std::string raw;
  // The 0 in front of each row is the filter type "none", so the samples are stored as given.
  for (const std::string& r : rows) raw += '\0' + r;
  // compressBound() gives a size that is large enough for the worst case; compress() then replaces
  // it with the real size, and the string is cut to that.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  z.resize(size);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

// A view, not a copy: the string must outlive the span. A temporary passed within a single call
// expression lives long enough.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A solid picture of one colour, w x h, 8-bit RGB.
std::string solidPng(uint32_t w, uint32_t h, Colour c) {
  std::string row;
  for (uint32_t x = 0; x < w; ++x) row += std::string{char(c.r), char(c.g), char(c.b)};
  return makePng(w, h, 2, 8, std::vector<std::string>(h, row));
}

// ---- decoding

struct DecodeCase {
  const char* name;
  std::string png;
  std::vector<uint8_t> firstPixel;  // B, G, R, 255; empty: no picture
};

// Each file is decoded and only its first pixel compared. The stored order is blue, green, red,
// 255, so a picture starting 0A 14 1E yields 1E 14 0A.
TEST(DecodeThemePicture, ConvertsEachColourTypeOrFallsBackToNoPicture) {
  const std::string rgb8 = makePng(2, 1, 2, 8, {std::string("\x0A\x14\x1E\xC8\x64\x00", 6)});
  // Strings with zero bytes need their explicit length or they would be cut short. In the RGBA
  // case alpha 80 halves the colour: FF becomes 80 and 40 becomes 20. The palette case picks entry
  // 1, which is 11 22 33. The last cases lie just outside the accepted sizes, 4097 and 0.
  const std::vector<DecodeCase> cases = {
      {"8-bit RGB", rgb8, {0x1E, 0x14, 0x0A, 255}},
      {"16-bit RGB keeps the high bytes",
       makePng(1, 1, 2, 16, {std::string("\x12\x34\x56\x78\x9A\xBC", 6)}),
       {0x9A, 0x56, 0x12, 255}},
      {"8-bit RGBA is premultiplied",
       makePng(1, 1, 6, 8, {std::string("\xFF\x40\x00\x80", 4)}),
       {0, 0x20, 0x80, 255}},
      {"transparent pixels are black",
       makePng(1, 1, 6, 8, {std::string("\xFF\xFF\xFF\x00", 4)}),
       {0, 0, 0, 255}},
      {"8-bit grey", makePng(1, 1, 0, 8, {"\x80"}), {0x80, 0x80, 0x80, 255}},
      {"palette",
       makePng(1, 1, 3, 8, {std::string("\x01", 1)}, std::string("\0\0\0\x11\x22\x33", 6)),
       {0x33, 0x22, 0x11, 255}},
      {"not a PNG", "GIF89a and more bytes", {}},
      {"empty", "", {}},
      {"cut in half", rgb8.substr(0, rgb8.size() / 2), {}},
      {"a depth RGB does not have", makePng(2, 1, 2, 4, {"\x12\x34\x56"}), {}},
      {"wider than 4096", makePng(4097, 1, 0, 8, {std::string(4097, '\x80')}), {}},
      {"taller than 4096", makePng(1, 4097, 0, 8, std::vector<std::string>(4097, "\x80")), {}},
      {"no pixels wide", makePng(0, 1, 0, 8, {""}), {}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ThemePicture p = decodeThemePicture(bytes(c.png));
    if (c.firstPixel.empty()) {
      EXPECT_FALSE(p.present());
      continue;
    }
    ASSERT_TRUE(p.present());
    EXPECT_EQ(std::vector<uint8_t>(p.pixels.begin(), p.pixels.begin() + 4), c.firstPixel);
  }
}

// 4096 is the largest side accepted. Three marked pixels show the layout at four bytes each:
// offset 0 is the top left, offset 4 its right neighbour, and the last four bytes the bottom
// right.
TEST(DecodeThemePicture, KeepsRowsTopDownAtTheLargestSize) {
  std::vector<std::string> rows(4096, std::string(4096, '\x10'));
  rows[0][0] = '\xF0';
  rows[4095][4095] = '\x70';
  const ThemePicture p = decodeThemePicture(bytes(makePng(4096, 4096, 0, 8, rows)));
  ASSERT_TRUE(p.present());
  EXPECT_EQ(p.width, 4096);
  EXPECT_EQ(p.height, 4096);
  EXPECT_EQ(p.pixels[0], 0xF0);
  EXPECT_EQ(p.pixels[4], 0x10);
  EXPECT_EQ(p.pixels[p.pixels.size() - 4], 0x70);
}

TEST(ThemeAsset, TheShippedPictureAndNoteAreEmbedded) {
  // Without an argument this loads the embedded picture; with {} it leaves no picture.
  loadTheme208();
  EXPECT_TRUE(themePicture().present());
  EXPECT_EQ(themePicture().width, 1586);
  EXPECT_EQ(themePicture().height, 992);
  std::optional<std::span<const uint8_t>> note = embeddedFile("theme-background.txt");
  ASSERT_TRUE(note);
  const std::string text(note->begin(), note->end());
  // Must stay ahead of the next check: for an empty text find() returns npos and size() - 1 wraps
  // to the same value, so that check would pass.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
  EXPECT_FALSE(embeddedFile("theme-background.jpg"));
  // The loaded picture is shared by the whole program, so it is removed again for the tests that
  // follow.
  loadTheme208({});
}

// ---- the scene

struct Probe {
  const char* what;
  int x, y;
  Colour expected;
};

class SceneFixture : public ::testing::Test {
 protected:
  // Each test of this fixture may load a picture, which would otherwise show up behind the scenes
  // of later tests.
  void TearDown() override { loadTheme208({}); }
};

TEST_F(SceneFixture, PaintsTheElementsInOrderAtScaleOne) {
  loadTheme208({});
  Image img(1100, 700);
  themeScene208(img.cr, 1);
  const Colour base = rgb(0x060B12);
  // Exact colours at single points. Border probes sit on straight stretches, away from the blended
  // corners, and the corner probe at 28,135 finds the base colour because the rounding leaves it
  // uncovered. The pair at y 501 and 502 shows that the separator is one pixel high.
  const std::vector<Probe> probes = {
      {"base without a picture", 5, 5, base},
      {"base right of the right panel", 1085, 400, base},
      {"left panel inside", 100, 300, rgb(0x0D131C)},
      {"left panel top border", 300, 135, rgb(0x3B4851)},
      {"left panel bottom border", 300, 631, rgb(0x3B4851)},
      {"left panel's rounded corner", 28, 135, base},
      {"right panel inside", 1000, 450, rgb(0x091018)},
      {"right panel top border", 880, 135, rgb(0x756850)},
      {"right panel left border", 696, 400, rgb(0x756850)},
      {"install root frame border", 200, 234, rgb(0x303B44)},
      {"install root frame inside", 200, 250, rgb(0x091018)},
      {"account frame border", 880, 277, rgb(0x303B44)},
      {"password frame border", 720, 350, rgb(0x303B44)},
      {"notice frame border", 300, 613, rgb(0x303B44)},
      {"first accent bar", 43, 168, rgb(0xEDCB80)},
      {"sign-in accent bar", 715, 168, rgb(0xEDCB80)},
      {"notice accent bar", 43, 524, rgb(0xEDCB80)},
      {"separator", 300, 501, rgb(0x26303A)},
      {"below the separator", 300, 502, rgb(0x0D131C)},
  };
  for (const Probe& p : probes)
    EXPECT_EQ(hex(img.at(p.x, p.y)), hex(p.expected)) << p.what << " at " << p.x << "," << p.y;
}

// The picture is one solid colour, so stretching it from 16 x 9 cannot change what a pixel should
// be. The surface is four pixels larger than the window each way, which leaves a magenta edge to
// show where painting stops. The panel's exact colour shows that the picture does not shine
// through.
TEST_F(SceneFixture, ThePictureIsStretchedOverTheWindowUnderThePanels) {
  loadTheme208(bytes(solidPng(16, 9, rgb(0x204060))));
  for (double scale : {1.0, 1.5}) {
    SCOPED_TRACE(scale);
    Image img(px(scale, 1100) + 4, px(scale, 700) + 4);
    themeScene208(img.cr, scale);
    EXPECT_EQ(hex(img.at(0, 0)), "#204060");
    EXPECT_EQ(hex(img.at(px(scale, 1100) - 1, px(scale, 700) - 1)), "#204060");
    EXPECT_EQ(hex(img.at(px(scale, 1100), 0)), "#FF00FF") << "nothing beyond the window";
    EXPECT_EQ(hex(img.at(px(scale, 100), px(scale, 300))), "#0D131C");
  }
}

// ---- owner-drawn controls

// Draws one control of the main window (scale 1) on its own surface.
struct Drawn {
  Image img;
  // The surface is only as large as the control, with the control's top-left corner at 0,0, while
  // item.rect keeps its place in the window. The item is taken by value so that its cr can be
  // pointed at this surface.
  explicit Drawn(DrawItem item, ThemeTarget target = {}) : img(item.rect.width, item.rect.height) {
    item.cr = img.cr;
    EXPECT_EQ(drawThemeItem208(&item, target), 1);
  }
};

DrawItem button(int id, std::string text = "") {
  DrawItem d;
  d.kind = ControlClass::Button;
  d.id = id;
  d.rect = {0, 0, 190, 40};
  d.text = std::move(text);
  d.font = Font{.height = 15, .weight = 400};
  return d;
}

DrawItem label(int id, std::string text, Rect rect = {730, 83, 338, 25}) {
  DrawItem d;
  d.kind = ControlClass::Static;
  d.id = id;
  d.rect = rect;
  d.text = std::move(text);
  d.font = Font{.height = 15, .weight = 400};
  return d;
}

struct ButtonCase {
  const char* what;
  int id;
  bool disabled, selected;
  Colour fill, border;
};

// Pressing changes the fill and leaves the border, while disabling replaces both and wins over
// pressed, as the last case shows. The buttons have no text, so the probe at 20,20 sees the bare
// fill.
TEST(DrawThemeItem, ButtonsTakeTheirColoursByIdAndState) {
  const std::vector<ButtonCase> cases = {
      {"accent 1001", 1001, false, false, rgb(0xD5AC65), rgb(0xF4D899)},
      {"accent 1002", 1002, false, false, rgb(0xD5AC65), rgb(0xF4D899)},
      {"accent 1020", 1020, false, false, rgb(0xD5AC65), rgb(0xF4D899)},
      {"other", 1003, false, false, rgb(0x0F1924), rgb(0x485C68)},
      {"accent pressed keeps its border", 1001, false, true, rgb(0x98753E), rgb(0xF4D899)},
      {"other pressed", 1005, false, true, rgb(0x98753E), rgb(0x485C68)},
      {"accent disabled is not gold", 1001, true, false, rgb(0x242A30), rgb(0x37414A)},
      {"disabled and held down", 1004, true, true, rgb(0x242A30), rgb(0x37414A)},
  };
  for (const ButtonCase& c : cases) {
    SCOPED_TRACE(c.what);
    DrawItem item = button(c.id);
    item.disabled = c.disabled;
    item.selected = c.selected;
    Drawn d(item);
    EXPECT_EQ(hex(d.img.at(20, 20)), hex(c.fill));
    EXPECT_EQ(hex(d.img.at(95, 0)), hex(c.border));
    EXPECT_EQ(hex(d.img.at(95, 39)), hex(c.border));
    EXPECT_NE(hex(d.img.at(0, 0)), hex(c.border)) << "corners are rounded";
  }
}

TEST(DrawThemeItem, ButtonTextIsCentredAndTheFocusIsDotted) {
  DrawItem item = button(1003, "暫停下載");
  Drawn plain(item);
  const Colour text = rgb(0xD2DDE6);
  EXPECT_GT(countNear(plain.img, 190, 40, text), 10);
  // Starts with the bounds crossed over, so the first text pixel found sets both. The middle of
  // the text may be 3 pixels from the button's centre at 95, as glyphs have uneven side margins.
  // The tolerance of 60 takes in part of the softened glyph edges.
  int left = 190, right = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 190; ++x)
      if (distance(plain.img.at(x, y), text) <= 60)
        left = std::min(left, x), right = std::max(right, x);
  EXPECT_LE(std::abs((left + right) / 2 - 95), 3) << left << ".." << right;

  // Without text, the focus frame is the only thing left in the text colour.
  item.text.clear();
  item.focus = true;
  Drawn focused(item);
  int dots = 0;
  // Counts exact matches over 182 pixels of the frame's top line. A solid line would give about
  // 182 and a dotted one about half, so 60 to 120 tells them apart. Row 3, just outside the frame,
  // still has the plain fill.
  for (int x = 4; x < 186; ++x) dots += focused.img.at(x, 4) == text;
  EXPECT_GT(dots, 60);
  EXPECT_LT(dots, 120) << "dotted, not solid";
  EXPECT_EQ(hex(focused.img.at(20, 3)), "#0F1924");
}

TEST(DrawThemeItem, StaticTextColours) {
  const Colour normal = rgb(0xD2DDE6), gold = rgb(0xEDCB80), green = rgb(0x9CC69B);
  struct Case {
    const char* what;
    DrawItem item;
    bool ready;
    Colour shows, lacks;
  };
  DrawItem disabled = label(1017, "正在取得客戶端狀態…");
  disabled.disabled = true;
  // Green depends on id 1015 together with ready; other texts ignore ready. Gold depends on the
  // exact text: 公告 is a heading, but with a trailing space it is drawn as ordinary text.
  const std::vector<Case> cases = {
      {"1015 ready", label(1015, "客戶端校驗成功"), true, green, normal},
      {"1015 not ready", label(1015, "等待更新"), false, normal, green},
      {"gold heading", label(0, "公告"), true, gold, normal},
      {"gold logo", label(0, "VH-QJ"), false, gold, normal},
      {"other text", label(1017, "公告 "), true, normal, gold},
      {"disabled", disabled, false, rgb(0x768491), normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Outside the main window the background is one plain colour, so the gold parts of the scene
    // cannot be counted as text.
    Drawn d(c.item, {.mainWindow = false, .scale = 1, .ready = c.ready});
    EXPECT_GT(countNear(d.img, c.item.rect.width, c.item.rect.height, c.shows, 12), 3);
    EXPECT_EQ(countNear(d.img, c.item.rect.width, c.item.rect.height, c.lacks, 12), 0);
  }
}

TEST(DrawThemeItem, StatusLinesAreRightAlignedAndOthersLeft) {
  for (int id : {1014, 1015, 1017}) {
    SCOPED_TRACE(id);
    Drawn d(label(id, "準備中"), {.mainWindow = false});
    // Finds the leftmost and rightmost pixel that differs clearly from the plain background. For
    // 1014 and 1015 the text must end within 10 pixels of the right edge of 338, and start beyond
    // 200 so that it does not simply fill the line.
    int left = 338, right = 0;
    for (int y = 0; y < 25; ++y)
      for (int x = 0; x < 338; ++x)
        if (distance(d.img.at(x, y), rgb(0x0D131C)) > 60)
          left = std::min(left, x), right = std::max(right, x);
    if (id == 1017) {
      EXPECT_LT(left, 10);
    } else {
      EXPECT_GT(right, 328);
      EXPECT_GT(left, 200);
    }
  }
}

// The control repaints its own piece of the scene, moved by its position in the window. The
// rectangle crosses the panel's rounded corner, where an offset of even one pixel would show.
// ASSERT stops at the first difference instead of reporting thousands.
TEST_F(SceneFixture, AMainWindowStaticShowsExactlyTheSceneBehindIt) {
  loadTheme208(bytes(solidPng(16, 9, rgb(0x204060))));
  Image scene(1100, 700);
  themeScene208(scene.cr, 1);
  // Across the left panel's top-left corner and border.
  const Rect r{20, 120, 120, 40};
  Drawn d(label(0, "", r));
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x)
      ASSERT_EQ(hex(d.img.at(x, y)), hex(scene.at(r.x + x, r.y + y))) << x << "," << y;
}

// Outside the main window there is no scene to show, so the whole control gets the plain panel
// colour up to its corners. A null item is refused with 0, where a drawn one returns 1.
TEST(DrawThemeItem, RegistrationStaticsAreFilledPlain) {
  Drawn d(label(1018, ""), {.mainWindow = false});
  EXPECT_EQ(hex(d.img.at(0, 0)), "#0D131C");
  EXPECT_EQ(hex(d.img.at(337, 24)), "#0D131C");
  EXPECT_EQ(drawThemeItem208(nullptr, {}), 0);
}

// The filled part's width, counted on the bar's middle row.
int filledWidth(Image& img, int width, int height) {
  // Each pixel goes to whichever of the two bar colours it is nearer to, so a blended pixel at the
  // boundary is still counted one way or the other.
  int n = 0;
  for (int x = 0; x < width; ++x) {
    const Colour c = img.at(x, height / 2);
    if (distance(c, rgb(0xEDCB80)) < distance(c, rgb(0x2A3844))) ++n;
  }
  return n;
}

TEST(DrawThemeItem, TheProgressBarFillsWidthTimesValueOverAHundred) {
  struct Case {
    int width;
    int value;
    int filled;
  };
  // The product is cut, not rounded: 598 * 1 / 100 = 5.98 gives 5 and 897 * 50 / 100 = 448.5 gives
  // 448. Values outside 0 to 100 are held at the ends, so -5 gives an empty bar and 140 a full
  // one.
  const std::vector<Case> cases = {
      {598, 0, 0},    {598, 50, 299}, {598, 100, 598}, {598, 1, 5},     {598, 33, 197},
      {897, 50, 448}, {897, 99, 888}, {598, -5, 0},    {598, 140, 598},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " at " + std::to_string(c.value));
    // The value is shared state and not part of the item, so it has to be set before the bar is
    // drawn.
    setThemeProgress208(c.value);
    DrawItem bar = label(1016, "ignored", {48, 378, c.width, 7});
    Drawn d(bar, {.mainWindow = true, .scale = c.width / 598.0});
    EXPECT_EQ(filledWidth(d.img, c.width, 7), c.filled);
    // The probe is the pixel at index width - 3, which is filled once at least width - 2 pixels
    // are.
    EXPECT_EQ(hex(d.img.at(c.width - 3, 3)), c.filled >= c.width - 2 ? "#EDCB80" : "#2A3844");
    EXPECT_EQ(countNear(d.img, c.width, 7, kThemeText, 60), 0) << "no text on the bar";
  }
  setThemeProgress208(0);
}

TEST(ThemeGeometry, RectsScaleTheirEdgesAndTheFaceMapsToTheCjkFont) {
  // PixelRect holds left, top, right and bottom. Each edge is scaled and rounded, not the width:
  // at 1.25 the unit square runs from 1.25 to 2.5, so from 1 to 3, and is 2 wide although 1.25
  // alone would round to 1. Rectangles that share an edge thus still meet after scaling.
  EXPECT_EQ(themeRect208(1, 48, 234, 476, 44), (PixelRect{48, 234, 524, 278}));
  EXPECT_EQ(themeRect208(1.5, 48, 234, 476, 44), (PixelRect{72, 351, 786, 417}));
  EXPECT_EQ(themeRect208(1.25, 1, 1, 1, 1), (PixelRect{1, 1, 3, 3}));
  EXPECT_EQ(fontFamily("Microsoft YaHei UI"), "Noto Sans CJK TC");
  EXPECT_EQ(fontFamily("Monospace"), "Monospace");
  // Long input is cut at 32768 bytes; short input comes back unchanged.
  EXPECT_EQ(inputByWindow208(std::string(40000, 'a')).size(), 32768u);
  EXPECT_EQ(inputByWindow208("帳號"), "帳號");
}

}  // namespace
}  // namespace ui
