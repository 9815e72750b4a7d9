#include "backup/copy.hpp"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "fw/handle.hpp"
#include "fw/paths.hpp"
#include "studio/temp_file.hpp"

namespace vistrel::backup {
namespace {

using db_ptr = std::unique_ptr<sqlite3, fw::c_free<sqlite3_close_v2>>;
using stmt_ptr = std::unique_ptr<sqlite3_stmt, fw::c_free<sqlite3_finalize>>;

// A busy or locked source (a writer's checkpoint, WAL recovery) is waited out this long.
constexpr int busy_tries = 200;
constexpr auto busy_pause = std::chrono::milliseconds(50);

// Pages are read straight from the mapped file, not copied in by a read each: SQLite caps the
// size at its build's limit (2 GB on Linux) and reads any rest as before.
constexpr const char* map_file = "PRAGMA mmap_size=1099511627776";

fw::result<db_ptr> open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  db_ptr db(raw);  // owned before the check: a failed open still leaves a handle to close
  if (rc != SQLITE_OK) return fw::fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  return db;
}

// The first column of the statement's first row as text, or nullopt when it fails or has no rows.
std::optional<std::string> first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
  const stmt_ptr st(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return std::string(text ? text : "");
}

// quick_check answers one row "ok" when it finds nothing wrong.
bool passes_quick_check(sqlite3* db) { return first_text(db, "PRAGMA quick_check") == std::optional<std::string>("ok"); }

}  // namespace

std::mutex& one_at_a_time() {
  static std::mutex m;
  return m;
}

std::filesystem::path db_folder() { return fw::config_dir(); }
std::filesystem::path live_db() { return db_folder() / "vistrel.db"; }

fw::result<void> copy_live(const std::string& to) {
  auto from = open(live_db().string(), SQLITE_OPEN_READONLY);
  if (!from) return from.error();
  auto out = open(to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!out) return out.error();
  sqlite3_exec(from->get(), map_file, nullptr, nullptr, nullptr);
  // The copy is synced once, whole, below; syncing each step of the fill adds nothing.
  sqlite3_exec(out->get(), "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_backup* b = sqlite3_backup_init(out->get(), "main", from->get(), "main");
  if (!b) return fw::fail(sqlite3_errmsg(out->get()));
  // All pages in one step: one read transaction, so a writer on the page's connection can't
  // make the copy restart, and the copy is the database as it was at one moment.
  int rc = SQLITE_OK;
  for (int tries = 0;; ++tries) {
    rc = sqlite3_backup_step(b, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || tries == busy_tries) break;
    std::this_thread::sleep_for(busy_pause);
  }
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return fw::fail(rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? sqlite3_errstr(rc) : sqlite3_errmsg(out->get()));
  from->reset();
  // The pages carry the live file's WAL mark; a backup is one self-contained file.
  if (first_text(out->get(), "PRAGMA journal_mode=DELETE") != std::optional<std::string>("delete"))
    return fw::fail(sqlite3_errmsg(out->get()));
  // Nothing writes the copy from here on: its data goes to the disk while quick_check reads it
  // back, so neither waits for the other.
  sqlite3_exec(out->get(), map_file, nullptr, nullptr, nullptr);
  fw::result<void> synced;
  bool sound = false;
  {
    const std::jthread sync([&] { synced = studio::sync_path(to); });
    sound = passes_quick_check(out->get());
  }
  if (!sound) return fw::fail("the copy didn't pass its check");
  out->reset();
  return synced;
}

bool sound_copy(const std::string& path, bool app_tables) {
  auto db = open(path, SQLITE_OPEN_READWRITE);
  if (!db || !passes_quick_check(db->get())) return false;
  return !app_tables ||
         first_text(db->get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'settings'").has_value();
}

}  // namespace vistrel::backup
