#pragma once
// A ZIP archive written front to back onto disk through an 8 KiB buffer: stored (uncompressed)
// entries with UTF-8 names (marked so; a name that is not valid UTF-8 goes in unmarked), each local header carrying a ZIP64 extra field so entries and
// archives above 4 GiB work, the fixed time 1980-01-01 00:00 and the mode 0644.
//
// libzip builds its archive in a temporary file and adds ZIP64 fields only where a size needs
// them, so the archive is written here. One writer is used by one thread at a time.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fw/handle.hpp"
#include "fw/result.hpp"

namespace vistrel::studio {

class zip_writer {
 public:
  // Creates or truncates the file; fails with the system's text.
  static fw::result<zip_writer> create(const std::string& path);
  // Writes onto a stream opened for writing and seeking (a file, or one of fopencookie), which the
  // writer owns from here on.
  static fw::result<zip_writer> onto(std::FILE* stream);

  // Starts the next entry (ending the one before); its bytes follow through write().
  fw::result<void> begin(std::string_view name);
  fw::result<void> write(std::string_view bytes);
  // Ends the last entry and writes the central directory. The writer is done afterwards.
  fw::result<void> finish();

 private:
  struct entry {
    std::string name;
    std::uint64_t offset = 0;  // of its local header
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint16_t flags = 0;
  };

  using file_ptr = std::unique_ptr<std::FILE, fw::c_free<std::fclose>>;
  zip_writer(file_ptr file, std::unique_ptr<char[]> buffer);

  fw::result<void> put(std::string_view bytes);
  fw::result<void> patch(std::uint64_t at, std::string_view bytes);
  fw::result<void> end_entry();

  std::unique_ptr<char[]> buffer_;  // the FILE's buffer: declared first, so it outlives the FILE
  file_ptr file_;
  std::vector<entry> entries_;
  std::uint64_t offset_ = 0;  // bytes written so far
  bool open_entry_ = false;
};

}  // namespace vistrel::studio
