// Uploads 200 MB of photo-sized files to the loopback hosting peers with sftp_upload, and the same
// files with OpenSSH's sftp (batch mode) and curl -T, and prints a Markdown section with the
// throughputs, their ratios and the peak memory of each. bench/run starts the peers and a
// keyring, and sets VISTREL_SSHD and VISTREL_FTP.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "secrets/secrets.hpp"
#include "sftp/sftp.hpp"

namespace fs = std::filesystem;
using namespace vistrel;

namespace {

struct files {
  fs::path dir;
  std::vector<fs::path> paths;
  std::uint64_t bytes = 0;
};

// 2 to 8 MB each, random bytes (photos do not compress), 200 MB in all.
files make_files() {
  files f;
  f.dir = fs::temp_directory_path() / ("vistrel-hosting-bench-" + std::to_string(::getpid()));
  fs::create_directories(f.dir);
  // A fixed seed makes the same file sizes and contents on every run, so every run uploads the
  // same number of bytes.
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint64_t> size(2'000'000, 8'000'000);
  // A 1 MiB buffer is refilled with fresh 64-bit random words before each write, so no two chunks
  // of a file are alike; 1 << 20 is a multiple of 8, so the memcpy never runs past the end.
  std::string chunk(1 << 20, '\0');
  // Files are added until the total reaches 200 MB, so it ends at least 200 MB and at most one
  // file (8 MB) over: 199.5 MB so far plus a 6 MB draw stops at 205.5 MB.
  while (f.bytes < 200'000'000) {
    const auto path = f.dir / ("IMG_" + std::to_string(f.paths.size() + 1000) + ".jpg");
    std::ofstream out(path, std::ios::binary);
    std::uint64_t left = size(rng);
    f.bytes += left;
    while (left) {
      for (std::size_t i = 0; i < chunk.size(); i += 8) {
        const std::uint64_t r = rng();
        std::memcpy(chunk.data() + i, &r, 8);
      }
      // The last piece of a file is whatever is left, shorter than the buffer unless the size
      // divides evenly.
      const auto n = std::min<std::uint64_t>(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    f.paths.push_back(path);
  }
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a command; its wall time and the largest peak RSS (MiB) of the programs it started.
struct run_result {
  double seconds;
  double peak_mib;
  int status;
};

// The time covers the shell std::system starts as well as the program it runs.
run_result run(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const double s = seconds_since(t0);
  // RUSAGE_CHILDREN reports the largest peak among all waited-for children so far, not just this
  // command's, so the value never falls from one call to the next. On Linux ru_maxrss is in KiB,
  // hence the division to MiB.
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return {s, static_cast<double>(ru.ru_maxrss) / 1024.0, status};
}

std::uint16_t port_of(const char* at) {
  const std::string s = at;
  return static_cast<std::uint16_t>(std::stoi(s.substr(s.rfind(':') + 1)));
}

// Decimal megabytes: 200,000,000 bytes in 2.5 s gives 80 MB/s.
double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main() {
  const char* sshd = std::getenv("VISTREL_SSHD");
  const char* ftp = std::getenv("VISTREL_FTP");
  const char* key = std::getenv("VISTREL_BENCH_SSH_KEY");  // a key vtest accepts, for OpenSSH's sftp
  if (!sshd || !ftp || !key) {
    std::fprintf(stderr, "hosting_bench: VISTREL_SSHD, VISTREL_FTP and VISTREL_BENCH_SSH_KEY must be set\n");
    return 2;
  }
  // The peers' password goes into the keyring before any upload; if that fails, the program exits
  // with 2, as for missing variables.
  if (!secrets::secret_set("sftp_password", "vtest-pw")) return 2;
  const files f = make_files();
  std::vector<sftp::UploadFile> uploads;
  // Each file goes under bench/ with its local name.
  for (const auto& p : f.paths) uploads.push_back({p.string(), "bench/" + p.filename().string()});

  auto ours = [&](const char* at, const char* protocol, const std::string& base) {
    sftp::SftpConfig c{"127.0.0.1", port_of(at), "vtest", base, std::string(protocol), std::nullopt};
    const auto t0 = std::chrono::steady_clock::now();
    auto r = sftp::sftp_upload(c, "bench", uploads, {});
    const double s = seconds_since(t0);
    // Any upload error ends the whole benchmark with status 1, so no partial median is printed.
    if (!r) {
      std::fprintf(stderr, "hosting_bench: %s\n", r.error().text.c_str());
      std::exit(1);
    }
    return s;
  };

  // Three rounds, ours and the peers' in turn, each into fresh folders; the medians are shown.
  constexpr int rounds = 3;
  std::vector<double> ours_sftp, ours_ftp, peer_sftp, peer_ftp;
  double peer_peak = 0;
  // Turning off host key checking and the known-hosts file keeps the batch run from stopping at a
  // prompt.
  const std::string ssh_opts = " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -i " +
                               std::string(key) + " -P " + std::to_string(port_of(sshd));
  std::string list;
  // The comma list goes inside curl's {a,b} URL glob, so a single curl command sends every file.
  for (const auto& p : f.paths) list += (list.empty() ? "" : ",") + p.string();
  // Each round writes into folders suffixed with its number, so no upload lands on files an
  // earlier round left.
  for (int round = 0; round < rounds; ++round) {
    const std::string n = std::to_string(round);
    // OpenSSH's sftp: one batch of puts.
    const fs::path batch = f.dir / "batch";
    {
      std::ofstream b(batch);
      // Both folder levels are made in the batch before any put that needs them.
      b << "mkdir peer-sftp-" << n << "\nmkdir peer-sftp-" << n << "/bench\n";
      for (const auto& p : f.paths) b << "put " << p.string() << " peer-sftp-" << n << "/bench/" << p.filename().string() << "\n";
    }
    const run_result sftp_run = run("sftp -q -b " + batch.string() + ssh_opts + " vtest@127.0.0.1 > /dev/null");
    ours_sftp.push_back(ours(sshd, "sftp", "ours-sftp-" + n));
    // curl -T with every file in one command (one connection).
    const run_result ftp_run = run("curl -s -S --ftp-create-dirs --disable-epsv -u vtest:vtest-pw -T '{" + list +
                                   "}' ftp://127.0.0.1:" + std::to_string(port_of(ftp)) + "/peer-ftp-" + n + "/bench/");
    ours_ftp.push_back(ours(ftp, "ftp", "ours-ftp-" + n));
    // The peers' exit status is checked only after our FTP upload has also run; any failure exits
    // before that round's times are kept.
    if (sftp_run.status != 0 || ftp_run.status != 0) {
      std::fprintf(stderr, "hosting_bench: a peer upload failed (sftp %d, curl %d)\n", sftp_run.status, ftp_run.status);
      return 1;
    }
    peer_sftp.push_back(sftp_run.seconds);
    peer_ftp.push_back(ftp_run.seconds);
    peer_peak = std::max({peer_peak, sftp_run.peak_mib, ftp_run.peak_mib});
  }
  // With three rounds this picks index 1, the middle value once sorted.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ours_s = median(ours_sftp), ours_f = median(ours_ftp);
  const double peer_s = median(peer_sftp), peer_f = median(peer_ftp);

  // RUSAGE_SELF's peak spans the whole process, including making the files, so it is an upper
  // bound on the uploads' own memory.
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const double our_peak = static_cast<double>(self.ru_maxrss) / 1024.0;
  fs::remove_all(f.dir);

  const double mb = static_cast<double>(f.bytes) / 1e6;
  std::printf("\n## Uploads to the hosting\n\n");
  std::printf(
      "%zu files of 2 to 8 MB, %.0f MB in all, uploaded to the loopback peers (openssh-server, vsftpd); median of %d\n"
      "rounds, ours and the peers' in turn.\n\n",
      f.paths.size(), mb, rounds);
  std::printf("| Upload | Goal | Ours | | Peer, same run |\n|---|---|---|---|---|\n");
  // The ratio is the peer's time over ours: peer 4.0 s and ours 3.6 s give ×1.11, which meets the
  // goal because it is at least 0.9.
  std::printf("| SFTP, `sftp_upload` | ≥ 0.9 × peer | %.0f MB/s (%.1f s) | ×%.2f, %s | OpenSSH `sftp -b`: %.0f MB/s (%.1f s) |\n",
              mb_per_s(f.bytes, ours_s), ours_s, peer_s / ours_s, peer_s / ours_s >= 0.9 ? "met" : "missed",
              mb_per_s(f.bytes, peer_s), peer_s);
  std::printf("| FTP, `sftp_upload` | | %.0f MB/s (%.1f s) | ×%.2f | `curl -T`, one connection: %.0f MB/s (%.1f s) |\n",
              mb_per_s(f.bytes, ours_f), ours_f, peer_f / ours_f, mb_per_s(f.bytes, peer_f), peer_f);
  std::printf("| Peak memory (RSS) | | %.0f MiB, the whole benchmark process | | the larger of `sftp` and `curl`: %.0f MiB |\n",
              our_peak, peer_peak);
  std::printf(
      "\nThe ratio is the peer's time over ours (above 1: ours is faster). Files stream from disk (in 1 MiB pieces\n"
      "over SFTP, which lets libssh2 keep several writes in flight), so the peak memory does not grow with a\n"
      "file's size.\n");
  return 0;
}
