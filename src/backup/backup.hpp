#pragma once
// Copies of the whole database in a backup folder: making one, listing them, keeping the newest,
// and swapping one in for the live database.
//
// The database folder is fw::config_dir(), where the SQL bridge keeps "vistrel.db"; the working
// files ("backup-in-progress.db", "restore-in-progress.db") live there, never in the backup folder.
// One backup or restore runs at a time in the process: a second call waits for the first.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/result.hpp"

namespace vistrel::backup {

struct BackupFile {
  std::string name;
  std::string path;
  std::uint64_t bytes = 0;
  std::uint64_t modified = 0;  // ms since 1970
};
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const BackupFile& f) {
  j = J{{"name", f.name}, {"path", f.path}, {"bytes", f.bytes}, {"modified", f.modified}};
}

// The commands; any thread.
// The path of "backup-in-progress.db" in the database folder, any old file of that name removed.
fw::result<std::string> backup_tmp_path();
// Copies the live database into `tmp` (which must be backup_tmp_path's answer) over a read-only
// connection of its own, checks the copy, and puts it in `folder` as "VISTREL backup NAME.db",
// whole or not at all; then removes all but the newest max(keep, 1) backups there, never `spare`
// nor the one just stored. `unique` keeps an existing file of that name (" 2", " 3"… is added).
fw::result<std::string> backup_store(const std::string& tmp, const std::string& folder, const std::string& name,
                                     std::uint64_t keep, const std::optional<bool>& unique,
                                     const std::optional<std::string>& spare);
// The folder's backups, newest first; a missing or unreadable folder has none.
fw::result<std::vector<BackupFile>> backup_list(const std::string& folder);
// "~/Dropbox/VISTREL Backups" when HOME has a Dropbox folder, else "~/Documents/VISTREL Backups".
fw::result<std::string> backup_default_folder();
// Swaps the backup `file` in for vistrel.db, setting the live one aside. The page's connection
// must be closed first; the caller relaunches the app after.
fw::result<void> restore_db(const std::string& file);

}  // namespace vistrel::backup
