// The download archive: names made unique, JPEGs stored as they are and other photos converted,
// nothing left behind by an archive that fails or is stopped, and the archive format itself
// (stored entries, ZIP64 fields in every local header, the fixed time and mode, UTF-8 names,
// archives and entries past 4 GiB), read back by Python's zipfile, unzip and zipinfo.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "fw/paths.hpp"
#include "fw/stop.hpp"
#include "image_fixtures.hpp"
#include "studio/photos.hpp"
#include "studio/zip_writer.hpp"
#include "test_files.hpp"

namespace vistrel::studio {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test_files::read;

// Runs a command; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// What Python's zipfile reads: the number of entries, each entry as the central directory has it
// with its local header's fields (unless "--central" is asked for), and the bytes of the entries
// named in `read` (their CRC checked on the way).
constexpr const char* inspect_py = R"(
import json, struct, sys, zipfile
path, want = sys.argv[1], sys.argv[2:]
headers = "--central" not in want
out = {"entries": [], "data": {}, "count": 0}
with zipfile.ZipFile(path) as z, open(path, "rb") as f:
    out["count"] = len(z.infolist())
    for i in z.infolist() if headers else []:
        f.seek(i.header_offset)
        sig, ver, flag, method, t, d, crc, cs, us, nl, el = struct.unpack("<IHHHHHIIIHH", f.read(30))
        f.read(nl)
        extra = f.read(el)
        out["entries"].append({"name": i.filename, "size": i.file_size, "method": i.compress_type,
            "date": list(i.date_time), "mode": i.external_attr >> 16, "flag": i.flag_bits, "offset": i.header_offset,
            "crc": i.CRC, "local": {"crc": crc, "version": ver, "flag": flag, "time": t, "date": d, "sizes": [cs, us], "extra": extra.hex()}})
    for name in want:
        if name == "--central": continue
        out["data"][name] = z.read(name).hex()
print(json.dumps(out))
)";

json inspect(const fs::path& archive, const std::vector<std::string>& read_entries = {}) {
  std::string command = "/usr/bin/python3 -c '" + std::string(inspect_py) + "' '" + archive.string() + "'";
  for (const auto& n : read_entries) command += " '" + n + "'";
  const auto [out, status] = run(command);
  EXPECT_EQ(status, 0) << out;
  return status == 0 ? json::parse(out) : json();
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

class Zip : public testing::Test {
 protected:
  void SetUp() override {
    fixtures::start();
    root = fs::temp_directory_path() / ("vistrel-zip-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "in");
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    fw::set_app_id("com.vistrel.test");
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path in(const std::string& name) const { return root / "in" / name; }
  fs::path job(const std::string& name) const { return root / "cache" / "com.vistrel.test" / "galleries" / name; }

  fs::path root;
};

TEST_F(Zip, PhotosGoInUnderUniqueNames) {
  for (const char* n : {"1.jpg", "2.JPEG", "3.jpg", "4.jpg", "5.jpg", "6.jpg"}) fixtures::write_photo(in(n), 40, 30);
  fixtures::write_photo(in("7.png"), 40, 30);
  const std::vector<ZipItem> items = {
      {in("1.jpg"), "Beach"}, {in("2.JPEG"), "beach.jpg"}, {in("3.jpg"), "BEACH"},  {in("4.jpg"), "x.JPG"},
      {in("5.jpg"), "a.jpg.jpg"}, {in("6.jpg"), "Café"},   {in("7.png"), "converted"},
  };
  const std::vector<std::string> names = {"Beach.jpg", "beach-2.jpg", "BEACH-3.jpg", "x.JPG.jpg",
                                          "a.jpg",     "Café.jpg",    "converted.jpg"};
  std::mutex m;
  std::vector<json> events;
  const fw::emitter emitter([&](std::string event, std::string payload) {
    std::lock_guard lock(m);
    EXPECT_EQ(event, "zip-progress");
    events.push_back(json::parse(payload));
  });
  const auto r = zip_photos("g-zip-1", items, "Photos.zip", emitter);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, (job("g-zip-1") / "Photos.zip").string());
  EXPECT_EQ(r->bytes, fs::file_size(r->path));

  const json z = inspect(r->path, names);
  ASSERT_EQ(z["entries"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const json& e = z["entries"][i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(e["name"], names[i]);
    EXPECT_EQ(e["method"], 0) << "stored";
    EXPECT_EQ(e["date"], json::array({1980, 1, 1, 0, 0, 0}));
    EXPECT_EQ(e["mode"], 0100644);
    EXPECT_NE(e["flag"].get<int>() & 0x800, 0) << "UTF-8 names";
    EXPECT_EQ(e["local"]["time"], 0);
    EXPECT_EQ(e["local"]["date"], 0x21);
    // The ZIP64 field (id 1, 16 bytes: both sizes) in the local header, pointed to by both sizes.
    EXPECT_EQ(e["local"]["sizes"], json::array({0xFFFFFFFFu, 0xFFFFFFFFu}));
    EXPECT_EQ(e["local"]["extra"].get<std::string>().substr(0, 8), "01001000");
    if (i < 6) {
      EXPECT_EQ(z["data"][names[i]], hex(read(items[i].src))) << "JPEGs go in as they are";
    }
  }
  EXPECT_EQ(z["data"]["converted.jpg"].get<std::string>().substr(0, 4), "ffd8");
  EXPECT_FALSE(fs::exists(job("g-zip-1") / "z-6.jpg")) << "the conversion is removed";
  ASSERT_EQ(events.size(), names.size());
  for (std::size_t i = 0; i < events.size(); ++i)
    EXPECT_EQ(events[i], (json{{"job", "g-zip-1"}, {"done", i + 1}, {"total", names.size()}}));

  const auto [tested, status] = run("unzip -t '" + r->path + "' 2>&1");
  EXPECT_EQ(status, 0) << tested;
  const auto [listing, zipinfo_status] = run("zipinfo '" + r->path + "' 2>&1");
  EXPECT_EQ(zipinfo_status, 0) << listing;
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
}

TEST_F(Zip, NoItemsMakeAValidEmptyArchive) {
  const auto r = zip_photos("empty", {}, "none.zip", {});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->bytes, 22u) << "the end record alone";
  EXPECT_EQ(inspect(r->path)["entries"].size(), 0u);
}

TEST_F(Zip, UnreadablePhotosStopTheArchive) {
  std::ofstream(in("broken.png")) << "not a photo";
  fixtures::write_photo(in("ok.jpg"), 40, 30);
  const auto missing = zip_photos("j", {{in("ok.jpg"), "a"}, {in("gone.jpg"), "b"}}, "a.zip", {});
  EXPECT_EQ(missing.error().text, "Couldn't read " + in("gone.jpg").string() + ": No such file or directory");
  const auto broken = zip_photos("j", {{in("broken.png"), "a"}}, "a.zip", {});
  const std::string prefix = "Couldn't convert " + in("broken.png").string() + ": ";
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text.substr(0, prefix.size()), prefix);
  EXPECT_GT(broken.error().text.size(), prefix.size()) << "libvips' text follows";
}

// The names in a folder, hidden ones included.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// An archive that fails or is stopped part way leaves the one made before as it was, and neither
// a half-written archive nor a conversion behind.
TEST_F(Zip, AnArchiveEndedPartWayLeavesNothingBehind) {
  fixtures::write_photo(in("ok.jpg"), 40, 30);
  fixtures::write_photo(in("ok.png"), 40, 30);
  fixtures::write_photo(in("whole.png"), 300, 200);
  {
    const std::string bytes = read(in("whole.png"));
    std::ofstream(in("cut.png"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  struct case_ {
    const char* name;
    std::vector<ZipItem> items;
    bool stop_after_first = false;
    std::string text;  // or its start, when it ends with ": "
  } cases[] = {
      {"a missing photo in the middle",
       {{in("ok.jpg"), "a"}, {in("ok.png"), "b"}, {in("gone.jpg"), "c"}, {in("ok.jpg"), "d"}},
       false,
       "Couldn't read " + in("gone.jpg").string() + ": No such file or directory"},
      {"a cut-off photo in the middle",
       {{in("ok.jpg"), "a"}, {in("cut.png"), "b"}, {in("ok.jpg"), "c"}},
       false,
       "Couldn't convert " + in("cut.png").string() + ": "},
      {"stopped after the first photo",
       {{in("ok.jpg"), "a"}, {in("ok.png"), "b"}, {in("ok.jpg"), "c"}},
       true,
       fw::stopped_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "zip-" + std::to_string(&c - cases);
    fs::create_directories(job(name));
    std::ofstream(job(name) / "a.zip") << "the archive before";
    fw::stop_signal stop;
    const fw::stop_scope scope(stop);
    int done = 0;
    const fw::emitter events([&](std::string, std::string) {
      ++done;
      if (c.stop_after_first) stop.request();
    });
    const auto r = zip_photos(name, c.items, "a.zip", events);
    ASSERT_FALSE(r);
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.text);
    }
    if (c.stop_after_first) {
      EXPECT_EQ(done, 1) << "no photo after the stop";
    }
    EXPECT_EQ(read(job(name) / "a.zip"), "the archive before");
    EXPECT_EQ(names_in(job(name)), std::vector<std::string>{"a.zip"});
  }
}

// More entries than the classic end record counts: the ZIP64 end record takes over.
TEST_F(Zip, SeventyThousandEntries) {
  auto zip = zip_writer::create((root / "many.zip").string());
  ASSERT_TRUE(zip);
  for (int i = 0; i < 70'000; ++i) {
    ASSERT_TRUE(zip->begin("e" + std::to_string(i) + ".jpg"));
    ASSERT_TRUE(zip->write(i == 69'999 ? "last" : ""));
  }
  ASSERT_TRUE(zip->finish());
  const json z = inspect(root / "many.zip", {"--central", "e69999.jpg"});
  EXPECT_EQ(z["count"], 70'000u);
  EXPECT_EQ(z["data"]["e69999.jpg"], hex("last"));
}

// Writes onto a file, leaving a hole wherever a whole write is zeros, so a 5 GiB entry costs
// little disk and time.
std::FILE* sparse_stream(const fs::path& path) {
  static const cookie_io_functions_t io = {
      nullptr,
      [](void* c, const char* buf, std::size_t size) -> ssize_t {
        const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(c));
        if (size > 0 && buf[0] == 0 && std::memcmp(buf, buf + 1, size - 1) == 0)
          return ::lseek(fd, static_cast<off_t>(size), SEEK_CUR) < 0 ? -1 : static_cast<ssize_t>(size);
        return ::write(fd, buf, size);
      },
      [](void* c, off64_t* at, int whence) -> int {
        const off_t r = ::lseek(static_cast<int>(reinterpret_cast<std::intptr_t>(c)), *at, whence);
        if (r < 0) return -1;
        *at = r;
        return 0;
      },
      [](void* c) { return ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(c))); },
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  return fd < 0 ? nullptr : ::fopencookie(reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), "w", io);
}

// A 5 GiB entry, and one after it whose header then lies past 4 GiB: both need the ZIP64 fields.
TEST_F(Zip, EntriesAndOffsetsPastFourGiB) {
  constexpr std::uint64_t big = 5ull << 30;
  std::FILE* stream = sparse_stream(root / "big.zip");
  ASSERT_NE(stream, nullptr);
  auto zip = zip_writer::onto(stream);
  ASSERT_TRUE(zip) << zip.error().text;
  ASSERT_TRUE(zip->begin("big.jpg"));
  const std::string zeros(1 << 20, '\0');
  for (std::uint64_t n = 0; n < big; n += zeros.size()) ASSERT_TRUE(zip->write(zeros));
  ASSERT_TRUE(zip->begin("after.jpg"));
  ASSERT_TRUE(zip->write("after the big one"));
  ASSERT_TRUE(zip->finish());

  const json z = inspect(root / "big.zip", {"after.jpg"});
  ASSERT_EQ(z["entries"].size(), 2u);
  EXPECT_EQ(z["entries"][0]["size"], big);
  // The CRC of 5 GiB of zeros, from the CRC of 1 MiB of them.
  uLong gib = crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size());
  for (z_off64_t n = 1 << 20; n < (1 << 30); n *= 2) gib = crc32_combine64(gib, gib, n);
  uLong crc = gib;
  for (int i = 1; i < 5; ++i) crc = crc32_combine64(crc, gib, 1 << 30);
  EXPECT_EQ(z["entries"][0]["crc"], crc);
  EXPECT_EQ(z["entries"][0]["local"]["crc"], crc);
  EXPECT_GT(z["entries"][1]["offset"].get<std::uint64_t>(), big);
  EXPECT_EQ(z["data"]["after.jpg"], hex("after the big one"));
  const auto [listing, status] = run("zipinfo '" + (root / "big.zip").string() + "' 2>&1");
  EXPECT_EQ(status, 0) << listing;
  EXPECT_NE(listing.find("5368709120"), std::string::npos) << listing;
}

}  // namespace
}  // namespace vistrel::studio
