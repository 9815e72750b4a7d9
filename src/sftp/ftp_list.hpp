#pragma once
// One line of an FTP LIST answer. LIST has no standard format: servers send a Unix long listing
// ("drwxr-xr-x 2 1000 1000 4096 Dec 13 10:00 name") or a DOS one
// ("12-13-26  10:00AM       <DIR>          name"). A line that is neither is not an entry.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sftp/remote.hpp"

namespace vistrel::sftp {

namespace ftp_list_detail {

inline bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The next run of non-blanks from pos, or an empty view at the end; pos moves past it.
inline std::string_view next_token(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  return line.substr(start, pos - start);
}

inline bool is_month(std::string_view s) {
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return std::find(months.begin(), months.end(), s) != months.end();
}

// "10:00", "2025", or "10:00:00" from servers that give seconds.
inline bool is_time_or_year(std::string_view s) {
  return !s.empty() && s.front() != ':' &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == ':'; });
}

inline bool is_mode(std::string_view s) {
  if (s.size() < 10 || std::string_view("-dlbcps").find(s[0]) == std::string_view::npos) return false;
  return std::all_of(s.begin() + 1, s.begin() + 10,
                     [](char c) { return std::string_view("rwxsStTl-").find(c) != std::string_view::npos; });
}

inline std::optional<dir_entry> named(std::string_view name, bool is_dir, std::optional<unsigned> mode = std::nullopt) {
  if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty()) return std::nullopt;
  return dir_entry{std::string(name), is_dir, mode};
}

// The permission bits of "rwsr-x--T" (the nine letters after the type): s and t also stand for
// x, S and T without it; an "l" where the group's x goes is set-group-ID locking.
inline unsigned permission_bits(std::string_view letters) {
  unsigned mode = 0;
  for (std::size_t i = 0; i < 9; ++i) {
    const unsigned bit = 1u << (8 - i);
    const char c = letters[i];
    if (c == 'r' || c == 'w' || c == 'x' || c == 's' || c == 't') mode |= bit;
    if (i % 3 == 2 && (c == 's' || c == 'S' || c == 't' || c == 'T' || c == 'l')) mode |= 04000u >> (i / 3);
  }
  return mode;
}

// Owner and group may be names or numbers, and some servers leave the group out, so the columns
// are found from the date: the size just before it, the name one blank after it.
inline std::optional<dir_entry> parse_unix(std::string_view line) {
  std::size_t pos = 0;
  const std::string_view mode = next_token(line, pos);
  if (!is_mode(mode)) return std::nullopt;
  std::array<std::string_view, 8> cols{};  // links, owner, [group,] size, month, day, time
  std::size_t n = 0;
  while (n < cols.size()) {
    cols[n] = next_token(line, pos);
    if (cols[n].empty()) return std::nullopt;
    ++n;
    if (n >= 6 && is_month(cols[n - 3]) && is_digits(cols[n - 2]) && cols[n - 2].size() <= 2 &&
        is_time_or_year(cols[n - 1]) && is_digits(cols[n - 4])) {
      if (pos >= line.size()) return std::nullopt;
      std::string_view name = line.substr(pos + 1);
      if (mode[0] != 'l') return named(name, mode[0] == 'd', permission_bits(mode.substr(1, 9)));
      // A link's letters are its own, rwxrwxrwx: its mode is its target's, found by the caller.
      const auto arrow = name.find(" -> ");
      auto link = named(name.substr(0, arrow), false);
      if (link && arrow != std::string_view::npos) link->link = name.substr(arrow + 4);
      return link;
    }
  }
  return std::nullopt;
}

// "12-13-26  10:00AM       <DIR>          name" or "...  1234 name"; the year has 2 or 4 digits.
inline std::optional<dir_entry> parse_dos(std::string_view line) {
  std::size_t pos = 0;
  const std::string_view date = next_token(line, pos);
  if ((date.size() != 8 && date.size() != 10) || date[2] != '-' || date[5] != '-' || !is_digits(date.substr(0, 2)) ||
      !is_digits(date.substr(3, 2)) || !is_digits(date.substr(6)))
    return std::nullopt;
  const std::string_view time = next_token(line, pos);
  if (time.size() < 6) return std::nullopt;
  const std::string_view clock = time.substr(0, time.size() - 2), half = time.substr(time.size() - 2);
  if ((half != "AM" && half != "PM") || !is_time_or_year(clock) || clock.find(':') == std::string_view::npos)
    return std::nullopt;
  const std::string_view kind = next_token(line, pos);
  const bool is_dir = kind == "<DIR>";
  if (!is_dir && !is_digits(kind)) return std::nullopt;
  while (pos < line.size() && line[pos] == ' ') ++pos;
  return named(line.substr(pos), is_dir);
}

}  // namespace ftp_list_detail

inline std::optional<dir_entry> parse_list_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (auto e = ftp_list_detail::parse_unix(line)) return e;
  return ftp_list_detail::parse_dos(line);
}

}  // namespace vistrel::sftp
