#pragma once
// The proof watermark: a line of text or the photographer's logo, drawn once in the middle or in a
// tilted grid over a photo. The mark is prepared once per command and drawn onto every photo.
//
// Everything here may run on any thread, and one prepared Mark may serve several at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/result.hpp"

namespace vistrel::studio {

struct WatermarkSpec {
  std::string kind;  // "logo" draws the logo; anything else the text
  std::string text;
  std::string logo;  // the logo image: a data URL of its bytes, or (from older versions) a path
  bool white = true;
  float opacity = 0.3f;
  std::string layout;  // "center" draws one mark; anything else tiles
  float angle = 30;    // degrees, counter-clockwise on screen
  float spacing = 1;
};
// kind, text, logo, white, opacity and layout are required; angle and spacing may be missing.
void from_json(const nlohmann::json& j, WatermarkSpec& s);

// 8 bits per channel, rows top to bottom without padding. RGBA is straight (not premultiplied).
template <int Channels>
struct pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> data;

  pixels() = default;
  pixels(int w, int h) : width(w), height(h), data(static_cast<std::size_t>(w) * h * Channels) {}
  std::uint8_t* at(int x, int y) { return data.data() + (static_cast<std::size_t>(y) * width + x) * Channels; }
  const std::uint8_t* at(int x, int y) const {
    return data.data() + (static_cast<std::size_t>(y) * width + x) * Channels;
  }
};
using rgb_image = pixels<3>;
using rgba_image = pixels<4>;

// What the drawing takes from a design, with its clamps applied.
struct mark_style {
  bool logo = false;    // kind is exactly "logo"
  bool centre = false;  // layout is exactly "center"
  float opacity = 0;    // 0.05 … 0.9
  float angle = 0;      // -90 … 90
  bool rotated = false;  // |angle| ≥ 0.01
  float spacing = 0;    // 0.2 … 4
};
mark_style style_of(const WatermarkSpec& design);

// The text mark's size on a photo: pixel size (line height), outline radius R and padding P.
struct text_scale {
  float px = 0;
  int r = 0;
  int p = 0;
};
text_scale text_scale_for(int width, int height, bool centre);

// The logo's size on a photo, fitted into its box.
struct logo_fit {
  int width = 0;
  int height = 0;
};
logo_fit fit_logo(int logo_width, int logo_height, int width, int height, bool centre);

// How far the white logo's shadow falls, right and down, on a photo with this long edge.
int shadow_offset(int long_edge);

class Mark {
 public:
  // The text mark with its font, or the logo decoded (and made white when asked); or the message.
  static fw::result<Mark> load(const WatermarkSpec& design);

  Mark(Mark&&) noexcept;
  Mark& operator=(Mark&&) noexcept;
  ~Mark();

  bool is_logo() const { return !logo_.data.empty(); }
  const rgba_image& logo() const { return logo_; }

  // The mark image for a photo of width × height: the outlined text, or the fitted logo (with its
  // shadow when white).
  rgba_image image_for(int width, int height, bool centre, bool white) const;

 private:
  struct font;
  Mark();

  std::unique_ptr<font> font_;
  std::u32string text_;  // trimmed
  rgba_image logo_;
};

// Mixes image into photo with its top-left at (x, y), which may lie outside the photo.
void blend(rgb_image& photo, const rgba_image& image, int x, int y, float opacity);

// Draws the mark onto the photo in place.
void apply_mark(rgb_image& photo, const Mark& mark, const WatermarkSpec& design);

// The stand-in photo of a preview without one: a 1200 × 800 warm grey, lightest at the top left.
rgb_image preview_backdrop();

// Rewrites the JPEG at path with the mark on it (quality 80); a failure leaves it as it was.
fw::result<void> watermark_file(const std::string& path, const Mark& mark, const WatermarkSpec& design);

// The command: a "data:image/jpeg;base64," preview of the mark on the photo at src (scaled to
// 1200 px) or, without one, on the backdrop.
fw::result<std::string> watermark_preview(const WatermarkSpec& design, const std::optional<std::string>& src);

}  // namespace vistrel::studio
