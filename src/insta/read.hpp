#pragma once
// Reading a document whole, but never more than a limit: the sizes an archive declares are not
// trusted, only the bytes that actually come out.

#include <cstddef>
#include <optional>
#include <string>

namespace vistrel::insta {

// Calls read(buffer, capacity) (answering the bytes produced, 0 at the end, negative on error)
// until the end. Nothing when reading fails or more than `limit` bytes come out; it then stops
// after at most limit + 1 bytes. `expected`, the size the source declares, only sets the room
// made at the start, so a large document is not copied each time it outgrows its buffer.
template <class Read>
std::optional<std::string> read_at_most(Read read, std::size_t limit, std::size_t expected = 0) {
  std::string out;
  out.reserve((expected < limit ? expected : limit) + 1);
  char chunk[64 * 1024];
  for (;;) {
    const std::size_t room = limit + 1 - out.size();
    const auto n = read(chunk, room < sizeof chunk ? room : sizeof chunk);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(chunk, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

}  // namespace vistrel::insta
