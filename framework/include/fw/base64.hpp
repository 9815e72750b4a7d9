#pragma once
// Standard Base64 (RFC 4648 alphabet), for bytes that travel inside JSON.

#include <optional>
#include <string>
#include <string_view>

namespace fw {

// With "=" padding.
std::string base64_encode(std::string_view bytes);

// Padding optional. Anything outside the alphabet is refused rather than skipped, so corrupted
// data is never used.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace fw
