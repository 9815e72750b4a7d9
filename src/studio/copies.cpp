// The galleries' heavy file work: the web-size copies of photos (watermarked for proofs) and the
// download archive. Runs in the helper process, which has the image libraries.

#include "studio/photos.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "fw/handle.hpp"
#include "fw/stop.hpp"
#include "studio/images.hpp"
#include "studio/temp_file.hpp"
#include "studio/zip_writer.hpp"

namespace vistrel::studio {

namespace fs = std::filesystem;

namespace {

constexpr const char* bad_name_text = "Bad name";

using file_ptr = std::unique_ptr<std::FILE, fw::c_free<std::fclose>>;

bool is_jpeg_name(const std::string& path) {
  const std::string l = lower_name(path);
  return l.ends_with(".jpg") || l.ends_with(".jpeg");
}

// ---- working on several photos at once ----

// Photos are decoded on one thread each (see images.cpp), so several run side by side. On 8
// cores, 50 photos of 24 MP with a watermark took 26 s one at a time, 10 s four at a time and
// 8.5 s six at a time, while the peak memory grows by about 40 MB with each photo in flight
// (libvips' buffers for rows of 6000 pixels): four is the balance.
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
// (it grew by about 100 MB per 50 watermarked photos, before the helper kept glibc to two
// arenas); on threads of its own it stays level.
std::size_t run_in_order(std::size_t limit, std::size_t workers, const std::function<bool(std::size_t)>& step,
                         const std::function<void(std::size_t)>& finished) {
  std::mutex mutex;
  std::size_t next = 0, stop = limit, done = 0;
  // The steps see the caller's stop signal, as they would on the caller's thread.
  const fw::stop_signal& signal = fw::this_thread_stop();
  const auto work = [&] {
    const fw::stop_scope scope(signal);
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

fw::failure stopped() { return fw::fail(fw::stopped_text); }

// Every copy is made under a temporary name and only the whole set is put in place, so a failure
// or a stop leaves none of this photo's copies half made, and a proof's large copy is never seen
// without its mark.
fw::result<Resized> make_copies(const ResizeJob& item, const copy_settings& s, const Mark* mark) {
  if (fw::stop_requested()) return stopped();
  Resized r;
  r.key = item.key;
  r.large = (s.folder / ("l-" + item.key + ".jpg")).string();
  r.thumb = (s.folder / ("t-" + item.key + ".jpg")).string();
  temp_file large(r.large), thumb(r.thumb);
  if (auto made = convert_to_jpeg(item.src, large.path(), 82, s.large_px); !made)
    return fw::fail("Couldn't resize " + item.src + ": " + made.error().text);
  if (mark) {
    if (fw::stop_requested()) return stopped();
    if (auto marked = watermark_file(large.path(), *mark, *s.watermark); !marked) return marked.error();
  }
  if (fw::stop_requested()) return stopped();
  // From the large copy, so a proof's thumbnail carries the mark too.
  if (auto made = convert_to_jpeg(large.path(), thumb.path(), 72, s.thumb_px); !made)
    return fw::fail("Couldn't make a thumbnail of " + item.src + ": " + made.error().text);
  std::optional<temp_file> full;
  if (s.full && !s.watermark) {
    if (fw::stop_requested()) return stopped();
    full.emplace((s.folder / ("f-" + item.key + ".jpg")).string());
    if (is_jpeg_name(item.src)) {
      std::error_code ec;
      fs::copy_file(item.src, full->path(), fs::copy_options::overwrite_existing, ec);
      if (ec) return fw::fail(ec.message());
    } else if (auto made = convert_to_jpeg(item.src, full->path(), 92, 0); !made) {
      return fw::fail("Couldn't convert " + item.src + ": " + made.error().text);
    }
  }
  const pixel_size size = dims(large.path());
  r.width = size.width;
  r.height = size.height;
  if (fw::stop_requested()) return stopped();
  for (temp_file* done : {&large, &thumb, full ? &*full : nullptr})
    if (done)
      if (auto put = done->commit(); !put) return put.error();
  if (full) r.full = full->target();
  return r;
}

}  // namespace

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
  // Closing: the copies made so far are whole, but the job is not done.
  if (fw::stop_requested()) return stopped();
  if (first_failure < limit) return results[first_failure]->error();
  if (limit < items.size()) return fw::fail(bad_name_text);
  std::vector<Resized> out;
  out.reserve(items.size());
  for (auto& r : results) out.push_back(std::move(**r));
  return out;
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
  // Written under a temporary name and renamed once finished, so an archive at that name is
  // always a whole one: the one before stays until then.
  temp_file part(archive);
  auto zip = zip_writer::create(part.path());
  if (!zip) return zip.error();

  std::set<std::string> used;  // lower case
  constexpr std::size_t chunk = 256 * 1024;
  const auto buffer = std::make_unique<char[]>(chunk);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (fw::stop_requested()) return stopped();
    const ZipItem& item = items[i];
    std::string source = item.src;
    std::optional<temp_file> converted;  // removed once its bytes are in, or on any way out
    if (!is_jpeg_name(item.src)) {
      converted.emplace((folder / ("z-" + std::to_string(i) + ".jpg")).string());
      if (auto made = convert_to_jpeg(item.src, converted->path(), 92, 0); !made)
        return fw::fail("Couldn't convert " + item.src + ": " + made.error().text);
      source = converted->path();
    }
    std::string base = item.name;
    while (base.ends_with(".jpg")) base.resize(base.size() - 4);
    std::string candidate = base + ".jpg";
    for (int n = 2; used.contains(lower_name(candidate)); ++n) candidate = base + "-" + std::to_string(n) + ".jpg";
    used.insert(lower_name(candidate));

    const file_ptr in(std::fopen(source.c_str(), "rbe"));
    if (!in) return fw::fail("Couldn't read " + item.src + ": " + std::strerror(errno));
    ::posix_fadvise(::fileno(in.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
    if (auto r = zip->begin(candidate); !r) return r.error();
    // Pieces larger than the FILE's own buffer are read straight into ours.
    while (const std::size_t n = std::fread(buffer.get(), 1, chunk, in.get())) {
      if (fw::stop_requested()) return stopped();
      if (auto r = zip->write({buffer.get(), n}); !r) return r.error();
    }
    if (std::ferror(in.get())) return fw::errno_failure();
    events.emit("zip-progress", nlohmann::ordered_json{{"job", job}, {"done", i + 1}, {"total", items.size()}});
  }
  if (auto r = zip->finish(); !r) return r.error();
  if (auto r = part.commit(); !r) return r.error();
  const auto bytes = fs::file_size(archive, ec);
  if (ec) return fw::fail(ec.message());
  return ZipResult{archive, bytes};
}

}  // namespace vistrel::studio
