#pragma once
// Text from outside (a server's file, a mail's source) as valid UTF-8.

#include <string>
#include <string_view>

namespace fw {

// Bytes as UTF-8 text, every invalid sequence replaced by U+FFFD. Any thread.
std::string lenient_utf8(std::string_view bytes);

}  // namespace fw
