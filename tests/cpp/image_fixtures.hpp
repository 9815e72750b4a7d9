#pragma once
// Small photos made by libvips for the image tests: four coloured quarters, so a copy that comes
// out turned or mirrored shows it in its corners.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vips/vips.h>

namespace fixtures {

using rgb = std::array<int, 3>;
constexpr rgb red{220, 20, 20}, green{20, 200, 20}, blue{20, 20, 220}, white{250, 250, 250};

using image_ptr = std::unique_ptr<VipsImage, decltype([](VipsImage* i) { g_object_unref(i); })>;

inline void start() {
  static const bool ok = vips_init("vistrel-test") == 0;
  ASSERT_TRUE(ok);
}

// The picture as it should be seen, w × h: red top left, green top right, blue bottom left,
// white bottom right.
inline rgb seen(int x, int y, int w, int h) {
  const bool right = x >= w / 2, bottom = y >= h / 2;
  return bottom ? (right ? white : blue) : (right ? green : red);
}

// An image from bytes, one pixel of `bands` bytes after another.
inline image_ptr from_bytes(const std::vector<std::uint8_t>& px, int w, int h, int bands) {
  image_ptr img(vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR));
  EXPECT_TRUE(img) << vips_error_buffer();
  return img;
}

// The pixels stored so that a viewer that honours EXIF orientation o shows seen() at w × h.
inline image_ptr stored_for(int orientation, int w, int h) {
  const bool swapped = orientation >= 5;
  const int sw = swapped ? h : w, sh = swapped ? w : h;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(sw) * sh * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sx = x, sy = y;  // the stored pixel shown at (x, y)
      switch (orientation) {
        case 2: sx = sw - 1 - x; break;
        case 3: sx = sw - 1 - x, sy = sh - 1 - y; break;
        case 4: sy = sh - 1 - y; break;
        case 5: sx = y, sy = x; break;
        case 6: sx = y, sy = sh - 1 - x; break;
        case 7: sx = sw - 1 - y, sy = sh - 1 - x; break;
        case 8: sx = sw - 1 - y, sy = x; break;
      }
      const rgb c = seen(x, y, w, h);
      for (int b = 0; b < 3; ++b) px[(static_cast<std::size_t>(sy) * sw + sx) * 3 + b] = static_cast<std::uint8_t>(c[b]);
    }
  image_ptr img = from_bytes(px, sw, sh, 3);
  vips_image_set_int(img.get(), VIPS_META_ORIENTATION, orientation);
  return img;
}

// Writes img in the format its file name says (".jpg[Q=95]" style options allowed).
inline void save(const image_ptr& img, const std::filesystem::path& path, const std::string& options = "") {
  ASSERT_EQ(vips_image_write_to_file(img.get(), (path.string() + options).c_str(), nullptr), 0) << vips_error_buffer();
}

inline void write_photo(const std::filesystem::path& path, int w, int h, int orientation = 1) {
  save(stored_for(orientation, w, h), path);
}

inline image_ptr load(const std::filesystem::path& path) {
  image_ptr img(vips_image_new_from_file(path.c_str(), nullptr));
  EXPECT_TRUE(img) << vips_error_buffer();
  return img;
}

inline rgb pixel(const image_ptr& img, int x, int y) {
  double* values = nullptr;
  int n = 0;
  EXPECT_EQ(vips_getpoint(img.get(), &values, &n, x, y, nullptr), 0) << vips_error_buffer();
  rgb c{};
  for (int b = 0; b < 3 && b < n; ++b) c[b] = static_cast<int>(values[b]);
  g_free(values);
  return c;
}

inline bool near(const rgb& a, const rgb& b, int tolerance = 40) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > tolerance) return false;
  return true;
}

// Checks the four quarters of an image that should look like seen() at its size.
inline void expect_upright(const std::filesystem::path& path) {
  const image_ptr img = load(path);
  if (!img) return;
  const int w = vips_image_get_width(img.get()), h = vips_image_get_height(img.get());
  for (const auto& [fx, fy] : {std::pair{1, 1}, {3, 1}, {1, 3}, {3, 3}}) {
    const int x = w * fx / 4, y = h * fy / 4;
    const rgb got = pixel(img, x, y), want = seen(x, y, w, h);
    EXPECT_TRUE(near(got, want)) << path << " at " << x << "," << y << ": " << got[0] << " " << got[1] << " " << got[2];
  }
}

}  // namespace fixtures
