/*
 * Writes a ZIP archive in one forward pass, going back only to fill in fields. begin() writes a
 * local header whose CRC and sizes are placeholders. write() streams bytes through put() and keeps
 * a running CRC and size. end_entry() then fills those fields in through patch(). finish() appends
 * the central directory built from entries_ and adds the ZIP64 end records only when a value
 * overflows. It then closes the file, after which put() refuses every call.
 */
#include "studio/zip_writer.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include <zlib.h>

#include "fw/utf8.hpp"

namespace vistrel::studio {
namespace {

constexpr std::size_t buffer_size = 8192;
constexpr std::uint32_t max32 = 0xFFFFFFFF;
constexpr std::uint16_t version_zip64 = 45;          // 4.5: ZIP64
constexpr std::uint16_t made_by_unix = (3 << 8) | 45;  // so the mode below is read
constexpr std::uint16_t utf8_names = 1 << 11;
constexpr std::uint16_t dos_time = 0;       // 00:00:00
constexpr std::uint16_t dos_date = 0x0021;  // 1980-01-01
// 0100644 is a regular file with rw-r--r--, placed in the high 16 bits of the external attributes,
// where Unix readers take the mode.
constexpr std::uint32_t regular_0644 = 0100644u << 16;
constexpr std::size_t local_header_size = 30;
// 2 (id) + 2 (length) + 8 + 8 = 20.
constexpr std::uint16_t local_extra_size = 20;  // ZIP64 field: id, length, two sizes

// Little-endian fields, appended.
struct fields {
  std::string bytes;
  fields& u16(std::uint16_t v) {
    for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  fields& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  fields& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  fields& text(std::string_view s) {
    bytes.append(s);
    return *this;
  }
};

// Any value from 0xFFFFFFFF up becomes 0xFFFFFFFF, the marker telling readers to use the ZIP64
// field; 5 GiB gives 0xFFFFFFFF.
std::uint32_t clamp32(std::uint64_t v) { return v >= max32 ? max32 : static_cast<std::uint32_t>(v); }

}  // namespace

zip_writer::zip_writer(file_ptr file, std::unique_ptr<char[]> buffer)
    : buffer_(std::move(buffer)), file_(std::move(file)) {}

fw::result<zip_writer> zip_writer::create(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (!file) return fw::errno_failure();
  return onto(file);
}

fw::result<zip_writer> zip_writer::onto(std::FILE* stream) {
  file_ptr file(stream);
  auto buffer = std::make_unique<char[]>(buffer_size);
  // setvbuf must precede any I/O on the stream; on failure file_ratio's deleter closes the stream.
  if (std::setvbuf(file.get(), buffer.get(), _IOFBF, buffer_size) != 0) return fw::errno_failure();
  return zip_writer(std::move(file), std::move(buffer));
}

fw::result<void> zip_writer::put(std::string_view bytes) {
  if (!file_) return fw::fail("The archive is already finished.");
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) return fw::errno_failure();
  // offset_ is the only record of position: header offsets and the directory start are taken from
  // it, never from ftell.
  offset_ += bytes.size();
  return {};
}

// Overwrites bytes written before, then carries on at the end.
fw::result<void> zip_writer::patch(std::uint64_t at, std::string_view bytes) {
  // Returning to offset_ afterwards keeps the next put() appending at the end.
  if (::fseeko(file_.get(), static_cast<off_t>(at), SEEK_SET) != 0 ||
      std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size() ||
      ::fseeko(file_.get(), static_cast<off_t>(offset_), SEEK_SET) != 0)
    return fw::errno_failure();
  return {};
}

fw::result<void> zip_writer::begin(std::string_view name) {
  if (auto r = end_entry(); !r) return r;
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) return fw::fail("The name is too long for a ZIP archive.");
  // Bit 11 is set only when the name comes back unchanged from lenient_utf8.
  const std::uint16_t flags = fw::lenient_utf8(name) == name ? utf8_names : 0;
  // offset_ here is where this entry's local header starts.
  entries_.push_back({std::string(name), offset_, 0, 0, flags});
  open_entry_ = true;
  // The CRC and the sizes are filled in when the entry ends; the 32-bit size fields always
  // point to the ZIP64 field.
  fields h;
  h.u32(0x04034b50).u16(version_zip64).u16(flags).u16(0).u16(dos_time).u16(dos_date);
  h.u32(0).u32(max32).u32(max32).u16(static_cast<std::uint16_t>(name.size())).u16(local_extra_size).text(name);
  // ZIP64 extra field: id 1, 16 bytes of data, both sizes zero until end_entry().
  h.u16(0x0001).u16(16).u64(0).u64(0);
  return put(h.bytes);
}

fw::result<void> zip_writer::write(std::string_view bytes) {
  if (!open_entry_) return fw::fail("No archive entry is open.");
  entry& e = entries_.back();
  // zlib's crc32_z continues from the previous value, and 0 is its starting value, so chunks may
  // arrive in any sizes.
  e.crc = static_cast<std::uint32_t>(crc32_z(e.crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  e.size += bytes.size();
  return put(bytes);
}

fw::result<void> zip_writer::end_entry() {
  if (!open_entry_) return {};
  // Cleared first, so a failed patch still leaves no entry open.
  open_entry_ = false;
  const entry& e = entries_.back();
  // The CRC sits 14 bytes into the header. The sizes sit past the 30-byte header, the name and the
  // extra field's 4-byte id and length. For "a.jpg" at offset 0 they start at 39.
  if (auto r = patch(e.offset + 14, fields().u32(e.crc).bytes); !r) return r;
  return patch(e.offset + local_header_size + e.name.size() + 4, fields().u64(e.size).u64(e.size).bytes);
}

fw::result<void> zip_writer::finish() {
  if (auto r = end_entry(); !r) return r;
  const std::uint64_t directory_at = offset_;
  for (const entry& e : entries_) {
    // Only the values that do not fit in 32 bits go into this header's ZIP64 field.
    fields extra;
    // Sizes come before the offset, in the order ZIP64 readers expect.
    if (e.size >= max32) extra.u64(e.size).u64(e.size);
    if (e.offset >= max32) extra.u64(e.offset);
    fields h;
    h.u32(0x02014b50).u16(made_by_unix).u16(version_zip64).u16(e.flags).u16(0).u16(dos_time).u16(dos_date);
    h.u32(e.crc).u32(clamp32(e.size)).u32(clamp32(e.size));
    h.u16(static_cast<std::uint16_t>(e.name.size()));
    // 4 covers the extra field's own id and length.
    h.u16(static_cast<std::uint16_t>(extra.bytes.empty() ? 0 : 4 + extra.bytes.size()));
    h.u16(0).u16(0).u16(0).u32(regular_0644).u32(clamp32(e.offset)).text(e.name);
    if (!extra.bytes.empty()) h.u16(0x0001).u16(static_cast<std::uint16_t>(extra.bytes.size())).text(extra.bytes);
    if (auto r = put(h.bytes); !r) return r;
  }
  const std::uint64_t directory_size = offset_ - directory_at;
  const std::uint64_t count = entries_.size();
  fields end;
  // 44 is the ZIP64 end record's length after its 12 leading bytes. The locator that follows
  // points back to it at record_at.
  if (count >= 0xFFFF || directory_size >= max32 || directory_at >= max32) {
    const std::uint64_t record_at = offset_;
    end.u32(0x06064b50).u64(44).u16(made_by_unix).u16(version_zip64).u32(0).u32(0);
    end.u64(count).u64(count).u64(directory_size).u64(directory_at);
    end.u32(0x07064b50).u32(0).u64(record_at).u32(1);
  }
  const std::uint16_t count16 = count >= 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(count);
  end.u32(0x06054b50).u16(0).u16(0).u16(count16).u16(count16);
  end.u32(clamp32(directory_size)).u32(clamp32(directory_at)).u16(0);
  if (auto r = put(end.bytes); !r) return r;
  // fclose flushes the buffer. Releasing leaves file_ null, so the deleter cannot close the stream
  // twice.
  if (std::fclose(file_.release()) != 0) return fw::errno_failure();
  return {};
}

}  // namespace vistrel::studio
