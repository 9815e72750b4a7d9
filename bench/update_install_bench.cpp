// Installs a signed 100 MB update from a loopback server with the updater (stream to a file beside
// the target while hashing, verify, fsync, rename over), and fetches the same file with
// `curl -o` then checks it with `minisign -V`, as someone updating by hand would. Prints a
// Markdown section with the medians and their ratio. Needs curl and minisign; the key, the file
// and the server live only for the run.

#include <sys/wait.h>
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
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/cpp/loopback_http.hpp"
#include "fw/updater.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t update_bytes = 100'000'000;
constexpr int rounds = 7;

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "update_install_bench: %s\n", text.c_str());
  std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main() {
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  if (std::system("command -v minisign >/dev/null && command -v curl >/dev/null") != 0)
    die("needs minisign and curl (scripts/setup --bench installs them)");
  const fs::path root = fs::temp_directory_path() / ("vistrel-update-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  const std::string r = root.string();

  // Random bytes: an executable compresses, but nothing here compresses on the way.
  std::string body(update_bytes, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
    const std::uint64_t x = rng();
    std::memcpy(body.data() + i, &x, 8);
  }
  {
    std::ofstream(root / "app-2.0.0", std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  shell("minisign -G -W -f -p " + r + "/key.pub -s " + r + "/key.sec > /dev/null");
  shell("minisign -S -s " + r + "/key.sec -m " + r + "/app-2.0.0 -x " + r + "/app.minisig -t 'BENCH 2.0.0 linux-x86_64' > /dev/null");
  const std::string signature = read_file(root / "app.minisig");
  fs::remove(root / "app-2.0.0");

  std::string manifest;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  loopback::http_server site([&](loopback::exchange& ex) {
    if (ex.request.target == "/latest.json") {
      ex.respond({200, "OK", {}, manifest});
    } else if (ex.request.target == "/app") {
      if (ex.send_raw(head)) ex.send_raw(body);
    } else {
      ex.respond({404, "Not Found", {}, ""});
    }
  });
  manifest = nlohmann::json{{"version", "2.0.0"},
                            {"platforms", {{"linux-x86_64", {{"url", "/app"}, {"signature", signature}}}}}}
                 .dump();

  const fs::path target = root / "bin" / "app";
  fw::updater u({.manifest_url = site.url("/latest.json"),
                 .public_key = read_file(root / "key.pub"),
                 .product_name = "BENCH",
                 .current_version = "1.0.0",
                 .platform = "linux-x86_64",
                 .target = target});
  if (auto found = u.check(); !found || !*found) die("the check found no update");

  std::vector<double> ours, peer;
  for (int round = 0; round < rounds; ++round) {
    std::ofstream(target) << "old";
    auto t0 = std::chrono::steady_clock::now();
    if (auto done = u.install(); !done) die(done.error().text);
    ours.push_back(seconds_since(t0));

    fs::remove(root / "peer.bin");
    t0 = std::chrono::steady_clock::now();
    shell("curl -s -o " + r + "/peer.bin " + site.url("/app") + " && minisign -V -q -p " + r + "/key.pub -m " + r +
          "/peer.bin -x " + r + "/app.minisig");
    peer.push_back(seconds_since(t0));
  }
  fs::remove_all(root);

  const double o = median(ours), p = median(peer), mb = static_cast<double>(update_bytes) / 1e6;
  std::printf("\n## Installing an update\n\n");
  std::printf(
      "A signed %.0f MB update from a loopback HTTP server: the updater's install (streamed to a file beside\n"
      "the executable while hashing with BLAKE2b-512, the Ed25519 check, fsync, rename over, fsync of the\n"
      "folder) against `curl -o` of the same file followed by `minisign -V` on it. Median of %d rounds in turn.\n\n",
      mb, rounds);
  std::printf("| Work | Goal | Ours | | Peer, same run |\n|---|---|---|---|---|\n");
  std::printf("| Signed %.0f MB install | ≤ 1.3 × peer | %.3f s (%.0f MB/s) | ×%.2f, %s | `curl -o` + `minisign -V`: %.3f s (%.0f MB/s) |\n",
              mb, o, mb / o, o / p, o / p <= 1.3 ? "met" : "missed", p, mb / p);
  std::printf(
      "\nThe ratio is our time over the peer's (below 1: ours is faster). Ours hashes while the bytes arrive,\n"
      "so the check adds no second read of the file; the peer reads the file again to check it, but does not\n"
      "fsync it or rename it into place.\n");
  return 0;
}
