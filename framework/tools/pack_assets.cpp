// Packs a folder of built front-end files into one compressed archive for the executable.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fw/assets.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pack_assets FOLDER OUTPUT\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) paths.push_back(e.path());
  // Sorting makes the file order independent of the directory iterator's unspecified order, so the
  // same folder always packs in the same order.
  std::sort(paths.begin(), paths.end());

  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& f : paths) {
    std::ifstream in(f, std::ios::binary);
    // Each entry is named by its path relative to FOLDER with '/' separators, e.g.
    // FOLDER/css/a.css becomes "css/a.css"; its contents are read whole in binary.
    files.emplace_back(fs::relative(f, root).generic_string(),
                       std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  auto packed = fw::pack_files(files);
  if (!packed) {
    std::fprintf(stderr, "pack_assets: %s\n", packed.error().text.c_str());
    return 1;
  }
  // Written aside and renamed, so an interrupted build never leaves half a pack.
  const fs::path tmp = fs::path(argv[2]).concat(".tmp");
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(packed->data(), static_cast<std::streamsize>(packed->size()));
    if (!o) {
      std::fprintf(stderr, "pack_assets: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  // The stream was closed when its block ended, before the rename.
  fs::rename(tmp, argv[2]);
  return 0;
}
