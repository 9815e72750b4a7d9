#pragma once
// The SQLite side of backups: copying the live database and checking a copy. Any thread.

#include <filesystem>
#include <mutex>
#include <string>

#include "fw/result.hpp"

namespace vistrel::backup {

// Held by every backup and restore, so only one runs at a time in the process.
std::mutex& one_at_a_time();

// The database folder and the live database in it, where the SQL bridge opens it.
std::filesystem::path db_folder();
std::filesystem::path live_db();

// Copies the live database into a new file at `to` in one read transaction over a read-only
// connection of its own, in rollback-journal mode, checked and synced to the disk. Fails with
// SQLite's or the system's text.
fw::result<void> copy_live(const std::string& to);

// Whether the file is a database that passes quick_check and, when `app_tables`, holds the
// app's settings table. Opened without creating anything it lacks.
bool sound_copy(const std::string& path, bool app_tables);

}  // namespace vistrel::backup
