// Backs up a 1 GB database with backup_store (through the command table, as the app calls it)
// against the sqlite3 shell's `.backup` of the same file, in turn: first with no other connection
// (the ratio), then while another connection writes a small row every 100 ms, against the shell's
// `VACUUM INTO` under the same writes (which copies from one read transaction, so it finishes), and
// the shell's `.backup` once more (its copy restarts at each commit, so it is stopped at a limit).
// Prints a Markdown section. Needs the sqlite3 shell and GNU timeout; the database is made in a
// temp folder and removed.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/paths.hpp"
#include "lib/dispatch.hpp"

namespace fs = std::filesystem;
using namespace vistrel;

namespace {

constexpr int rows = 125'000;  // of 8000 random bytes: 1 GB
constexpr int rounds = 3;
constexpr auto write_every = std::chrono::milliseconds(100);
constexpr int peer_limit_s = 60;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "backup_bench: %s\n", text.c_str());
  std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) die(error ? error : sql);
}

// The app's shape: WAL mode, a settings table, and the bulk in one table of random blobs.
void make_database(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("can't make the database");
  exec(db, "PRAGMA journal_mode=WAL; CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
           "CREATE TABLE leads (id INTEGER PRIMARY KEY, notes BLOB); BEGIN;");
  const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                           ") INSERT INTO leads SELECT i, randomblob(8000) FROM n; COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
  exec(db, fill.c_str());
  sqlite3_close(db);
}

// The page's connection: a small write every 100 ms until stopped.
struct writer {
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread thread;
  explicit writer(const fs::path& path) {
    thread = std::thread([this, path] {
      sqlite3* db = nullptr;
      sqlite3_open(path.c_str(), &db);
      sqlite3_busy_timeout(db, 5000);
      for (int i = 0; !stop; ++i) {
        const std::string sql = "INSERT OR REPLACE INTO settings VALUES ('tick" + std::to_string(i % 50) + "', '" +
                                std::to_string(i) + "')";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) ++writes;
        std::this_thread::sleep_for(write_every);
      }
      sqlite3_close(db);
    });
  }
  ~writer() {
    stop = true;
    thread.join();
  }
};

std::string command(const std::string& name, nlohmann::json args) {
  const lib::command* c = lib::find_command(name);
  if (!c) die("no command " + name);
  std::string answer;
  bool ok = false;
  lib::run_command(*c, fw::invocation{name, std::move(args), fw::responder([&](bool good, std::string payload) {
                                        ok = good;
                                        answer = std::move(payload);
                                      }),
                                      {}});
  if (!ok) die(name + ": " + answer);
  return nlohmann::json::parse(answer).get<std::string>();
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("vistrel-backup-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  fw::set_app_id("com.vistrel.bench");
  const fs::path live = fw::config_dir() / "vistrel.db";
  fs::create_directories(live.parent_path());
  make_database(live);
  const auto bytes = fs::file_size(live);
  const fs::path folder = root / "backups", peer = root / "peer.db";

  // Each side's previous copy goes before its clock starts: unlinking 1 GB is no part of either copy.
  auto ours_once = [&] {
    fs::remove(folder / "VISTREL backup bench.db");
    const auto t0 = std::chrono::steady_clock::now();
    const std::string tmp = command("backup_tmp_path", nlohmann::json::object());
    command("backup_store", {{"tmp", tmp}, {"folder", folder.string()}, {"name", "bench"}, {"keep", 1}});
    return seconds_since(t0);
  };
  // The shell's time, and whether it finished within the limit. SQLite's commit fdatasyncs the
  // copy; `synced` gets the time with an fsync of the copy added, as ours ends with one.
  auto peer_once = [&](bool& finished, double* synced = nullptr) {
    fs::remove(peer);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string shell = "timeout " + std::to_string(peer_limit_s) + " sqlite3 '" + live.string() + "' \".backup '" +
                              peer.string() + "'\"";
    finished = std::system(shell.c_str()) == 0;
    const double took = seconds_since(t0);
    if (synced) {
      const int fd = ::open(peer.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) die("can't fsync the shell's copy");
      ::close(fd);
      *synced = seconds_since(t0);
    }
    return took;
  };

  // The shell's VACUUM INTO under the same writes; with `synced`, the time with an fsync of the
  // copy added, as for `.backup`.
  const fs::path vacuumed = root / "vacuumed.db";
  auto vacuum_once = [&](double& synced) {
    fs::remove(vacuumed);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string shell = "timeout " + std::to_string(peer_limit_s) + " sqlite3 '" + live.string() + "' \"VACUUM INTO '" +
                              vacuumed.string() + "'\"";
    if (std::system(shell.c_str()) != 0) die("the shell's VACUUM INTO failed");
    const double took = seconds_since(t0);
    const int fd = ::open(vacuumed.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) die("can't fsync the shell's VACUUM INTO copy");
    ::close(fd);
    synced = seconds_since(t0);
    return took;
  };

  std::vector<double> ours, theirs, theirs_synced;
  for (int round = 0; round < rounds; ++round) {
    ours.push_back(ours_once());
    bool finished = false;
    double synced = 0;
    theirs.push_back(peer_once(finished, &synced));
    theirs_synced.push_back(synced);
    if (!finished) die("the shell's backup failed with no writer");
  }
  double theirs_writing = 0;
  bool peer_finished = false;
  std::vector<double> ours_w, vacuum_w, vacuum_w_synced;
  int writes = 0;
  double writing_s = 0;
  {
    const writer w(live);
    const auto t0 = std::chrono::steady_clock::now();
    // In turn, which goes first alternating.
    for (int round = 0; round < rounds; ++round) {
      double synced = 0;
      if (round % 2) {
        vacuum_w.push_back(vacuum_once(synced));
        ours_w.push_back(ours_once());
      } else {
        ours_w.push_back(ours_once());
        vacuum_w.push_back(vacuum_once(synced));
      }
      vacuum_w_synced.push_back(synced);
    }
    writing_s = seconds_since(t0);
    writes = w.writes;
    theirs_writing = peer_once(peer_finished);
  }
  fs::remove_all(root);

  const double a = median(ours), b = median(theirs), c = median(theirs_synced);
  const double ow = median(ours_w), vw = median(vacuum_w), vws = median(vacuum_w_synced);
  const auto list = [](const std::vector<double>& v) {
    std::string out;
    char one[32];
    for (const double x : v) {
      std::snprintf(one, sizeof one, "%s%.2f s", out.empty() ? "" : ", ", x);
      out += one;
    }
    return out;
  };
  const double mb = static_cast<double>(bytes) / 1e6;
  char today[16] = "";
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
  std::printf("\n## Backing up the database, measured on %s\n\n", today);
  std::printf("A %.0f MB database in WAL mode (random blobs), in the page cache; median of %d rounds, ours and the\n"
              "sqlite3 shell's `.backup` in turn; then, while another connection writes a small row every %d ms, median of\n"
              "%d rounds of ours and the shell's `VACUUM INTO` in turn (which goes first alternating), and the shell's\n"
              "`.backup` once.\n\n",
              mb, rounds, static_cast<int>(write_every.count()), rounds);
  std::printf("| Work | Goal | Ours | | Peer, same run |\n|---|---|---|---|---|\n");
  std::printf("| `backup_store` of 1 GB | ≤ 1.25 × peer | %.2f s (%.0f MB/s) | ×%.2f, %s | `sqlite3 vistrel.db \".backup …\"`: %.2f s |\n",
              a, mb / a, a / b, a / b <= 1.25 ? "met" : "not met", b);
  std::printf("| The same against the shell's copy and an fsync of it | | | ×%.2f | %.2f s |\n", a / c, c);
  std::printf("| The same while a connection writes | | %.2f s | ×%.2f | `sqlite3 vistrel.db \"VACUUM INTO …\"`, same writes: %.2f s |\n",
              ow, ow / vw, vw);
  std::printf("| The same against `VACUUM INTO` and an fsync of its copy | | | ×%.2f | %.2f s |\n", ow / vws, vws);
  if (peer_finished)
    std::printf("| The same against `.backup`, same writes | | | ×%.2f | %.2f s |\n\n", ow / theirs_writing, theirs_writing);
  else
    std::printf("| The same against `.backup`, same writes | | | | not finished when stopped at %d s |\n\n", peer_limit_s);
  std::printf("- Runs while writing: ours %s; `VACUUM INTO` %s (with the fsync %s). The writer committed %d rows "
              "in those %.1f s.\n\n",
              list(ours_w).c_str(), list(vacuum_w).c_str(), list(vacuum_w_synced).c_str(), writes, writing_s);
  std::printf("The ratio is our time over the peer's. Ours copies every page in one read transaction, switches the\n"
              "copy to a rollback journal, runs quick_check on it while fsyncing it, and renames it into the backup\n"
              "folder (and fsyncs the folder); the shell copies 100 pages a step, starting over whenever another\n"
              "connection commits between steps, and syncs nothing beyond SQLite's own commit (an fdatasync of the\n"
              "copy). `VACUUM INTO` reads the database in one read transaction, as ours does, and writes a new one row by\n"
              "row, rebuilding its b-trees. Each side's previous copy is removed before its clock starts.\n");
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("%u CPUs; load average at the end %.2f %.2f %.2f.\n", std::thread::hardware_concurrency(), load[0], load[1],
              load[2]);
  return 0;
}
