#include "studio/images.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string_view>

#include <vips/vips.h>

#include "fw/handle.hpp"

namespace vistrel::studio {
namespace {

using image_ptr = std::unique_ptr<VipsImage, fw::c_free<g_object_unref>>;


fw::failure vips_failure() { return fw::fail(vips_error_text()); }

// Replaces img by the result of an operation that writes into its second argument.
template <class Op>
bool step(image_ptr& img, Op op) {
  VipsImage* out = nullptr;
  if (op(img.get(), &out) != 0) return false;
  img.reset(out);
  return true;
}

// The largest fraction (1/2, 1/4 or 1/8) a JPEG can be decoded at that still covers max_side on
// its longer side; 1 for anything else, or a file whose header can't be read (the full load then
// says why). libvips' thumbnail keeps twice the wanted size from its own shrink-on-load, so it
// decoded a 6000 px photo whole for a 1600 px copy: most of that copy's time.
int jpeg_shrink(const std::string& src, std::uint32_t max_side) {
  const char* loader = vips_foreign_find_load(src.c_str());
  if (!loader || std::string_view(loader) != "VipsForeignLoadJpegFile") {
    vips_error_clear();
    return 1;
  }
  const image_ptr head(vips_image_new_from_file(src.c_str(), nullptr));
  if (!head) {
    vips_error_clear();
    return 1;
  }
  const auto longer = static_cast<std::uint32_t>(std::max(vips_image_get_width(head.get()), vips_image_get_height(head.get())));
  int shrink = 1;
  while (shrink < 8 && longer / (2 * static_cast<std::uint32_t>(shrink)) >= max_side) shrink *= 2;
  return shrink;
}

// The photo as it is shown on screen: upright, at most max_side on its longer side when given.
// A cut-off file is refused rather than turned into a copy with a grey lower part.
fw::result<image_ptr> load_upright(const std::string& src, std::uint32_t max_side) {
  VipsImage* raw = nullptr;
  if (max_side > 0) {
    // Shrinks while decoding where the format allows (JPEG) and turns the photo by its EXIF
    // orientation, dropping the tag; never enlarges.
    const int side = static_cast<int>(std::min<std::uint32_t>(max_side, 10'000'000));
    if (const int shrink = jpeg_shrink(src, max_side); shrink > 1) {
      if (vips_jpegload(src.c_str(), &raw, "shrink", shrink, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                        VIPS_FAIL_ON_TRUNCATED, nullptr) != 0)
        return vips_failure();
      const image_ptr decoded(raw);
      if (vips_thumbnail_image(decoded.get(), &raw, side, "height", side, "size", VIPS_SIZE_DOWN, nullptr) != 0)
        return vips_failure();
      return image_ptr(raw);
    }
    if (vips_thumbnail(src.c_str(), &raw, side, "height", side, "size", VIPS_SIZE_DOWN, "fail_on",
                       VIPS_FAIL_ON_TRUNCATED, nullptr) != 0)
      return vips_failure();
    return image_ptr(raw);
  }
  if (!(raw = vips_image_new_from_file(src.c_str(), "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr))) return vips_failure();
  image_ptr img(raw);
  // Turning by 90° needs the whole image; an upright one streams through top to bottom.
  if (vips_image_get_orientation(img.get()) <= 1) {
    if (!(raw = vips_image_new_from_file(src.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                         VIPS_FAIL_ON_TRUNCATED, nullptr)))
      return vips_failure();
    img.reset(raw);
  }
  if (!step(img, [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); })) return vips_failure();
  return img;
}

// 8-bit sRGB without alpha, as a JPEG holds it. An embedded profile is applied and the copy then
// carries none (untagged means sRGB); a profile libvips cannot use is ignored.
fw::result<void> to_srgb(image_ptr& img) {
  if (vips_image_get_typeof(img.get(), VIPS_META_ICC_NAME)) {
    if (!step(img, [](VipsImage* in, VipsImage** out) {
          return vips_icc_transform(in, out, "srgb", "embedded", TRUE, nullptr);
        }))
      vips_error_clear();
  }
  if (vips_image_guess_interpretation(img.get()) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(img.get()) != VIPS_FORMAT_UCHAR) {
    if (!step(img, [](VipsImage* in, VipsImage** out) {
          return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
        }))
      return vips_failure();
  }
  if (vips_image_hasalpha(img.get())) {
    // Transparent parts become white, as on a gallery page.
    if (!step(img, [](VipsImage* in, VipsImage** out) {
          VipsArrayDouble* white = vips_array_double_newv(3, 255.0, 255.0, 255.0);
          const int rc = vips_flatten(in, out, "background", white, nullptr);
          vips_area_unref(VIPS_AREA(white));
          return rc;
        }))
      return vips_failure();
  }
  return {};
}

}  // namespace

// Any thread. libvips starts once per process.
// - Its operation cache is off: it keys file loads by name, and the large copy is rewritten in
//   place by the watermark before the thumbnail is made from it, so a cached load could hand
//   back the unmarked photo.
// - Each image runs on one thread. A thumbnail made on several threads sometimes reports a
//   cut-off JPEG as a success (libvips 8.14), and its threads barely help a JPEG, whose decoding
//   is serial; the galleries work on several photos at once instead.
bool start_vips() {
  static const bool started = [] {
    if (vips_init("vistrel") != 0) return false;  // every later call then fails with libvips' text
    vips_cache_set_max(0);
    vips_concurrency_set(1);
    return true;
  }();
  return started;
}

// libvips' pending error text, trimmed, and the buffer cleared for the next caller.
std::string vips_error_text() {
  const std::unique_ptr<char, fw::c_free<g_free>> raw(vips_error_buffer_copy());
  std::string text = raw ? raw.get() : "";
  const auto blank = " \t\n\r\f\v";
  text.erase(text.find_last_not_of(blank) + 1);
  text.erase(0, text.find_first_not_of(blank));
  return text;
}

fw::result<void> convert_to_jpeg(const std::string& src, const std::string& out, int quality, std::uint32_t max_side) {
  start_vips();
  auto img = load_upright(src, max_side);
  if (!img) return img.error();
  if (auto r = to_srgb(*img); !r) return r;
  // No metadata in the copy: the orientation is applied, the colours are sRGB, and a web copy
  // should not carry the camera's EXIF (location included).
  if (vips_jpegsave(img->get(), out.c_str(), "Q", quality, "strip", TRUE, nullptr) != 0) return vips_failure();
  return {};
}

fw::result<void> decodes(const std::string& path) {
  start_vips();
  const image_ptr img(vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                               VIPS_FAIL_ON_TRUNCATED, nullptr));
  double mean = 0;
  if (!img || vips_avg(img.get(), &mean, nullptr) != 0) return vips_failure();
  return {};
}

pixel_size dims(const std::string& path) {
  start_vips();
  const image_ptr img(vips_image_new_from_file(path.c_str(), nullptr));
  if (!img) {
    vips_error_clear();
    return {};
  }
  return {static_cast<std::uint32_t>(vips_image_get_width(img.get())),
          static_cast<std::uint32_t>(vips_image_get_height(img.get()))};
}

}  // namespace vistrel::studio
