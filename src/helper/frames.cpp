/*
 * Frames go over the socket as a 4-byte little-endian length followed by the text; the two local
 * helpers loop until every byte has gone or arrived, because one send or read may move fewer bytes
 * than asked.
 */
#include "helper/frames.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vistrel::helper {
namespace {

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error returned as false instead of a SIGPIPE.
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool read_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is the end of the stream, so a frame cut short counts as a failure.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool write_frame(int fd, std::string_view text) {
  if (text.size() > max_frame) return false;
  const auto n = static_cast<std::uint32_t>(text.size());
  const char head[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                        static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  return send_all(fd, head, sizeof head) && send_all(fd, text.data(), text.size());
}

std::optional<std::string> read_frame(int fd) {
  unsigned char head[4];
  if (!read_all(fd, reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
  // For head bytes 05 01 00 00, n = 5 + 256 = 261; head[3] is widened first so that shifting a
  // byte of 0x80 or more by 24 stays in range.
  const std::size_t n = head[0] | head[1] << 8 | head[2] << 16 | std::size_t{head[3]} << 24;
  // The length is checked before the string is allocated.
  if (n > max_frame) return std::nullopt;
  std::string text(n, '\0');
  if (!read_all(fd, text.data(), n)) return std::nullopt;
  return text;
}

}  // namespace vistrel::helper
