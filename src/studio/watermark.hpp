#pragma once
// The proof watermark: a line of text or the photographer's logo, drawn once in the middle or in a
// tilted grid over a photo. The mark is prepared once per command and drawn onto every photo.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fw/result.hpp"

namespace vistrel::studio {

struct WatermarkSpec {
  std::string kind;
  std::string text;
  std::string logo;
  bool white = true;
  float opacity = 0.3f;
  std::string layout;
  float angle = 30;
  float spacing = 1;
};
void from_json(const nlohmann::json& j, WatermarkSpec& s);

class Mark {
 public:
  static fw::result<Mark> load(const WatermarkSpec& spec);
  // (the drawing interface is the watermark module's own)
};

// Rewrites the JPEG at path with the mark on it (quality 80).
fw::result<void> watermark_file(const std::string& path, const Mark& mark, const WatermarkSpec& spec);

// The command: a "data:image/jpeg;base64," preview of the mark on the photo at src (scaled to
// 1200 px) or, without one, on a warm grey gradient.
fw::result<std::string> watermark_preview(const WatermarkSpec& spec, const std::optional<std::string>& src);

}  // namespace vistrel::studio
