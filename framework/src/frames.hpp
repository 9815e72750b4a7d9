#pragma once
// Whole HTML documents the page hands over to show in a frame. The scheme serves each at
// app://HOST/frames/N.html under a content policy of its own, never the window's, and the IPC
// refuses a window that shows one. Main thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "fw/result.hpp"

namespace fw {

class frame_documents {
 public:
  static constexpr std::size_t kept = 16;              // the newest; an older address answers 404
  static constexpr std::size_t max_bytes = 8u << 20;  // of UTF-8

  // The path the document is served at, "frames/N.html" with N from 1 up (never reused), or the
  // refusal of a document over max_bytes.
  result<std::string> add(std::string html);

  // The document served at path (relative to the origin, as the scheme has it); null when it is
  // not one of the kept ones.
  std::shared_ptr<const std::string> find(std::string_view path) const;

  // Whether a path relative to the origin (leading slashes allowed) is in the frames folder,
  // kept or not.
  static bool framed(std::string_view path);

 private:
  std::uint64_t last_ = 0;
  std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> docs_;  // oldest first
};

// The refusal of a document over frame_documents::max_bytes; the Node transport answers the same.
inline constexpr const char* frame_document_too_large_text =
    "The document is too large to show in a frame (the most is 8 MiB).";

}  // namespace fw
