#include "studio/photos.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>

#include "fw/base64.hpp"
#include "fw/handle.hpp"
#include "fw/utf8.hpp"
#include "helper/helper.hpp"
#include "studio/choose.hpp"
#include "studio/temp_file.hpp"

namespace vistrel::studio {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr const char* bad_name_text = "Bad name";
constexpr const char* blanks = " \t\n\r\f\v";

// ---- files ----

using dir_ptr = std::unique_ptr<DIR, fw::c_free<::closedir>>;

// A path with ".." as one of its components.
bool climbs(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// The whole file or, on a failure, the one before: never a half-written one.
fw::result<void> replace_file(const std::string& path, std::string_view bytes) {
  temp_file temp(path);
  if (auto r = temp.write(bytes); !r) return r;
  return temp.commit();
}

}  // namespace

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

std::string expand_home(const std::string& path) {
  if (path.size() < 2 || path.compare(0, 2, "~/") != 0) return path;
  const char* home = std::getenv("HOME");
  if (!home) return path;
  return std::string(home) + "/" + path.substr(2);
}

// ---- the commands ----

fw::result<std::vector<ImageFile>> list_images(const std::string& dir) {
  const dir_ptr d(::opendir(dir.c_str()));
  if (!d) return fw::errno_failure();
  static const std::set<std::string> kept = {"jpg", "jpeg", "png", "heic", "tif", "tiff", "webp"};
  std::vector<ImageFile> files;
  const int fd = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    const std::string raw = e->d_name;
    if (raw.empty() || raw.front() == '.') continue;
    const auto dot = raw.rfind('.');
    if (dot == std::string::npos || !kept.contains(lower_name(raw.substr(dot + 1)))) continue;
    struct stat st {};
    const bool known = ::fstatat(fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Regular files only: not folders, not symbolic links.
    if (e->d_type != DT_REG && !(e->d_type == DT_UNKNOWN && known && S_ISREG(st.st_mode))) continue;
    ImageFile f;
    f.path = dir.ends_with('/') ? dir + raw : dir + "/" + raw;
    // The path goes to the page as JSON text and comes back as the name of the file to open: a
    // name that isn't UTF-8 would come back mended, naming no file, so such photos are left out.
    if (fw::lenient_utf8(f.path) != f.path) continue;
    f.name = raw;
    if (known && S_ISREG(st.st_mode)) {
      f.bytes = static_cast<std::uint64_t>(st.st_size);
      if (st.st_mtim.tv_sec >= 0)
        f.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    }
    files.push_back(std::move(f));
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) keys.emplace_back(lower_name(files[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ImageFile> sorted;
  sorted.reserve(files.size());
  for (const auto& k : keys) sorted.push_back(std::move(files[k.second]));
  return sorted;
}

fw::result<void> clear_resized(const std::string& job) {
  if (bad_name(job)) return fw::fail(bad_name_text);
  const fs::path folder = job_folder(job);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return {};
  fs::remove_all(folder, ec);
  if (ec) return fw::fail(ec.message());
  return {};
}

fw::result<std::string> make_dir(const std::string& path) {
  const std::string p = expand_home(trim(path));
  if (p.empty() || p.front() != '/') return fw::fail("That folder path isn't complete.");
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fw::fail("Couldn't make " + p + ": " + ec.message());
  return p;
}

fw::result<std::string> save_file(const std::string& path, const std::string& base64) {
  const std::string p = expand_home(trim(path));
  // A path that names no file (ending in "/" or ".") is as incomplete as a relative one.
  if (p.empty() || p.front() != '/' || climbs(p) || p.ends_with('/') || p.ends_with("/."))
    return fw::fail("That file path isn't complete.");
  const auto bytes = fw::base64_decode(base64);
  if (!bytes) return fw::fail("The data for " + p + " isn't valid Base64.");
  const std::string parent = p.substr(0, std::max<std::size_t>(p.rfind('/'), 1));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fw::fail("Couldn't make " + parent + ": " + ec.message());
  if (auto r = replace_file(p, *bytes); !r) return fw::fail("Couldn't save " + p + ": " + r.error().text);
  return p;
}

fw::result<std::optional<std::string>> pick_folder(const std::string& prompt) { return choose_folder(prompt); }

// The logo travels in the watermark setting, as its bytes in a data URL, to every computer that
// makes proofs: a path would name a file on this computer only. A few megabytes at most keep the
// setting light enough to sync.
constexpr std::uintmax_t logo_limit = 2 * 1024 * 1024;

fw::result<std::optional<std::string>> pick_watermark_logo() {
  auto chosen = choose_file("Choose your logo (a PNG with a transparent background works best)",
                            {"*.png", "*.jpg", "*.jpeg"});
  if (!chosen || !*chosen) return chosen;
  const std::string& src = **chosen;
  const auto unreadable = [](const std::string& why) { return fw::fail("Couldn't read that file as an image: " + why); };
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(src, ec);
  if (ec) return unreadable(ec.message());
  if (size > logo_limit)
    return fw::fail("That logo is over 2 MB. Choose a smaller copy of it: about 1,000 pixels across is plenty.");
  // Decoded in the helper, which has the image libraries.
  if (auto r = helper::call("decodes", {{"path", src}}); !r) return unreadable(r.error().text);
  std::ifstream in(src, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in && !in.eof()) return unreadable(std::strerror(errno));
  const char* type = lower_name(src).ends_with(".png") ? "image/png" : "image/jpeg";
  return std::optional<std::string>(std::string("data:") + type + ";base64," + fw::base64_encode(bytes));
}

}  // namespace vistrel::studio
