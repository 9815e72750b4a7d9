// Packs a folder of built front-end files into one compressed archive for the executable.
// Layout: "FWA1", u32 count, then per file: u16 path length, path, u32 size, u32 packed
// size, zlib data. Little-endian throughout.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <zlib.h>

namespace fs = std::filesystem;

namespace {

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pack_assets FOLDER OUTPUT\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::string out = "FWA1";
  put32(out, static_cast<std::uint32_t>(files.size()));
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    uLongf packed_size = compressBound(data.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(data.data()), data.size(), 9) != Z_OK) {
      std::fprintf(stderr, "pack_assets: cannot compress %s\n", f.c_str());
      return 1;
    }
    const std::string rel = fs::relative(f, root).generic_string();
    out.push_back(static_cast<char>(rel.size() & 0xff));
    out.push_back(static_cast<char>(rel.size() >> 8));
    out += rel;
    put32(out, static_cast<std::uint32_t>(data.size()));
    put32(out, static_cast<std::uint32_t>(packed_size));
    out.append(packed.data(), packed_size);
  }
  const fs::path tmp = fs::path(argv[2]).concat(".tmp");
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!o) {
      std::fprintf(stderr, "pack_assets: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, argv[2]);
  return 0;
}
