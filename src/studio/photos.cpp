#include "studio/photos.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <glib.h>

#include "fw/base64.hpp"
#include "fw/handle.hpp"
#include "fw/paths.hpp"
#include "fw/utf8.hpp"
#include "studio/choose.hpp"
#include "studio/images.hpp"
#include "studio/zip_writer.hpp"

namespace vistrel::studio {

namespace fs = std::filesystem;
using json = nlohmann::json;

void from_json(const json& j, ResizeJob& r) {
  j.at("src").get_to(r.src);
  j.at("key").get_to(r.key);
}

void from_json(const json& j, ZipItem& z) {
  j.at("src").get_to(z.src);
  j.at("name").get_to(z.name);
}

namespace {

constexpr const char* bad_name_text = "Bad name";
constexpr const char* blanks = " \t\n\r\f\v";

std::string trim(const std::string& s) {
  const auto a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// Lower case for comparing names: Unicode where the text is valid UTF-8, else ASCII only.
std::string lower(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    const std::unique_ptr<gchar, fw::c_free<g_free>> down(g_utf8_strdown(s.data(), static_cast<gssize>(s.size())));
    return down.get();
  }
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_jpeg_name(const std::string& path) {
  const std::string l = lower(path);
  return l.ends_with(".jpg") || l.ends_with(".jpeg");
}

fs::path job_folder(const std::string& job) { return fw::cache_dir() / "galleries" / job; }

fw::failure system_failure() { return fw::fail(std::strerror(errno)); }

// ---- working on several photos at once ----

// Photos are decoded on one thread each (see images.cpp), so several run side by side. On 8
// cores, 50 photos of 24 MP with a watermark took 26 s one at a time, 10 s four at a time and
// 8.5 s six at a time, while the peak memory grew by about 120 MB with each photo in flight:
// four is the balance.
std::size_t parallel_photos() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4); }

// Runs step(i) for i = 0, 1, … below `limit` on up to `workers` threads of its own, each item
// once, claimed in input order. A failing step stops the claims past it while
// the items before it finish, so the failure that counts is the first in input order.
// `finished` runs after each successful step under the runner's lock, with the number of
// successes so far (1, 2, …). Answers the index of the first failure, or `limit` when none
// failed.
//
// Threads of its own rather than the shared pool's: the memory a thread's allocations leave
// behind stays with its malloc arena, and the arena of a thread that has ended is handed to the
// next new one. On pool threads the retained memory spread over more threads with every job
// (it grew by about 100 MB per 50 watermarked photos); on threads of its own it stays level.
std::size_t run_in_order(std::size_t limit, std::size_t workers, const std::function<bool(std::size_t)>& step,
                         const std::function<void(std::size_t)>& finished) {
  std::mutex mutex;
  std::size_t next = 0, stop = limit, done = 0;
  const auto work = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mutex);
        if (next >= stop) return;
        i = next++;
      }
      const bool ok = step(i);
      std::lock_guard lock(mutex);
      if (!ok)
        stop = std::min(stop, i);
      else
        finished(++done);
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < std::min(workers, limit); ++w) threads.emplace_back(work);
  }  // joined here
  return stop;
}

// ---- the copies of one photo ----

struct copy_settings {
  fs::path folder;
  std::uint32_t large_px = 0;
  std::uint32_t thumb_px = 0;
  bool full = false;
  const WatermarkSpec* watermark = nullptr;
};

fw::result<Resized> make_copies(const ResizeJob& item, const copy_settings& s, const Mark* mark) {
  Resized r;
  r.key = item.key;
  r.large = (s.folder / ("l-" + item.key + ".jpg")).string();
  r.thumb = (s.folder / ("t-" + item.key + ".jpg")).string();
  if (auto made = convert_to_jpeg(item.src, r.large, 82, s.large_px); !made)
    return fw::fail("Couldn't resize " + item.src + ": " + made.error().text);
  if (mark)
    if (auto marked = watermark_file(r.large, *mark, *s.watermark); !marked) return marked.error();
  // From the large copy, so a proof's thumbnail carries the mark too.
  if (auto made = convert_to_jpeg(r.large, r.thumb, 72, s.thumb_px); !made)
    return fw::fail("Couldn't make a thumbnail of " + item.src + ": " + made.error().text);
  if (s.full && !s.watermark) {
    const std::string full = (s.folder / ("f-" + item.key + ".jpg")).string();
    if (is_jpeg_name(item.src)) {
      std::error_code ec;
      fs::copy_file(item.src, full, fs::copy_options::overwrite_existing, ec);
      if (ec) return fw::fail(ec.message());
    } else if (auto made = convert_to_jpeg(item.src, full, 92, 0); !made) {
      return fw::fail("Couldn't convert " + item.src + ": " + made.error().text);
    }
    r.full = full;
  }
  const pixel_size size = dims(r.large);
  r.width = size.width;
  r.height = size.height;
  return r;
}

// ---- files ----

using dir_ptr = std::unique_ptr<DIR, fw::c_free<::closedir>>;
using file_ptr = std::unique_ptr<std::FILE, fw::c_free<std::fclose>>;

// Writes all of bytes to fd.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "-" + std::to_string(rng() % 1000000);
}

// The bytes land in a new file beside the target, which then replaces the target in one step,
// so a failure never leaves a half-written file behind.
fw::result<void> replace_file(const std::string& path, std::string_view bytes) {
  const std::string temp = path.substr(0, path.rfind('/') + 1) + ".vistrel-save" + temp_suffix();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return system_failure();
  bool ok = write_all(fd, bytes);
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false, error = errno;
  if (ok) return {};
  ::unlink(temp.c_str());
  return fw::fail(std::strerror(error));
}

}  // namespace

bool bad_name(const std::string& name) {
  return name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
         name.find('\0') != std::string::npos || name == ".";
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
  if (!d) return system_failure();
  static const std::set<std::string> kept = {"jpg", "jpeg", "png", "heic", "tif", "tiff", "webp"};
  std::vector<ImageFile> files;
  const int fd = ::dirfd(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    const std::string raw = e->d_name;
    if (raw.empty() || raw.front() == '.') continue;
    const auto dot = raw.rfind('.');
    if (dot == std::string::npos || !kept.contains(lower(raw.substr(dot + 1)))) continue;
    struct stat st {};
    const bool known = ::fstatat(fd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Regular files only: not folders, not symbolic links.
    if (e->d_type != DT_REG && !(e->d_type == DT_UNKNOWN && known && S_ISREG(st.st_mode))) continue;
    ImageFile f;
    f.name = fw::lenient_utf8(raw);
    f.path = fw::lenient_utf8(dir.ends_with('/') ? dir + raw : dir + "/" + raw);
    if (known && S_ISREG(st.st_mode)) {
      f.bytes = static_cast<std::uint64_t>(st.st_size);
      if (st.st_mtim.tv_sec >= 0)
        f.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    }
    files.push_back(std::move(f));
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) keys.emplace_back(lower(files[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ImageFile> sorted;
  sorted.reserve(files.size());
  for (const auto& k : keys) sorted.push_back(std::move(files[k.second]));
  return sorted;
}

fw::result<std::vector<Resized>> resize_images(const std::string& job, const std::vector<ResizeJob>& items,
                                               std::uint32_t largePx, std::uint32_t thumbPx, bool full,
                                               const std::optional<WatermarkSpec>& watermark, const fw::emitter& events) {
  if (bad_name(job)) return fw::fail(bad_name_text);
  copy_settings s{job_folder(job), largePx, thumbPx, full, watermark ? &*watermark : nullptr};
  std::error_code ec;
  fs::create_directories(s.folder, ec);
  if (ec) return fw::fail(ec.message());

  // Items past a bad key are never started; the ones before it are made as usual.
  std::size_t limit = 0;
  while (limit < items.size() && !bad_name(items[limit].key)) ++limit;

  // Prepared once and shared by the threads.
  std::optional<Mark> mark;
  if (watermark) {
    auto m = Mark::load(*watermark);
    if (!m) return m.error();
    mark.emplace(std::move(*m));
  }

  std::vector<std::optional<fw::result<Resized>>> results(items.size());
  const std::size_t first_failure = run_in_order(
      limit, parallel_photos(),
      [&](std::size_t i) {
        results[i] = make_copies(items[i], s, mark ? &*mark : nullptr);
        return results[i]->has_value();
      },
      [&](std::size_t done) {
        events.emit("resize-progress", nlohmann::ordered_json{{"job", job}, {"done", done}, {"total", items.size()}});
      });
  if (first_failure < limit) return results[first_failure]->error();
  if (limit < items.size()) return fw::fail(bad_name_text);
  std::vector<Resized> out;
  out.reserve(items.size());
  for (auto& r : results) out.push_back(std::move(**r));
  return out;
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

fw::result<ZipResult> zip_photos(const std::string& job, const std::vector<ZipItem>& items,
                                 const std::string& fileName, const fw::emitter& events) {
  if (bad_name(job) || bad_name(fileName)) return fw::fail(bad_name_text);
  // An entry name with a slash would make folders, or climb out of them, where it is unpacked.
  for (const auto& item : items)
    if (item.name.find('/') != std::string::npos || item.name.find('\0') != std::string::npos)
      return fw::fail(bad_name_text);
  const fs::path folder = job_folder(job);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fw::fail(ec.message());
  const std::string archive = (folder / fileName).string();
  auto zip = zip_writer::create(archive);
  if (!zip) return zip.error();

  std::set<std::string> used;  // lower case
  constexpr std::size_t chunk = 256 * 1024;
  const auto buffer = std::make_unique<char[]>(chunk);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ZipItem& item = items[i];
    std::string source = item.src;
    std::optional<std::string> converted;
    if (!is_jpeg_name(item.src)) {
      converted = (folder / ("z-" + std::to_string(i) + ".jpg")).string();
      if (auto made = convert_to_jpeg(item.src, *converted, 92, 0); !made)
        return fw::fail("Couldn't convert " + item.src + ": " + made.error().text);
      source = *converted;
    }
    std::string base = item.name;
    while (base.ends_with(".jpg")) base.resize(base.size() - 4);
    std::string candidate = base + ".jpg";
    for (int n = 2; used.contains(lower(candidate)); ++n) candidate = base + "-" + std::to_string(n) + ".jpg";
    used.insert(lower(candidate));

    const file_ptr in(std::fopen(source.c_str(), "rbe"));
    if (!in) return fw::fail("Couldn't read " + item.src + ": " + std::strerror(errno));
    ::posix_fadvise(::fileno(in.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (auto r = zip->begin(candidate); !r) return r.error();
    // Pieces larger than the FILE's own buffer are read straight into ours.
    while (const std::size_t n = std::fread(buffer.get(), 1, chunk, in.get()))
      if (auto r = zip->write({buffer.get(), n}); !r) return r.error();
    if (std::ferror(in.get())) return system_failure();
    if (converted) fs::remove(*converted, ec);
    events.emit("zip-progress", nlohmann::ordered_json{{"job", job}, {"done", i + 1}, {"total", items.size()}});
  }
  if (auto r = zip->finish(); !r) return r.error();
  const auto bytes = fs::file_size(archive, ec);
  if (ec) return fw::fail(ec.message());
  return ZipResult{archive, bytes};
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

fw::result<std::optional<std::string>> pick_watermark_logo() {
  auto chosen = choose_file("Choose your logo (a PNG with a transparent background works best)",
                            {"*.png", "*.jpg", "*.jpeg"});
  if (!chosen || !*chosen) return chosen;
  const std::string& src = **chosen;
  if (auto r = decodes(src); !r) return fw::fail("Couldn't read that file as an image: " + r.error().text);
  const fs::path store = fw::data_dir();
  std::error_code ec;
  fs::create_directories(store, ec);
  if (ec) return fw::fail(ec.message());
  const std::string ext = lower(src).ends_with(".png") ? "png" : "jpg";
  // Copied aside first: the chosen file may be the stored logo itself, which is removed next.
  const fs::path temp = store / (".watermark-logo" + temp_suffix());
  fs::copy_file(src, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) return fw::fail(ec.message());
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec))
    if (std::error_code ignored; it->path().filename().string().starts_with("watermark-logo"))
      fs::remove(it->path(), ignored);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const fs::path logo = store / ("watermark-logo-" + std::to_string(std::max<std::int64_t>(now.count(), 0)) + "." + ext);
  fs::rename(temp, logo, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fw::fail(ec.message());
  }
  return std::optional<std::string>(logo.string());
}

}  // namespace vistrel::studio
