// The ZIP writer with any names and contents: libzip, checking that the local and central
// headers agree, must read back every entry, stored, with its name and bytes.
//
// Input: entries one after another, each a name length byte (0 to 63), the name, a two-byte
// content length (little-endian) and the content; whatever is left over is the last content.
// A repeated name gets a suffix.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include "studio/zip_writer.hpp"

namespace {

std::vector<std::pair<std::string, std::string>> entries_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t wanted = data[at++] % 64;
    const std::size_t name_size = std::min(wanted, size - at);
    std::string name(reinterpret_cast<const char*>(data + at), name_size);
    at += name_size;
    // A C string ends at NUL, and libzip calls a UTF-8 name with other control characters inconsistent.
    for (char& c : name)
      if (static_cast<unsigned char>(c) < 32 && c != '\t' && c != '\r' && c != '\n') c = '_';
    // Names are unique in our archives (libzip refuses repeats).
    for (const auto& e : out)
      if (e.first == name) name += "~" + std::to_string(out.size());
    std::size_t content_size = size - at;
    if (size - at >= 2) {
      content_size = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
      at += 2;
    }
    out.emplace_back(std::move(name), std::string(reinterpret_cast<const char*>(data + at), content_size));
    at += content_size;
  }
  return out;
}

// One scratch archive per process, removed when the fuzzer ends.
const std::string& scratch() {
  static const std::string path = "/tmp/vistrel-zip-fuzz-" + std::to_string(::getpid()) + ".zip";
  static const bool removed_at_exit = std::atexit([] { ::unlink(path.c_str()); }) == 0;
  (void)removed_at_exit;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = entries_of(data, size);
  const std::string& path = scratch();
  {
    auto zip = vistrel::studio::zip_writer::create(path);
    if (!zip) std::abort();
    for (const auto& [name, content] : entries) {
      if (!zip->begin(name)) std::abort();
      // In two pieces, as a file is streamed in.
      const std::size_t half = content.size() / 2;
      if (!zip->write(std::string_view(content).substr(0, half)) || !zip->write(std::string_view(content).substr(half)))
        std::abort();
    }
    if (!zip->finish()) std::abort();
  }

  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::fprintf(stderr, "libzip: %s\n", zip_error_strerror(&e));
    std::abort();
  }
  if (zip_get_num_entries(archive, 0) != static_cast<zip_int64_t>(entries.size())) std::abort();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [name, content] = entries[i];
    const char* got = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    if (!got || name != got) std::abort();
    zip_stat_t st;
    if (zip_stat_index(archive, i, 0, &st) != 0 || st.size != content.size() || st.comp_method != ZIP_CM_STORE)
      std::abort();
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    if (!f) std::abort();
    std::string back(content.size() + 1, '\0');
    const zip_int64_t n = zip_fread(f, back.data(), back.size());
    // Reading to the end checks the CRC.
    if (zip_fclose(f) != 0 || n != static_cast<zip_int64_t>(content.size()) || back.substr(0, content.size()) != content) std::abort();
  }
  zip_discard(archive);
  return 0;
}
