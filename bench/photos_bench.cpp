// Makes the web-size copies of 50 photos of 24 MP (6000 × 4000 JPEGs) with resize_images (a
// 2048 px large copy with a tiled text watermark, and a 400 px thumbnail made from it), and the
// same sizes with vipsthumbnail and ImageMagick's convert; then packs 1 GB of photos with
// zip_photos and with `zip -0`. The commands go through the command table, as the app's do, so
// they run in the helper process. Prints a Markdown section with the throughputs, the ratios
// against the goals, the peak memory of each and what the helper keeps after the job. Needs vipsthumbnail (libvips-tools),
// /usr/bin/convert (imagemagick), zip and GNU time (/usr/bin/time); the photos are made in a temp
// folder and removed.

#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fw/paths.hpp"
#include "helper/helper.hpp"
#include "lib/dispatch.hpp"

namespace fs = std::filesystem;
using namespace vistrel;

namespace {

constexpr int photo_count = 50;
constexpr int zip_files = 100;
constexpr std::uint64_t zip_file_bytes = 10'000'000;  // 1 GB in all
constexpr int rounds = 3;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "photos_bench: %s\n", text.c_str());
  std::exit(1);
}

// Random bytes, as photos do not compress.
std::vector<fs::path> make_zip_files(const fs::path& dir) {
  std::mt19937_64 rng(7);
  std::string chunk(1 << 20, '\0');
  std::vector<fs::path> out;
  for (int i = 0; i < zip_files; ++i) {
    out.push_back(dir / ("DSC_" + std::to_string(1000 + i) + ".jpg"));
    std::ofstream f(out.back(), std::ios::binary);
    for (std::uint64_t left = zip_file_bytes; left;) {
      for (std::size_t j = 0; j < chunk.size(); j += 8) {
        const std::uint64_t r = rng();
        std::memcpy(chunk.data() + j, &r, 8);
      }
      const auto n = std::min<std::uint64_t>(left, chunk.size());
      f.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  return out;
}

// A shell command's wall time and the peak RSS (MiB) of the largest process it ran. GNU time
// measures it: a child forked from this process would report this process's memory as its own.
struct run_result {
  double seconds;
  double peak_mib;
};

run_result run(const std::string& command) {
  static const fs::path rss = fs::temp_directory_path() / ("vistrel-photos-bench-rss-" + std::to_string(::getpid()));
  std::string quoted;
  for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(("/usr/bin/time -f %M -o " + rss.string() + " sh -c '" + quoted + "'").c_str());
  const double s = seconds_since(t0);
  if (status != 0) die("failed: " + command);
  double kib = 0;
  std::ifstream(rss) >> kib;
  fs::remove(rss);
  return {s, kib / 1024.0};
}

// A photo-like 6000 × 4000 JPEG (a soft texture, ~8 MB at quality 92) made with libvips' command
// line tool, copied photo_count times.
void make_photos(const fs::path& dir) {
  const std::string d = dir.string();
  run("cd '" + d + "' && vips gaussnoise noise.v 6000 4000 --mean 128 --sigma 60 && vips gaussblur noise.v soft.v 1.2 && " +
      "vips bandjoin 'soft.v soft.v soft.v' rgb.v && " +
      "vips linear rgb.v 'IMG_0000.jpg[Q=92]' '1 0.9 0.8' '0 12 24' --uchar && rm noise.v soft.v rgb.v");
  for (int i = 1; i < photo_count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "IMG_%04d.jpg", i);
    fs::copy_file(dir / "IMG_0000.jpg", dir / name);
  }
}

double own_peak_mib() {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  return static_cast<double>(self.ru_maxrss) / 1024.0;
}

// A line of /proc/PID/status in MiB ("VmRSS", "VmHWM"); 0 when the process is gone.
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  return 0;
}

// Runs a command as the page does, through the command table.
void command(const char* name, const nlohmann::json& args) {
  const auto r = lib::find_command(name)->run(args, name, {});
  if (!r) die(r.error().text);
}

const nlohmann::json text_mark = {{"kind", "text"}, {"text", "PROOF · STUDIO NORTH"}, {"logo", ""},
                                  {"white", true},  {"opacity", 0.3},                {"layout", "tile"}};

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("vistrel-photos-bench-" + std::to_string(::getpid()));
  const fs::path photos = root / "photos", out = root / "out", zips = root / "zip-in";
  for (const auto& d : {photos, out, zips}) fs::create_directories(d);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  fw::set_app_id("com.vistrel.bench");
  make_photos(photos);

  nlohmann::json items = nlohmann::json::array();
  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator(photos)) sources.push_back(e.path());
  std::sort(sources.begin(), sources.end());
  for (const auto& src : sources) items.push_back({{"src", src.string()}, {"key", src.stem().string()}});
  const auto photo_bytes = fs::file_size(sources[0]);

  // What the first photo command of an idle app pays for starting the helper: one small call,
  // then the same call to the running helper.
  const auto missing = nlohmann::json{{"path", (root / "none.jpg").string()}};
  auto timed_call = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    (void)helper::call("decodes", missing);
    return seconds_since(t0) * 1e3;
  };
  const double cold_call = timed_call(), warm_call = timed_call();

  // The helper's peak and what it holds a second after a job, read before it can idle out.
  double helper_peak = 0, helper_after = 0;
  auto last_call = std::chrono::steady_clock::now();
  auto ours = [&](const std::string& job, const nlohmann::json& mark) {
    const auto t0 = std::chrono::steady_clock::now();
    command("resize_images", {{"job", job}, {"items", items}, {"largePx", 2048}, {"thumbPx", 400}, {"full", false},
                              {"watermark", mark}});
    const double s = seconds_since(t0);
    last_call = std::chrono::steady_clock::now();
    const pid_t helper = helper::running_pid();
    helper_peak = std::max(helper_peak, status_mib(helper, "VmHWM"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    helper_after = status_mib(helper, "VmRSS");
    command("clear_resized", {{"job", job}});
    return s;
  };
  const std::string vipsthumbnail = "vipsthumbnail -s 2048 -o '" + out.string() + "/l-%s.jpg[Q=82,strip]' " + photos.string() +
                                    "/*.jpg && vipsthumbnail -s 400 -o '" + out.string() + "/t-%s.jpg[Q=72,strip]' " +
                                    out.string() + "/l-*.jpg";
  const std::string imagemagick = "for f in " + photos.string() + "/*.jpg; do b=$(basename $f .jpg); " +
                                  "/usr/bin/convert $f -auto-orient -resize '2048x2048>' -quality 82 -strip " + out.string() +
                                  "/l-$b.jpg && /usr/bin/convert " + out.string() + "/l-$b.jpg -resize '400x400>' -quality 72 -strip " +
                                  out.string() + "/t-$b.jpg || exit 1; done";
  auto clean_out = [&] {
    fs::remove_all(out);
    fs::create_directories(out);
  };

  // Rounds in turn: ours with the mark, ours without, vipsthumbnail. ImageMagick, the slowest by
  // far, runs once.
  std::vector<double> marked, plain, peer_vips;
  double vips_peak = 0;
  for (int round = 0; round < rounds; ++round) {
    marked.push_back(ours("marked-" + std::to_string(round), text_mark));
    plain.push_back(ours("plain-" + std::to_string(round), nullptr));
    const run_result v = run(vipsthumbnail);
    clean_out();
    peer_vips.push_back(v.seconds);
    vips_peak = std::max(vips_peak, v.peak_mib);
  }
  const double window_after = status_mib(0, "VmRSS");
  // A helper left idle ends and gives its memory back.
  const pid_t idle = helper::running_pid();
  while (idle && ::kill(idle, 0) == 0 && seconds_since(last_call) < 120) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double idle_end = seconds_since(last_call);
  const run_result im = run(imagemagick);
  clean_out();

  // The archive: 1 GB in 100 files.
  const std::vector<fs::path> zip_in = make_zip_files(zips);
  nlohmann::json zip_items = nlohmann::json::array();
  std::string zip_list;
  for (const auto& p : zip_in) {
    zip_items.push_back({{"src", p.string()}, {"name", p.stem().string()}});
    zip_list += " " + p.string();
  }
  std::vector<double> ours_zip, peer_zip;
  double zip_peak = 0, zip_peak_ours = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    command("zip_photos", {{"job", "zip"}, {"items", zip_items}, {"fileName", "all.zip"}});
    ours_zip.push_back(seconds_since(t0));
    zip_peak_ours = std::max(zip_peak_ours, status_mib(helper::running_pid(), "VmHWM"));
    command("clear_resized", {{"job", "zip"}});
    const run_result z = run("zip -0 -q -j " + out.string() + "/all.zip" + zip_list);
    clean_out();
    peer_zip.push_back(z.seconds);
    zip_peak = std::max(zip_peak, z.peak_mib);
  }
  const double window_peak = own_peak_mib();
  fs::remove_all(root);

  const double m = median(marked), p = median(plain), v = median(peer_vips);
  const double gb = static_cast<double>(zip_files * zip_file_bytes) / 1e9;
  const double oz = median(ours_zip), pz = median(peer_zip);
  std::printf("\n## Photo copies and the download archive\n\n");
  std::printf(
      "%d photos of 6000 × 4000 (JPEG, %.1f MB each): a 2048 px large copy (quality 82) and a 400 px thumbnail\n"
      "made from it (quality 72), with `resize_images`, with `vipsthumbnail` (all photos in one run, then all\n"
      "thumbnails) and with ImageMagick's `convert` (two runs per photo). Median of %d rounds, ours and vipsthumbnail\n"
      "in turn; ImageMagick once. Then %d files of %.0f MB (random bytes) packed with `zip_photos` and `zip -0`,\n"
      "median of %d rounds in turn.\n\n",
      photo_count, static_cast<double>(photo_bytes) / 1e6, rounds, zip_files, static_cast<double>(zip_file_bytes) / 1e6, rounds);
  std::printf("| Work | Goal | Ours | | Peer, same run |\n|---|---|---|---|---|\n");
  std::printf("| `resize_images`, tiled text watermark on the large copy | ≥ 0.9 × vipsthumbnail | %.1f photos/s (%.1f s) | ×%.2f, %s | `vipsthumbnail`, no watermark: %.1f photos/s (%.1f s) |\n",
              photo_count / m, m, v / m, v / m >= 0.9 ? "met" : "missed", photo_count / v, v);
  std::printf("| the same | ≥ 4 × ImageMagick | | ×%.2f, %s | `convert`, no watermark: %.2f photos/s (%.1f s) |\n", im.seconds / m,
              im.seconds / m >= 4 ? "met" : "missed", photo_count / im.seconds, im.seconds);
  std::printf("| `resize_images` without a watermark | | %.1f photos/s (%.1f s) | ×%.2f | `vipsthumbnail` |\n", photo_count / p, p, v / p);
  std::printf("| Peak memory (RSS) of the copies | ≤ 300 MiB | %.0f MiB, the helper process | %s | `vipsthumbnail` %.0f MiB, `convert` %.0f MiB |\n",
              helper_peak, helper_peak <= 300 ? "met" : "missed", vips_peak, im.peak_mib);
  std::printf("| Memory (RSS) a second after the copies | | helper %.0f MiB; the calling process %.0f MiB | | |\n", helper_after,
              window_after);
  std::printf("| The idle helper ends (its memory goes back) | | %.0f s after its last call | | |\n", idle_end);
  std::printf("| A call that starts the helper / one to the running helper | | %.1f ms / %.2f ms | | |\n", cold_call, warm_call);
  std::printf("| `zip_photos`, %.0f GB stored | | %.0f MB/s (%.2f s) | ×%.2f | `zip -0`: %.0f MB/s (%.2f s) |\n", gb, gb * 1e3 / oz, oz,
              pz / oz, gb * 1e3 / pz, pz);
  std::printf("| Peak memory (RSS) of the archive | | %.0f MiB, the helper process | | `zip` %.0f MiB |\n", zip_peak_ours, zip_peak);
  std::printf("| Peak memory (RSS) of the calling process, whole run | | %.0f MiB | | |\n", window_peak);
  std::printf(
      "\nThe ratio is the peer's time over ours (above 1: ours is faster). Each photo is decoded on one thread,\n"
      "and several photos are worked on at once; vipsthumbnail and convert take one photo at a time, each with\n"
      "its own threads. libvips 8.14 decodes a JPEG at half size only when it shrinks it four times or more:\n"
      "the thumbnail, not the large copy of a 6000 px photo. The archive streams each file through an 8 KiB\n"
      "buffered writer, so its memory does not grow with a photo's size. Both run in the helper process, which\n"
      "the first command started.\n\n"
      "The helper's peak is what it starts with (about 37 MiB, most of it its libraries) and 40–50 MiB for\n"
      "each of the four photos in flight, most of it libvips' own buffers for rows of the full 6000 pixels\n"
      "(about 28 MB a photo, as in vipsthumbnail); one photo at a time peaks near 100 MiB but takes over\n"
      "twice as long.\n"
      "The tiled mark is read in place from the one mark image, never drawn whole on a square as large as the\n"
      "photo's diagonal (24 MB per photo), and the helper keeps glibc to two malloc arenas, where it gave each\n"
      "thread its own and each held tens of MB the job had freed: before these two, the peak was 700 MiB. Once it has\n"
      "nothing in flight the helper hands back the free pages of glibc's arenas (malloc_trim); what stays goes\n"
      "back to the system when the idle helper ends. The calling process stands for the window's: it never\n"
      "decodes a photo.\n");
  return 0;
}
