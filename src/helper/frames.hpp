#pragma once
// Frames between the window's process and the helper: a 4-byte little-endian length, then that
// many bytes of JSON text. Both sides write whole frames under their own lock and read them on
// one thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel::helper {

// No frame is larger: a longer length means the stream is out of step.
inline constexpr std::size_t max_frame = std::size_t{1} << 30;

// Writes one frame; false when the other side has gone (no SIGPIPE). Callers serialise.
bool write_frame(int fd, std::string_view text);

// The next frame's text; nullopt at the end of the stream, on an error, or on a length past
// max_frame.
std::optional<std::string> read_frame(int fd);

}  // namespace vistrel::helper
