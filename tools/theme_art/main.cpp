// Draws the launcher window's background picture, a night landscape (green
// aurora across the upper third, the moon, a lit castle on a ridge, dark
// ground below), as a 1586 x 992 8-bit RGB PNG, and writes it with its note
// and a C++ source that embeds both into the program.
//
// theme_art <folder>: writes theme-background.png, theme-background.txt and
// theme_asset.cpp there. The same input always gives the same bytes.
#include <cairo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1586;
constexpr int kHeight = 992;
constexpr double kPi = 3.14159265358979323846;
const char* const kNote =
    "Night landscape for the launcher window: green aurora over a lit castle on a ridge under the "
    "moon, dark ground below; 1586 x 992, 8-bit RGB, drawn by tools/theme_art.";

// A small fixed generator, so every build draws the same picture.
struct Random {
  uint64_t state;
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return double(state >> 11) / double(1ULL << 53);
  }
};

// Smooth 1-D value noise in 0..1, summed over octaves.
struct Noise {
  std::vector<double> table;
  explicit Noise(uint64_t seed) {
    Random r{seed};
    for (int i = 0; i < 512; ++i) table.push_back(r.next());
  }
  double at(double x) const {
    const double f = std::floor(x);
    const double t = x - f;
    const int i = static_cast<int>(f) & 511;
    const double s = t * t * (3 - 2 * t);
    return table[i] * (1 - s) + table[(i + 1) & 511] * s;
  }
  double fbm(double x, int octaves = 4) const {
    double sum = 0, amp = 0.5, norm = 0;
    for (int o = 0; o < octaves; ++o) {
      sum += amp * at(x * (1 << o) + o * 37.0);
      norm += amp;
      amp *= 0.5;
    }
    return sum / norm;
  }
};

void rgba(cairo_t* cr, double r, double g, double b, double a = 1) {
  cairo_set_source_rgba(cr, r / 255, g / 255, b / 255, a);
}

void sky(cairo_t* cr) {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 0, 0, kHeight * 0.7);
  cairo_pattern_add_color_stop_rgb(p, 0.0, 3 / 255.0, 6 / 255.0, 14 / 255.0);
  cairo_pattern_add_color_stop_rgb(p, 0.45, 8 / 255.0, 16 / 255.0, 30 / 255.0);
  cairo_pattern_add_color_stop_rgb(p, 1.0, 16 / 255.0, 27 / 255.0, 44 / 255.0);
  cairo_set_source(cr, p);
  cairo_paint(cr);
  cairo_pattern_destroy(p);
}

void stars(cairo_t* cr) {
  Random r{7};
  for (int i = 0; i < 900; ++i) {
    const double x = r.next() * kWidth;
    const double y = std::pow(r.next(), 1.4) * kHeight * 0.62;
    const double b = 0.25 + 0.75 * std::pow(r.next(), 3);
    const double size = b > 0.8 ? 1.6 : (b > 0.5 ? 1.1 : 0.7);
    rgba(cr, 215, 225, 255, b);
    cairo_arc(cr, x, y, size, 0, 2 * kPi);
    cairo_fill(cr);
  }
}

// One curtain of aurora: vertical rays hanging from a wavy lower edge, bright
// green at the edge, fading upward through teal into violet; the rays' length
// and brightness wander so the curtain folds.
void curtain(cairo_t* cr, const Noise& n, double base, double wave, double height, double strength,
             double phase) {
  cairo_set_operator(cr, CAIRO_OPERATOR_ADD);
  cairo_set_line_width(cr, 1.4);
  for (double x = -40; x < kWidth + 40; x += 1.0) {
    const double edge = base + wave * (n.fbm(x * 0.0016 + phase) - 0.5) * 2.4 +
                        34 * std::sin(x * 0.0042 + phase * 3);
    const double rays = std::pow(n.fbm(x * 0.06 + phase * 7, 3), 2.0);
    const double swell = std::pow(n.fbm(x * 0.0045 + phase * 5), 1.5) * 1.8;
    const double a = std::min(0.9, strength * swell * (0.2 + 2.2 * rays));
    const double top = edge - height * (0.35 + 1.1 * n.fbm(x * 0.009 + phase * 11));
    const double lean = (edge - top) * 0.12;
    cairo_pattern_t* p = cairo_pattern_create_linear(0, edge + 4, 0, top);
    cairo_pattern_add_color_stop_rgba(p, 0.0, 0.30, 1.0, 0.60, 0);
    cairo_pattern_add_color_stop_rgba(p, 0.05, 0.45, 1.0, 0.65, a);
    cairo_pattern_add_color_stop_rgba(p, 0.30, 0.15, 0.85, 0.50, a * 0.6);
    cairo_pattern_add_color_stop_rgba(p, 0.70, 0.10, 0.45, 0.55, a * 0.25);
    cairo_pattern_add_color_stop_rgba(p, 1.0, 0.40, 0.15, 0.60, 0);
    cairo_set_source(cr, p);
    cairo_move_to(cr, x + 0.5, edge + 4);
    cairo_line_to(cr, x + 0.5 + lean, top);
    cairo_stroke(cr);
    cairo_pattern_destroy(p);
  }
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
}

void aurora(cairo_t* cr) {
  const Noise n(11);
  curtain(cr, n, 190, 60, 140, 0.09, 0.0);
  curtain(cr, n, 285, 80, 200, 0.15, 4.0);
  curtain(cr, n, 240, 100, 110, 0.07, 9.0);
}

void moon(cairo_t* cr, double x, double y, double r) {
  cairo_pattern_t* glow = cairo_pattern_create_radial(x, y, r * 0.9, x, y, r * 5);
  cairo_pattern_add_color_stop_rgba(glow, 0, 0.95, 0.92, 0.80, 0.30);
  cairo_pattern_add_color_stop_rgba(glow, 0.3, 0.70, 0.75, 0.85, 0.08);
  cairo_pattern_add_color_stop_rgba(glow, 1, 0.5, 0.6, 0.8, 0);
  cairo_set_source(cr, glow);
  cairo_arc(cr, x, y, r * 5, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_pattern_destroy(glow);
  cairo_pattern_t* disc = cairo_pattern_create_radial(x - r * 0.3, y - r * 0.3, r * 0.1, x, y, r);
  cairo_pattern_add_color_stop_rgb(disc, 0, 1.0, 0.98, 0.90);
  cairo_pattern_add_color_stop_rgb(disc, 1, 0.88, 0.86, 0.76);
  cairo_set_source(cr, disc);
  cairo_arc(cr, x, y, r, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_pattern_destroy(disc);
  // A few grey seas.
  Random rnd{3};
  for (int i = 0; i < 7; ++i) {
    const double a = rnd.next() * 2 * kPi, d = rnd.next() * r * 0.6;
    rgba(cr, 175, 172, 155, 0.12);
    cairo_arc(cr, x + std::cos(a) * d, y + std::sin(a) * d, r * (0.12 + 0.18 * rnd.next()), 0,
              2 * kPi);
    cairo_fill(cr);
  }
}

// A range of hills: everything below a noisy skyline in one colour, with a
// faint light on its upper edge.
void range(cairo_t* cr, const Noise& n, double base, double amplitude, double scale, double r,
           double g, double b, double rim) {
  cairo_move_to(cr, 0, kHeight);
  for (int x = 0; x <= kWidth; x += 2) cairo_line_to(cr, x, base - amplitude * n.fbm(x * scale, 5));
  cairo_line_to(cr, kWidth, kHeight);
  cairo_close_path(cr);
  rgba(cr, r, g, b);
  cairo_fill_preserve(cr);
  if (rim > 0) {
    cairo_set_line_width(cr, 1.2);
    rgba(cr, 120, 150, 190, rim);
    cairo_stroke(cr);
  } else {
    cairo_new_path(cr);
  }
}

// The ridge the castle stands on: rising from the left to a crest at crestX.
double ridgeY(const Noise& n, double x, double crestX) {
  const double d = (x - crestX) / 520;
  return 655 - 135 * std::exp(-d * d * 1.6) + 22 * (n.fbm(x * 0.01, 4) - 0.5);
}

// Dark blue at the ridge's crest to nearly black at the foot.
cairo_pattern_t* ridgeColours() {
  cairo_pattern_t* p = cairo_pattern_create_linear(0, 500, 0, kHeight);
  cairo_pattern_add_color_stop_rgb(p, 0, 12 / 255.0, 17 / 255.0, 26 / 255.0);
  cairo_pattern_add_color_stop_rgb(p, 1, 4 / 255.0, 6 / 255.0, 10 / 255.0);
  return p;
}

void tower(cairo_t* cr, double x, double base, double w, double h, double roof) {
  cairo_rectangle(cr, x - w / 2, base - h, w, h);
  // Battlements or a pointed roof.
  if (roof > 0) {
    cairo_move_to(cr, x - w / 2 - 4, base - h);
    cairo_line_to(cr, x, base - h - roof);
    cairo_line_to(cr, x + w / 2 + 4, base - h);
    cairo_close_path(cr);
  } else {
    const int teeth = std::max(2, int(w / 8));
    for (int i = 0; i < teeth; i += 2)
      cairo_rectangle(cr, x - w / 2 + i * w / teeth, base - h - 6, w / teeth, 6);
  }
}

void litWindow(cairo_t* cr, double x, double y, double w, double h, double glow) {
  cairo_pattern_t* p = cairo_pattern_create_radial(x + w / 2, y + h / 2, 0, x + w / 2, y + h / 2,
                                                   std::max(w, h) * 3);
  cairo_pattern_add_color_stop_rgba(p, 0, 1.0, 0.72, 0.30, 0.35 * glow);
  cairo_pattern_add_color_stop_rgba(p, 1, 1.0, 0.60, 0.20, 0);
  cairo_set_source(cr, p);
  cairo_arc(cr, x + w / 2, y + h / 2, std::max(w, h) * 3, 0, 2 * kPi);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
  rgba(cr, 255, 205, 120, 0.95);
  cairo_rectangle(cr, x, y, w, h);
  cairo_fill(cr);
}

// The castle's dark shape and the warm light around it; its walls reach down
// below the ridge, which is drawn over their feet.
void castle(cairo_t* cr, const Noise& n, double cx) {
  const double base = ridgeY(n, cx, cx) + 2;
  cairo_pattern_t* haze = cairo_pattern_create_radial(cx, base - 80, 10, cx, base - 80, 330);
  cairo_pattern_add_color_stop_rgba(haze, 0, 1.0, 0.65, 0.30, 0.16);
  cairo_pattern_add_color_stop_rgba(haze, 1, 1.0, 0.55, 0.25, 0);
  cairo_set_source(cr, haze);
  cairo_paint(cr);
  cairo_pattern_destroy(haze);

  rgba(cr, 9, 12, 20);
  cairo_rectangle(cr, cx - 170, base - 70, 340, 130);  // curtain wall
  cairo_rectangle(cr, cx - 192, base - 110, 34, 170);
  cairo_rectangle(cr, cx + 158, base - 100, 34, 160);
  tower(cr, cx - 175, base, 34, 110, 0);
  tower(cr, cx + 175, base, 34, 100, 0);
  tower(cr, cx - 95, base, 44, 150, 48);
  tower(cr, cx + 90, base, 40, 135, 44);
  tower(cr, cx, base, 80, 200, 0);  // keep
  tower(cr, cx + 22, base - 200, 24, 50, 40);
  tower(cr, cx - 25, base - 200, 18, 30, 30);
  cairo_fill(cr);
}

void castleLights(cairo_t* cr, const Noise& n, double cx) {
  const double base = ridgeY(n, cx, cx) + 2;
  const struct {
    double x, y, w, h;
  } windows[] = {
      {-12, -170, 7, 12}, {6, -170, 7, 12},    {-14, -130, 7, 12}, {8, -128, 7, 12},
      {-3, -95, 7, 12},   {-100, -125, 6, 10}, {-92, -95, 6, 10},  {84, -110, 6, 10},
      {93, -84, 6, 10},   {-178, -90, 6, 9},   {172, -82, 6, 9},   {-60, -45, 6, 8},
      {-35, -48, 6, 8},   {40, -44, 6, 8},     {64, -46, 6, 8},    {120, -40, 6, 8},
      {-130, -40, 6, 8},  {20, -228, 5, 9},    {-4, -60, 10, 16},
  };
  for (const auto& w : windows) litWindow(cr, cx + w.x, base + w.y, w.w, w.h, 1.0);
  // The gate, lit from inside.
  litWindow(cr, cx - 9, base - 26, 18, 24, 1.4);
}

void ridgeAndGround(cairo_t* cr, double crestX) {
  const Noise n(5);
  cairo_move_to(cr, 0, kHeight);
  for (int x = 0; x <= kWidth; x += 2) cairo_line_to(cr, x, ridgeY(n, x, crestX));
  cairo_line_to(cr, kWidth, kHeight);
  cairo_close_path(cr);
  cairo_pattern_t* p = ridgeColours();
  cairo_set_source(cr, p);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(p);
  // The castle's light falling on the slopes below it.
  const double crestY = ridgeY(n, crestX, crestX);
  cairo_pattern_t* glow = cairo_pattern_create_radial(crestX, crestY, 10, crestX, crestY, 300);
  cairo_pattern_add_color_stop_rgba(glow, 0, 1.0, 0.62, 0.28, 0.12);
  cairo_pattern_add_color_stop_rgba(glow, 1, 1.0, 0.55, 0.25, 0);
  cairo_set_source(cr, glow);
  cairo_fill(cr);
  cairo_pattern_destroy(glow);

  // The ground in front, nearly black, with a few far lights along a road.
  const Noise g(9);
  cairo_move_to(cr, 0, kHeight);
  for (int x = 0; x <= kWidth; x += 2) cairo_line_to(cr, x, 860 - 40 * g.fbm(x * 0.003, 4));
  cairo_line_to(cr, kWidth, kHeight);
  cairo_close_path(cr);
  rgba(cr, 4, 6, 9);
  cairo_fill(cr);
  Random r{21};
  for (int i = 0; i < 14; ++i) {
    const double x = crestX - 520 + r.next() * 1040;
    const double y = ridgeY(n, x, crestX) + 25 + r.next() * 70;
    litWindow(cr, x, y, 2.5, 2.5, 0.6);
  }
}

std::string embedSource(const std::string& png, const std::string& note) {
  std::string out =
      "// Generated by tools/theme_art: the embedded files. Do not edit.\n"
      "#include \"ui/theme_asset.h\"\n\nnamespace ui {\n\nnamespace {\n\n";
  auto literal = [&](const char* name, const std::string& bytes) {
    out += "const char ";
    out += name;
    out += "[] =\n    \"";
    size_t column = 0;
    for (unsigned char c : bytes) {
      if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"' && c != '?') {
        out += char(c);
        column += 1;
      } else {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\%03o", c);
        out += buf;
        column += 4;
      }
      if (column >= 96) {
        out += "\"\n    \"";
        column = 0;
      }
    }
    out += "\";\n\n";
  };
  literal("kPng", png);
  literal("kNote", note);
  out +=
      "std::span<const uint8_t> bytes(const char* p, size_t n) {\n"
      "  return {reinterpret_cast<const uint8_t*>(p), n};\n}\n\n}  // namespace\n\n"
      "std::optional<std::span<const uint8_t>> embeddedFile(std::string_view name) {\n"
      "  if (name == \"theme-background.png\") return bytes(kPng, sizeof kPng - 1);\n"
      "  if (name == \"theme-background.txt\") return bytes(kNote, sizeof kNote - 1);\n"
      "  return std::nullopt;\n}\n\n}  // namespace ui\n";
  return out;
}

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  return bool(f.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: theme_art <output folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  const double crestX = 930;
  sky(cr);
  stars(cr);
  aurora(cr);
  moon(cr, 960, 92, 40);
  range(cr, Noise(31), 640, 170, 0.0023, 20, 30, 46, 0.10);
  range(cr, Noise(41), 690, 120, 0.0031, 14, 21, 33, 0.06);
  castle(cr, Noise(5), crestX);
  ridgeAndGround(cr, crestX);
  castleLights(cr, Noise(5), crestX);
  cairo_destroy(cr);

  const std::string pngPath = folder + "/theme-background.png";
  const cairo_status_t written = cairo_surface_write_to_png(surface, pngPath.c_str());
  cairo_surface_destroy(surface);
  cairo_debug_reset_static_data();
  if (written != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "theme_art: %s: %s\n", pngPath.c_str(), cairo_status_to_string(written));
    return 1;
  }
  std::ifstream in(pngPath, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string note = std::string(kNote) + "\n";
  if (png.empty() || !writeFile(folder + "/theme-background.txt", note) ||
      !writeFile(folder + "/theme_asset.cpp", embedSource(png, note))) {
    std::fprintf(stderr, "theme_art: cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
