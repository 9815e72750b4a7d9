// The watermark's drawing on odd inputs: any design the JSON reader accepts, photos from 1 × 1 up,
// texts in any script, logos of any shape and alpha.
//
// Input: photo width and height (a byte each, plus 1), logo width and height (a byte each, plus
// 1), the design as JSON up to a NUL byte, then RGBA bytes repeated to fill the logo, which is
// written as a PNG and used when the design's kind is "logo".

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <vips/vips.h>

#include "studio/watermark.hpp"

namespace {

std::string logo_path() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("vistrel-fuzz-logo-" + std::to_string(::getpid()) + ".png")).string();
  return path;
}

bool write_logo(int w, int h, std::string_view rgba) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4, 0);
  for (std::size_t i = 0; !rgba.empty() && i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(rgba[i % rgba.size()]);
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 4, VIPS_FORMAT_UCHAR);
  if (!img) return false;
  const bool ok = vips_pngsave(img, logo_path().c_str(), nullptr) == 0;
  g_object_unref(img);
  return ok;
}

}  // namespace

// Fontconfig 2.14 loses a few bytes while it parses its configuration, once per process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) { return vips_init((*argv)[0]); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::studio;
  if (size < 4) return 0;
  const int w = data[0] + 1, h = data[1] + 1, lw = data[2] + 1, lh = data[3] + 1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::size_t nul = rest.find('\0');
  const auto j = nlohmann::json::parse(rest.substr(0, nul), nullptr, false);
  if (!j.is_object()) return 0;
  WatermarkSpec design;
  try {
    design = j.get<WatermarkSpec>();
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (design.kind == "logo") {
    if (!write_logo(lw, lh, nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1))) return 0;
    design.logo = logo_path();
  }
  auto mark = Mark::load(design);
  if (!mark) return 0;
  rgb_image photo(w, h);
  apply_mark(photo, *mark, design);
  return 0;
}
