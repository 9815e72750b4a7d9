/*
 * Packs files into one "FWA1" blob and reads them back. The layout is the magic, a little-endian
 * file count, then for each file a 2-byte path length, the path, the original size, the packed
 * size and the zlib data. parse only walks and bounds-checks that layout, keeping pointers into
 * the given bytes, which must therefore outlive the pack. read inflates one entry on demand.
 */
#include "fw/assets.hpp"

#include <array>
#include <cstring>
#include <utility>

#include <zlib.h>

namespace fw {
namespace {

// Little-endian: the bytes 01 02 00 00 give 513.
std::uint32_t get32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

result<std::string> pack_files(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out = "FWA1";
  put32(out, static_cast<std::uint32_t>(files.size()));
  for (const auto& [path, data] : files) {
    // The length is stored in two bytes, so 65535 is the longest path allowed.
    if (path.size() > 0xffff) return fail("The path " + path + " is too long to pack.");
    // compressBound is zlib's worst case. compress2 then shrinks packed_size to the bytes it
    // actually wrote, and only those are appended.
    uLongf packed_size = compressBound(data.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(data.data()),
                  data.size(), 9) != Z_OK)
      return fail("The file " + path + " couldn't be compressed.");
    out.push_back(static_cast<char>(path.size() & 0xff));
    out.push_back(static_cast<char>(path.size() >> 8));
    out += path;
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(packed_size));
    out.append(packed.data(), packed_size);
  }
  return out;
}

result<asset_pack> asset_pack::parse(const unsigned char* begin, const unsigned char* end) {
  auto bad = [] { return fail("The embedded front end is damaged."); };
  if (end - begin < 8 || std::memcmp(begin, "FWA1", 4) != 0) return bad();
  const unsigned char* p = begin + 4;
  const std::uint32_t count = get32(p);
  p += 4;
  asset_pack pack;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (end - p < 2) return bad();
    const std::size_t len = p[0] | p[1] << 8;
    p += 2;
    // Checks there is room for the path and both 4-byte sizes before any of them is read.
    if (std::size_t(end - p) < len + 8) return bad();
    std::string path(reinterpret_cast<const char*>(p), len);
    p += len;
    entry e{nullptr, get32(p), get32(p + 4)};
    p += 8;
    if (std::size_t(end - p) < e.packed) return bad();
    // The entry points into the input instead of copying it.
    e.data = p;
    p += e.packed;
    pack.entries_.emplace(std::move(path), e);
  }
  return pack;
}

std::optional<std::string> asset_pack::read(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  std::string out(it->second.size, '\0');
  uLongf size = it->second.size;
  // An entry that inflates to a size other than the recorded one is treated as absent, the same as
  // a missing path.
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, it->second.data, it->second.packed) != Z_OK ||
      size != it->second.size)
    return std::nullopt;
  return out;
}

bool asset_pack::contains(std::string_view path) const { return entries_.find(path) != entries_.end(); }

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Suffixes are compared case by case, so "logo.PNG" falls through to application/octet-stream.
  for (const auto& [ext, type] : types)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

}  // namespace fw
