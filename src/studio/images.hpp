#pragma once
// The image work of the galleries, done in process with libvips: converting a photo to a JPEG,
// optionally limited in size, and reading a photo's pixel size.

#include <cstdint>
#include <string>

#include "fw/result.hpp"

namespace vistrel::studio {

struct pixel_size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Writes `src` as a JPEG of the given quality (percent) to `out`, turned upright by its EXIF
// orientation (which the copy then no longer carries). With max_side > 0 the longer side is
// limited to max_side pixels, keeping the proportions; a smaller photo is not enlarged.
// Fails with libvips' own error text.
fw::result<void> convert_to_jpeg(const std::string& src, const std::string& out, int quality, std::uint32_t max_side);

// Opens and decodes every pixel of the image at path; fails with libvips' own error text.
fw::result<void> decodes(const std::string& path);

// The pixel size of the image at path; 0 × 0 when it cannot be read.
pixel_size dims(const std::string& path);

// Starts libvips once for the process, set up for the galleries' work; false when it could not
// start (vips_error_text then says why). Any thread.
bool start_vips();

// libvips' pending error text, trimmed; the buffer, shared by the process, is cleared.
std::string vips_error_text();

}  // namespace vistrel::studio
