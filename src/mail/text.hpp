#pragma once
// Text checks shared by the address parser and the message builder.

#include <string_view>

namespace vistrel::mail {

// Valid UTF-8 without control characters (C0, DEL or C1): safe inside one header line.
bool header_safe(std::string_view text);

bool is_ascii(std::string_view text);

// Without the spaces at either end.
std::string_view trim(std::string_view s);

}  // namespace vistrel::mail
