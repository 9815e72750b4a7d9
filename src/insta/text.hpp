#pragma once
// Text helpers of the Instagram reader. Blanks are Unicode's white space, as a text decoded from
// HTML may carry no-break spaces.

#include <cstddef>
#include <string>
#include <string_view>

namespace vistrel::insta {

// The length in bytes of the white-space character at s[i], or 0.
std::size_t blank_at(std::string_view s, std::size_t i);
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
std::size_t word_count(std::string_view s);

std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// Lower-cased character by character (any script), for comparing texts.
std::string fold(std::string_view s);

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace vistrel::insta
