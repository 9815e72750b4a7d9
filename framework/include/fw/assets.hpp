#pragma once
// The front end's files, packed and compressed into the executable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fw/result.hpp"

namespace fw {

class asset_pack {
 public:
  // Reads the pack's index; the bytes stay where they are and must outlive the pack.
  static result<asset_pack> parse(const unsigned char* begin, const unsigned char* end);

  // The file at a path such as "index.html" or "assets/main.js", decompressed. Any thread.
  std::optional<std::string> read(std::string_view path) const;
  bool contains(std::string_view path) const;
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct entry {
    const unsigned char* data;
    std::uint32_t size;
    std::uint32_t packed;
  };
  std::map<std::string, entry, std::less<>> entries_;
};

// Packs files (path, contents) into the layout parse() reads: "FWA1", a u32 count, then per
// file a u16 path length, the path, u32 size, u32 packed size and the zlib data.
result<std::string> pack_files(const std::vector<std::pair<std::string, std::string>>& files);

// The MIME type for a file name, by its extension.
std::string_view mime_type(std::string_view path);

}  // namespace fw
