#include "studio/watermark.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_BBOX_H
#include FT_OUTLINE_H
#include <vips/vips8>

#include "fw/base64.hpp"
#include "fw/handle.hpp"
#include "studio/images.hpp"
#include "studio/temp_file.hpp"

namespace vistrel::studio {

using json = nlohmann::json;

namespace {

// A JSON number as a float, saturated: a double beyond the float range does not convert.
float to_float(const json& v) {
  // nlohmann would read true as 1.
  if (!v.is_number())
    throw json::type_error::create(302, "type must be number, but is " + std::string(v.type_name()), &v);
  const double d = v.get<double>();
  return static_cast<float>(std::clamp(d, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

}  // namespace

void from_json(const json& j, WatermarkSpec& s) {
  j.at("kind").get_to(s.kind);
  j.at("text").get_to(s.text);
  j.at("logo").get_to(s.logo);
  j.at("white").get_to(s.white);
  s.opacity = to_float(j.at("opacity"));
  j.at("layout").get_to(s.layout);
  // A null stands for a missing key, as it does for the command arguments.
  const auto optional = [&](const char* key, float fallback) {
    const auto it = j.find(key);
    return it == j.end() || it->is_null() ? fallback : to_float(*it);
  };
  s.angle = optional("angle", 30);
  s.spacing = optional("spacing", 1);
}

// ---- sizes and clamps ----

mark_style style_of(const WatermarkSpec& design) {
  mark_style st;
  st.logo = design.kind == "logo";
  st.centre = design.layout == "center";
  st.opacity = std::clamp(design.opacity, 0.05f, 0.9f);
  st.angle = std::clamp(design.angle, -90.0f, 90.0f);
  st.rotated = std::abs(st.angle) >= 0.01f;
  st.spacing = std::clamp(design.spacing, 0.2f, 4.0f);
  return st;
}

text_scale text_scale_for(int width, int height, bool centre) {
  const float long_edge = static_cast<float>(std::max(width, height));
  text_scale t;
  t.px = centre ? 0.075f * long_edge : std::max(0.032f * long_edge, 16.0f);
  t.r = static_cast<int>(std::max(t.px / 18.0f, 1.0f));
  t.p = 2 * t.r + 2;
  return t;
}

logo_fit fit_logo(int logo_width, int logo_height, int width, int height, bool centre) {
  const double long_edge = std::max(width, height);
  const double box_w = (centre ? 0.42 : 0.15) * long_edge;
  const double box_h = (centre ? 0.6 : 0.25) * height;
  const double s = std::min(box_w / std::max(logo_width, 1), box_h / std::max(logo_height, 1));
  return {std::max(static_cast<int>(std::lround(s * logo_width)), 1),
          std::max(static_cast<int>(std::lround(s * logo_height)), 1)};
}

int shadow_offset(int long_edge) { return std::max(static_cast<int>(std::lround(long_edge / 600.0)), 1); }

namespace {

// ---- decoding and encoding, with libvips ----

fw::result<std::string> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fw::fail(std::strerror(errno));
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fw::fail(std::strerror(errno));
  return bytes;
}

// A logo's bytes: those of its data URL (as the setting carries it to every computer), else of the
// file at its path (a design saved by an older version).
fw::result<std::string> logo_bytes(const std::string& logo) {
  if (!logo.starts_with("data:")) return read_bytes(logo);
  const std::size_t comma = logo.find(',');
  const auto bytes = comma == std::string::npos ? std::nullopt : fw::base64_decode(std::string_view(logo).substr(comma + 1));
  if (!bytes) return fw::fail("its data isn't valid Base64");
  return *bytes;
}

// Decodes from memory rather than by file name: libvips caches loads by name, and these files are
// rewritten in place.
template <int Channels>
fw::result<pixels<Channels>> decode(const std::string& bytes) {
  if (!start_vips()) return fw::fail(vips_error_text());
  try {
    vips::VImage im = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    // Level on a portrait photo: the camera's orientation tag is applied before drawing. Turning
    // needs the whole image; an upright one streams top to bottom into the result, never held
    // whole by libvips as well.
    if (vips_image_get_orientation(im.get_image()) <= 1)
      im = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "",
                                         vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    im = im.autorot();
    if (vips_colourspace_issupported(im.get_image())) {
      if (im.interpretation() != VIPS_INTERPRETATION_sRGB) im = im.colourspace(VIPS_INTERPRETATION_sRGB);
    } else if (im.bands() <= 2) {
      // Grey without a colour space of its own: the one band three times, alpha kept.
      vips::VImage grey = im.extract_band(0);
      vips::VImage rgb = grey.bandjoin({grey, grey});
      im = im.bands() == 2 ? rgb.bandjoin(im.extract_band(1)) : rgb;
    }
    if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
    if constexpr (Channels == 3) {
      const std::vector<double> paper{255, 255, 255};
      if (im.bands() == 4) im = im.flatten(vips::VImage::option()->set("background", paper));
      if (im.bands() > 3) im = im.extract_band(0, vips::VImage::option()->set("n", 3));
    } else {
      if (im.bands() == 3) im = im.bandjoin_const({255});
      if (im.bands() > 4) im = im.extract_band(0, vips::VImage::option()->set("n", 4));
    }
    if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
    if (im.bands() != Channels) return fw::fail("The image has " + std::to_string(im.bands()) + " colour channels.");

    pixels<Channels> out(im.width(), im.height());
    im.write(vips::VImage::new_from_memory(out.data.data(), out.data.size(), out.width, out.height, Channels,
                                           VIPS_FORMAT_UCHAR));
    return out;
  } catch (const vips::VError&) {
    return fw::fail(vips_error_text());
  }
}

template <int Channels>
vips::VImage wrap(const pixels<Channels>& image) {
  // libvips reads the vector in place; it must outlive every use of the result.
  return vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.data.data()), image.data.size(), image.width,
                                       image.height, Channels, VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

fw::result<std::string> encode_jpeg(const rgb_image& photo, int quality) {
  if (!start_vips()) return fw::fail(vips_error_text());
  try {
    VipsBlob* blob = wrap(photo).jpegsave_buffer(vips::VImage::option()->set("Q", quality));
    std::unique_ptr<VipsArea, fw::c_free<vips_area_unref>> owner(reinterpret_cast<VipsArea*>(blob));
    return std::string(static_cast<const char*>(owner->data), owner->length);
  } catch (const vips::VError&) {
    return fw::fail(vips_error_text());
  }
}

// Lanczos-3 resampling of straight RGBA: done premultiplied, so transparent pixels lend no colour
// to the edges.
rgba_image resample(const rgba_image& image, int width, int height) {
  if (!start_vips()) return image;
  try {
    vips::VImage src = wrap(image);
    vips::VImage im = src.premultiply()
                          .resize(static_cast<double>(width) / image.width,
                                  vips::VImage::option()
                                      ->set("vscale", static_cast<double>(height) / image.height)
                                      ->set("kernel", VIPS_KERNEL_LANCZOS3))
                          .unpremultiply()
                          .linear(1, 0.5)  // round rather than truncate on the cast
                          .cast(VIPS_FORMAT_UCHAR);
    // The scale factors round to the asked size; make sure of it to the pixel.
    if (im.width() != width || im.height() != height)
      im = im.embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY))
               .crop(0, 0, width, height);
    rgba_image out(width, height);
    std::size_t size = 0;
    std::unique_ptr<void, fw::c_free<g_free>> memory(im.write_to_memory(&size));
    if (size != out.data.size()) return image;
    std::memcpy(out.data.data(), memory.get(), size);
    return out;
  } catch (const vips::VError&) {
    vips_error_text();
    return image;
  }
}

// ---- text ----

// One Unicode code point per step; an invalid byte becomes U+FFFD.
std::vector<char32_t> code_points(const std::string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n > 0 && i + n <= text.size();
    for (int k = 1; ok && k < n; ++k) {
      const auto cont = static_cast<unsigned char>(text[i + k]);
      ok = (cont & 0xC0) == 0x80;
      c = (c << 6) | (cont & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(c);
      i += n;
    }
  }
  return out;
}

// Unicode's White_Space characters: a name padded with no-break spaces is still blank there.
bool blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<char32_t> trimmed(const std::string& text) {
  std::vector<char32_t> cps = code_points(text);
  auto first = std::find_if_not(cps.begin(), cps.end(), blank);
  auto last = std::find_if_not(cps.rbegin(), std::make_reverse_iterator(first), blank).base();
  return {first, last};
}

using ft_library = std::unique_ptr<FT_LibraryRec_, fw::c_free<FT_Done_FreeType>>;
using ft_face = std::unique_ptr<FT_FaceRec_, fw::c_free<FT_Done_Face>>;
using fc_pattern = std::unique_ptr<FcPattern, fw::c_free<FcPatternDestroy>>;

struct font_file {
  std::string path;
  int index = 0;
};

// The file fontconfig gives for the pattern, only when it is of the asked family: fontconfig
// always answers with some font.
std::optional<font_file> find_font(const char* pattern, const char* family) {
  if (!FcInit()) return std::nullopt;
  fc_pattern wanted(FcNameParse(reinterpret_cast<const FcChar8*>(pattern)));
  if (!wanted) return std::nullopt;
  FcConfigSubstitute(nullptr, wanted.get(), FcMatchPattern);
  FcDefaultSubstitute(wanted.get());
  FcResult result = FcResultNoMatch;
  fc_pattern match(FcFontMatch(nullptr, wanted.get(), &result));
  if (!match) return std::nullopt;
  bool same = false;
  FcChar8* name = nullptr;
  for (int i = 0; !same && FcPatternGetString(match.get(), FC_FAMILY, i, &name) == FcResultMatch; ++i)
    same = FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(family)) == 0;
  FcChar8* file = nullptr;
  if (!same || FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
  font_file found{reinterpret_cast<const char*>(file), 0};
  FcPatternGetInteger(match.get(), FC_INDEX, 0, &found.index);
  return found;
}

// One glyph's coverage, placed relative to the text's top-left.
struct glyph_ink {
  int left = 0;
  int top = 0;
  int width = 0;
  int rows = 0;
  std::vector<std::uint8_t> coverage;
};

struct text_ink {
  int width = 0;   // advances plus kerning
  int height = 0;  // from the highest ink to the lowest
  std::vector<glyph_ink> glyphs;
};

// Mixes each channel toward the colour by the coverage, as text is drawn.
void paint(rgba_image& canvas, const text_ink& text, int x, int y, const std::uint8_t (&colour)[4]) {
  for (const auto& g : text.glyphs) {
    for (int row = 0; row < g.rows; ++row) {
      const int ty = y + g.top + row;
      if (ty < 0 || ty >= canvas.height) continue;
      for (int col = 0; col < g.width; ++col) {
        const int tx = x + g.left + col;
        const unsigned c = g.coverage[static_cast<std::size_t>(row) * g.width + col];
        if (c == 0 || tx < 0 || tx >= canvas.width) continue;
        std::uint8_t* p = canvas.at(tx, ty);
        for (int ch = 0; ch < 4; ++ch)
          p[ch] = static_cast<std::uint8_t>((p[ch] * (255 - c) + colour[ch] * c + 127) / 255);
      }
    }
  }
}

// ---- compositing ----

// Straight-alpha "over" of image onto canvas at (x, y).
void composite(rgba_image& canvas, const rgba_image& image, int x, int y) {
  const int x0 = std::max(x, 0), x1 = std::min(x + image.width, canvas.width);
  const int y0 = std::max(y, 0), y1 = std::min(y + image.height, canvas.height);
  for (int ty = y0; ty < y1; ++ty) {
    for (int tx = x0; tx < x1; ++tx) {
      const std::uint8_t* s = image.at(tx - x, ty - y);
      if (s[3] == 0) continue;
      std::uint8_t* d = canvas.at(tx, ty);
      if (s[3] == 255 || d[3] == 0) {
        std::memcpy(d, s, 4);
        continue;
      }
      const double sa = s[3] / 255.0, da = d[3] / 255.0 * (1 - sa), oa = sa + da;
      for (int ch = 0; ch < 3; ++ch) d[ch] = static_cast<std::uint8_t>(std::lround((s[ch] * sa + d[ch] * da) / oa));
      d[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
    }
  }
}

void mix(std::uint8_t* p, const std::uint8_t* colour, unsigned alpha, float opacity) {
  const float k = opacity * static_cast<float>(alpha) / 255.0f;
  for (int ch = 0; ch < 3; ++ch) {
    const float v = std::round((1 - k) * p[ch] + k * colour[ch]);
    p[ch] = static_cast<std::uint8_t>(std::min(v, 255.0f));
  }
}

// A mark image read in place, nothing outside it.
struct whole_image {
  const rgba_image& image;
  int width() const { return image.width; }
  int height() const { return image.height; }
  // The pixel at (x, y), or null where nothing is drawn.
  const std::uint8_t* at(int x, int y) const {
    return x < 0 || y < 0 || x >= image.width || y >= image.height ? nullptr : image.at(x, y);
  }
};

// The tiled grid of marks over a side × side square, read in place rather than drawn into an
// image as large as the photo's diagonal (24 MB on a 2048 px copy, for each photo in flight).
// Row r of marks lies at y = r × step_y − step_y / 2, its marks at x = k × step_x, shifted left
// by step_x / 2 on odd rows. The steps are at least the mark's size, so no two marks overlap and
// each point of the square shows one mark's pixel or nothing.
class tiling {
 public:
  tiling(const rgba_image& mark, int side, int step_x, int step_y)
      : mark_(mark), side_(side), rows_(side), odd_(side), cols_{std::vector<int>(side), std::vector<int>(side)} {
    for (int y = 0; y < side; ++y) {
      const int from_first = y + step_y / 2;
      const int in_row = from_first % step_y;
      rows_[y] = in_row < mark.height ? in_row : -1;
      odd_[y] = (from_first / step_y) % 2;
    }
    for (int odd = 0; odd < 2; ++odd)
      for (int x = 0; x < side; ++x) {
        const int in_mark = (x + (odd ? step_x / 2 : 0)) % step_x;
        cols_[odd][x] = in_mark < mark.width ? in_mark : -1;
      }
  }
  int width() const { return side_; }
  int height() const { return side_; }
  const std::uint8_t* at(int x, int y) const {
    if (x < 0 || y < 0 || x >= side_ || y >= side_ || rows_[y] < 0) return nullptr;
    const int mx = cols_[odd_[y]][x];
    return mx < 0 ? nullptr : mark_.at(mx, rows_[y]);
  }

 private:
  const rgba_image& mark_;
  int side_;
  std::vector<int> rows_;  // the row within the mark, or -1 between rows of marks
  std::vector<std::uint8_t> odd_;
  std::vector<int> cols_[2];  // the column within the mark, or -1 between marks; even and odd rows
};

// Mixes source into photo with its top-left at (x, y), which may lie outside the photo.
template <class Source>
void blend_from(rgb_image& photo, const Source& source, int x, int y, float opacity) {
  const int x0 = std::max(x, 0), x1 = std::min(x + source.width(), photo.width);
  const int y0 = std::max(y, 0), y1 = std::min(y + source.height(), photo.height);
  for (int py = y0; py < y1; ++py) {
    for (int px = x0; px < x1; ++px) {
      const std::uint8_t* s = source.at(px - x, py - y);
      if (s && s[3] > 0) mix(photo.at(px, py), s, s[3], opacity);
    }
  }
}

// Turns the square source counter-clockwise by angle degrees about its centre (bilinear, nothing
// outside it) and blends the result at (x, y). Only the pixels that land on the photo are
// computed, so a source as large as the photo's diagonal costs no more than the photo.
template <class Source>
void blend_turned(rgb_image& photo, const Source& source, int x, int y, float angle, float opacity) {
  const double a = angle * std::numbers::pi / 180.0;
  const double cos_a = std::cos(a), sin_a = std::sin(a);
  const int sw = source.width(), sh = source.height();
  const double cx = sw / 2.0, cy = sh / 2.0;
  const auto texel = [&](int sx, int sy, double w, double (&acc)[4]) {
    if (w == 0) return;
    const std::uint8_t* p = source.at(sx, sy);
    if (!p) return;
    const double wa = w * p[3];
    acc[0] += wa * p[0];
    acc[1] += wa * p[1];
    acc[2] += wa * p[2];
    acc[3] += wa;
  };
  const int y0 = std::max(y, 0), y1 = std::min(y + sh, photo.height);
  const int x0 = std::max(x, 0), x1 = std::min(x + sw, photo.width);
  for (int py = y0; py < y1; ++py) {
    for (int px = x0; px < x1; ++px) {
      // Where this pixel's centre was before the turn, in the source's pixel-centre grid.
      const double u = px - x + 0.5 - cx, v = py - y + 0.5 - cy;
      const double sx = u * cos_a - v * sin_a + cx - 0.5;
      const double sy = u * sin_a + v * cos_a + cy - 0.5;
      const double fx = std::floor(sx), fy = std::floor(sy);
      const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
      if (ix < -1 || iy < -1 || ix >= sw || iy >= sh) continue;
      const double dx = sx - fx, dy = sy - fy;
      double acc[4] = {0, 0, 0, 0};
      texel(ix, iy, (1 - dx) * (1 - dy), acc);
      texel(ix + 1, iy, dx * (1 - dy), acc);
      texel(ix, iy + 1, (1 - dx) * dy, acc);
      texel(ix + 1, iy + 1, dx * dy, acc);
      const auto alpha = static_cast<unsigned>(std::lround(acc[3]));
      if (alpha == 0) continue;
      std::uint8_t colour[3];
      for (int ch = 0; ch < 3; ++ch)
        colour[ch] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[ch] / acc[3]), 0L, 255L));
      mix(photo.at(px, py), colour, std::min(alpha, 255u), opacity);
    }
  }
}

}  // namespace

// ---- the mark ----

struct Mark::font {
  // Declared in this order so the face is done before its library.
  ft_library library;
  ft_face face;
  // A FreeType face loads each glyph into its one slot: one layout at a time, so a prepared mark
  // can serve the threads that copy several photos at once.
  mutable std::mutex busy;

  // Lays the text out as one line whose line height (ascent minus descent) is px, and
  // rasterises each glyph once.
  text_ink set(const std::u32string& text, float px) const {
    const std::lock_guard hold(busy);
    FT_Face f = face.get();
    const double units = static_cast<double>(f->ascender) - f->descender;
    const double s = units > 0 ? px / units : px / std::max<double>(f->units_per_EM, 1);
    const double ascent = f->ascender * s;
    // Rows are counted from the first whole pixel at or below the baseline's fractional position.
    const double base = std::ceil(ascent);
    const FT_Fixed scale = static_cast<FT_Fixed>(std::lround(s * 64 * 65536));
    const FT_Matrix matrix{scale, 0, 0, scale};

    text_ink ink;
    double pen = 0;
    FT_UInt previous = 0;
    for (const char32_t c : text) {
      const FT_UInt id = FT_Get_Char_Index(f, c);
      if (previous && FT_HAS_KERNING(f)) {
        FT_Vector kern{};
        if (FT_Get_Kerning(f, previous, id, FT_KERNING_UNSCALED, &kern) == 0) pen += kern.x * s;
      }
      previous = id;
      // Outlines in font units, scaled here: FreeType would round the size to whole pixels per
      // em for hinted TrueType fonts, and the line height must be exact.
      if (FT_Load_Glyph(f, id, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
      FT_GlyphSlot slot = f->glyph;
      const double advance = slot->metrics.horiAdvance * s;
      if (slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_points > 0) {
        FT_Outline* outline = &slot->outline;
        const double whole = std::floor(pen);
        FT_Outline_Transform(outline, &matrix);
        FT_Outline_Translate(outline, std::lround((pen - whole) * 64), std::lround((base - ascent) * 64));
        FT_BBox box{};
        FT_Outline_Get_BBox(outline, &box);
        const auto down = [](FT_Pos v) { return static_cast<int>(std::floor(v / 64.0)); };
        const auto up = [](FT_Pos v) { return static_cast<int>(std::ceil(v / 64.0)); };
        const int bx0 = down(box.xMin), bx1 = up(box.xMax), by0 = down(box.yMin), by1 = up(box.yMax);
        if (bx1 > bx0 && by1 > by0) {
          FT_Outline_Translate(outline, -bx0 * 64, -by0 * 64);
          glyph_ink g;
          g.left = static_cast<int>(whole) + bx0;
          g.top = static_cast<int>(base) - by1;
          g.width = bx1 - bx0;
          g.rows = by1 - by0;
          g.coverage.assign(static_cast<std::size_t>(g.width) * g.rows, 0);
          FT_Bitmap bitmap{};
          bitmap.width = static_cast<unsigned>(g.width);
          bitmap.rows = static_cast<unsigned>(g.rows);
          bitmap.pitch = g.width;
          bitmap.buffer = g.coverage.data();
          bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
          bitmap.num_grays = 256;
          FT_Outline_Get_Bitmap(library.get(), outline, &bitmap);
          ink.glyphs.push_back(std::move(g));
        }
      }
      pen += advance;
    }
    ink.width = static_cast<int>(pen);
    // The ink starts at the top: with the baseline a full ascent down, as fonts are usually placed,
    // a line of capitals would hang below its padding and lose its lower edge.
    if (!ink.glyphs.empty()) {
      int top = ink.glyphs.front().top, bottom = top;
      for (const auto& g : ink.glyphs) {
        top = std::min(top, g.top);
        bottom = std::max(bottom, g.top + g.rows);
      }
      for (auto& g : ink.glyphs) g.top -= top;
      ink.height = bottom - top;
    }
    return ink;
  }
};

Mark::Mark() = default;
Mark::Mark(Mark&&) noexcept = default;
Mark& Mark::operator=(Mark&&) noexcept = default;
Mark::~Mark() = default;

fw::result<Mark> Mark::load(const WatermarkSpec& design) {
  Mark mark;
  if (design.kind == "logo") {
    const auto logo_failure = [](const std::string& why) {
      return fw::fail("Couldn't read the watermark logo (" + why + "). Use a PNG or JPEG.");
    };
    auto bytes = logo_bytes(design.logo);
    if (!bytes) return logo_failure(bytes.error().text);
    auto logo = decode<4>(*bytes);
    if (!logo) return logo_failure(logo.error().text);
    if (design.white) {
      for (std::size_t i = 0; i < logo->data.size(); i += 4) std::fill_n(logo->data.begin() + i, 3, 255);
    }
    mark.logo_ = std::move(*logo);
    return mark;
  }

  const std::vector<char32_t> text = trimmed(design.text);
  if (text.empty()) return fw::fail("The watermark text is empty.");
  mark.text_.assign(text.begin(), text.end());

  // A bold sans the desktop is sure to have; the first that loads wins.
  static constexpr std::pair<const char*, const char*> candidates[] = {
      {"Liberation Sans:bold", "Liberation Sans"},
      {"DejaVu Sans:bold", "DejaVu Sans"},
  };
  for (const auto& [pattern, family] : candidates) {
    const auto file = find_font(pattern, family);
    if (!file) continue;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) continue;
    auto f = std::make_unique<font>();
    f->library.reset(library);
    FT_Face face = nullptr;
    if (FT_New_Face(library, file->path.c_str(), file->index, &face) != 0) continue;
    f->face.reset(face);
    if (!FT_IS_SCALABLE(face)) continue;
    mark.font_ = std::move(f);
    return mark;
  }
  return fw::fail("Couldn't find a font for the watermark.");
}

rgba_image Mark::image_for(int width, int height, bool centre, bool white) const {
  if (!is_logo()) {
    const text_scale scale = text_scale_for(width, height, centre);
    const text_ink ink = font_->set(text_, scale.px);
    const int r = scale.r, p = scale.p;
    rgba_image m(ink.width + 2 * p, ink.height + 2 * p);
    static constexpr std::uint8_t shade[4] = {0, 0, 0, 150};
    static constexpr std::uint8_t light[4] = {255, 255, 255, 255};
    paint(m, ink, p - r, p, shade);
    paint(m, ink, p + r, p, shade);
    paint(m, ink, p, p - r, shade);
    paint(m, ink, p, p + r, shade);
    paint(m, ink, p, p, light);
    return m;
  }

  const logo_fit fit = fit_logo(logo_.width, logo_.height, width, height, centre);
  const bool as_is = fit.width == logo_.width && fit.height == logo_.height;
  rgba_image scaled = as_is ? logo_ : resample(logo_, fit.width, fit.height);
  if (!white) return scaled;

  const int o = shadow_offset(std::max(width, height));
  rgba_image m(scaled.width + 2 * o, scaled.height + 2 * o);
  for (int y = 0; y < scaled.height; ++y) {
    for (int x = 0; x < scaled.width; ++x) {
      const int a = std::min(static_cast<int>(scaled.at(x, y)[3] * 0.45), 255);
      if (a != 0) m.at(x + o, y + o)[3] = static_cast<std::uint8_t>(a);
    }
  }
  for (int y = 0; y < scaled.height; ++y) {
    for (int x = 0; x < scaled.width; ++x) {
      const std::uint8_t* s = scaled.at(x, y);
      if (s[3] == 0) continue;
      std::uint8_t* d = m.at(x, y);
      const double t = s[3] / 255.0;
      for (int ch = 0; ch < 3; ++ch)
        d[ch] = static_cast<std::uint8_t>(std::min(std::lround((1 - t) * d[ch] + t * s[ch]), 255L));
      d[3] = std::max(d[3], s[3]);
    }
  }
  return m;
}

// ---- drawing ----

void blend(rgb_image& photo, const rgba_image& image, int x, int y, float opacity) {
  blend_from(photo, whole_image{image}, x, y, opacity);
}

void apply_mark(rgb_image& photo, const Mark& mark, const WatermarkSpec& design) {
  const int w = photo.width, h = photo.height;
  if (w <= 0 || h <= 0) return;
  const mark_style st = style_of(design);
  const rgba_image m = mark.image_for(w, h, st.centre, design.white);
  const int mw = m.width, mh = m.height;

  if (st.centre) {
    if (!st.rotated) {
      blend(photo, m, (w - mw) / 2, (h - mh) / 2, st.opacity);
      return;
    }
    const int side = static_cast<int>(std::ceil(std::hypot(mw, mh))) + 2;
    rgba_image canvas(side, side);
    composite(canvas, m, (side - mw) / 2, (side - mh) / 2);
    blend_turned(photo, whole_image{canvas}, (w - side) / 2, (h - side) / 2, st.angle, st.opacity);
    return;
  }

  const double sp = st.spacing;
  const double fx = mark.is_logo() ? 0.9 * mw : 2.2 * mh;
  const double fy = mark.is_logo() ? std::max(1.4 * mh, 0.35 * mw) : 1.6 * mh;
  const int step_x = std::max(static_cast<int>(mw + sp * fx), 1);
  const int step_y = std::max(static_cast<int>(mh + sp * fy), 1);
  // As wide as the photo's diagonal, so the grid still covers the photo once turned.
  const int side = static_cast<int>(std::ceil(std::hypot(w, h))) + 2;
  const tiling grid(m, side, step_x, step_y);
  if (st.rotated)
    blend_turned(photo, grid, (w - side) / 2, (h - side) / 2, st.angle, st.opacity);
  else
    blend_from(photo, grid, (w - side) / 2, (h - side) / 2, st.opacity);
}

rgb_image preview_backdrop() {
  rgb_image photo(1200, 800);
  for (int y = 0; y < photo.height; ++y) {
    for (int x = 0; x < photo.width; ++x) {
      const float v = 235.0f - 205.0f * static_cast<float>(x) / 1200.0f - 15.0f * static_cast<float>(y) / 800.0f;
      const int level = static_cast<int>(std::clamp(v, 0.0f, 255.0f));
      std::uint8_t* p = photo.at(x, y);
      p[0] = static_cast<std::uint8_t>(level);
      p[1] = static_cast<std::uint8_t>(std::max(level - 4, 0));
      p[2] = static_cast<std::uint8_t>(std::max(level - 10, 0));
    }
  }
  return photo;
}

fw::result<void> watermark_file(const std::string& path, const Mark& mark, const WatermarkSpec& design) {
  auto bytes = read_bytes(path);
  if (!bytes) return fw::fail("Couldn't read " + path + ": " + bytes.error().text);
  auto photo = decode<3>(*bytes);
  if (!photo) return fw::fail("Couldn't read " + path + ": " + photo.error().text);
  apply_mark(*photo, mark, design);
  auto jpeg = encode_jpeg(*photo, 80);
  if (!jpeg) return jpeg.error();
  // A failure part way leaves the copy as it was.
  temp_file marked(path);
  std::ofstream out(marked.path(), std::ios::binary | std::ios::trunc);
  if (!out) return fw::fail(std::strerror(errno));
  out.write(jpeg->data(), static_cast<std::streamsize>(jpeg->size()));
  out.close();
  if (!out) return fw::fail(std::strerror(errno));
  return marked.commit();
}

fw::result<std::string> watermark_preview(const WatermarkSpec& design, const std::optional<std::string>& src) {
  auto mark = Mark::load(design);
  if (!mark) return mark.error();

  rgb_image photo;
  if (src && !src->empty()) {
    // A scratch file of this call's own (the editor may start a preview while an older one is
    // still running), removed on every way out.
    const temp_file copy((std::filesystem::temp_directory_path() / "vistrel-watermark-preview.jpg").string());
    if (auto made = convert_to_jpeg(*src, copy.path(), 90, 1200); !made)
      return fw::fail("Couldn't open " + *src + ": " + made.error().text);
    auto bytes = read_bytes(copy.path());
    if (!bytes) return bytes.error();
    auto decoded = decode<3>(*bytes);
    if (!decoded) return decoded.error();
    photo = std::move(*decoded);
  } else {
    photo = preview_backdrop();
  }

  apply_mark(photo, *mark, design);
  auto jpeg = encode_jpeg(photo, 82);
  if (!jpeg) return jpeg.error();
  return "data:image/jpeg;base64," + fw::base64_encode(*jpeg);
}

}  // namespace vistrel::studio
