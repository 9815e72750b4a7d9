// Backups: the copy of the live database (also while another connection writes), where it lands,
// pruning, listing, and restoring one (refusals that change nothing, and the swap itself).

#include "backup/backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calls.hpp"
#include "fw/paths.hpp"
#include "lib/dispatch.hpp"
#include "test_files.hpp"

namespace vistrel::backup {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using test_files::read;
using test_files::write;

using db_ptr = std::unique_ptr<sqlite3, decltype([](sqlite3* d) { sqlite3_close_v2(d); })>;

// Opens the file with SQLite's default flags, which create it when missing. The return code is not
// checked, so a failed open shows up later, as a failing exec or an empty query.
db_ptr open_db(const fs::path& p) {
  sqlite3* raw = nullptr;
  sqlite3_open(p.c_str(), &raw);
  return db_ptr(raw);
}

// ASSERT_EQ here returns only from this helper, not from the calling test. That test is marked
// failed but runs on. SQLite's own message is printed with the statement that failed.
void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "") << " in " << sql;
}

// The first column of every row, one per line.
std::string query(const fs::path& p, const std::string& sql) {
  const db_ptr db = open_db(p);
  std::string out;
  // The callback runs once per row and appends column 0, writing SQL NULL as "NULL". The return
  // code is ignored, so a failing statement yields whatever rows came before the failure. Two rows
  // 'before' and 'in the log' give "before\nin the log\n".
  sqlite3_exec(
      db.get(), sql.c_str(),
      [](void* o, int, char** v, char**) {
        *static_cast<std::string*>(o) += std::string(v[0] ? v[0] : "NULL") + "\n";
        return 0;
      },
      &out, nullptr);
  return out;
}

// The set file times, oldest first, a minute apart.
void set_minute(const fs::path& p, int minute) {
  // The first timespec is the access time, which UTIME_OMIT leaves unchanged. The second is the
  // modification time: a base second plus 60 per minute. Minute 2 lands 120 s after the base, and
  // minute -100 lands 6000 s before it.
  const timespec t[2] = {{0, UTIME_OMIT}, {1'700'000'000 + 60 * minute, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error_code overloads, a missing or unreadable folder gives an empty set instead of
  // throwing. Iteration stops at the first error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.insert(it->path().filename());
  return out;
}

// A private home and configuration folder with a live database in WAL mode, as the app keeps it.
class Backups : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the test binary apart. remove_all clears anything left
    // behind by an earlier run that crashed.
    root = fs::temp_directory_path() / ("vistrel-backup-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    // The database folder the tests check is XDG_CONFIG_HOME joined with this app id, as dbdir
    // below spells out.
    fw::set_app_id("com.vistrel.test");
    dbdir = root / "config" / "com.vistrel.test";
    fs::create_directories(dbdir);
    live = dbdir / "vistrel.db";
    const db_ptr db = open_db(live);
    // There is one row, so value(live) starts as "before\n". WAL mode lets a second open
    // connection keep rows in vistrel.db-wal without touching the main file.
    exec(db.get(), "PRAGMA journal_mode=WAL; CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
                   "INSERT INTO settings VALUES ('name', 'before');");
  }
  void TearDown() override { fs::remove_all(root); }

  // The result is dereferenced without a check. Each call also clears any leftover working copy
  // and its journal, as the TmpPath test shows.
  std::string tmp() { return *backup_tmp_path(); }
  fs::path home(const std::string& rest) const { return root / "home" / rest; }
  // Ordering by key fixes the line order: 'name' < 'open' < 'wal' < 'zz'. So rows from later
  // inserts appear after "before".
  std::string value(const fs::path& db) { return query(db, "SELECT value FROM settings ORDER BY key"); }

  // Defaults are keep 30, unique unset and no spare. Every call first asks for a fresh working
  // path through tmp().
  fw::result<std::string> store(const std::string& folder, const std::string& name, std::uint64_t keep = 30,
                                std::optional<bool> unique = {}, std::optional<std::string> spare = {}) {
    return backup_store(tmp(), folder, name, keep, unique, spare);
  }

  fs::path root, dbdir, live;
};

// ---- backup_default_folder ----

TEST_F(Backups, DefaultFolderIsDropboxWhenTheHomeHasOne) {
  struct case_ {
    const char* name;
    std::string dropbox;  // "dir", "file" or none
    bool home_set;
    const char* want;
  };
  // A file named Dropbox does not count as the folder. With HOME unset, the answer still starts
  // with "~/", since the folder is given unexpanded.
  for (const case_& c : {case_{"a Dropbox folder", "dir", true, "~/Dropbox/VISTREL Backups"},
                         case_{"a file named Dropbox", "file", true, "~/Documents/VISTREL Backups"},
                         case_{"none", "", true, "~/Documents/VISTREL Backups"},
                         case_{"HOME unset", "dir", false, "~/Documents/VISTREL Backups"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home("Dropbox"));
    if (c.dropbox == "dir") fs::create_directories(home("Dropbox"));
    if (c.dropbox == "file") write(home("Dropbox"), "x");
    // HOME is set again at the end of each pass, so later cases and TearDown see the private home.
    if (!c.home_set) ::unsetenv("HOME");
    EXPECT_EQ(*backup_default_folder(), c.want);
    ::setenv("HOME", (root / "home").c_str(), 1);
  }
}

// ---- backup_tmp_path and backup_store ----

TEST_F(Backups, TmpPathIsInTheDatabaseFolderAndClearedWithItsJournal) {
  // A stale working copy and a hot journal stand for a crashed backup. Asking for the path must
  // remove both.
  write(dbdir / "backup-in-progress.db", "old");
  write(dbdir / "backup-in-progress.db-journal", "hot");
  EXPECT_EQ(tmp(), (dbdir / "backup-in-progress.db").string());
  EXPECT_FALSE(fs::exists(dbdir / "backup-in-progress.db"));
  EXPECT_FALSE(fs::exists(dbdir / "backup-in-progress.db-journal"));
}

TEST_F(Backups, StoreCopiesWhatTheLiveDatabaseHoldsIncludingAnOpenWritersWal) {
  // Another connection still open, its rows only in the WAL so far.
  const db_ptr writer = open_db(live);
  exec(writer.get(), "INSERT INTO settings VALUES ('wal', 'in the log')");
  // The writer stays open, so SQLite does not checkpoint on close. A non-empty WAL proves the new
  // row exists only in the log when the copy is made.
  ASSERT_GT(fs::file_size(dbdir / "vistrel.db-wal"), 0u);

  // Blanks, the trailing slash and the newline are trimmed, and "~/" becomes HOME. Missing folders
  // a/b/Backups are made, and the name gains the "VISTREL backup " prefix and ".db".
  const auto stored = store("  ~/a/b/Backups/ \n", "2025-03-07 0905");
  ASSERT_TRUE(stored) << stored.error().text;
  const fs::path target = home("a/b/Backups/VISTREL backup 2025-03-07 0905.db");
  EXPECT_EQ(*stored, target.string());
  EXPECT_EQ(value(target), "before\nin the log\n");
  // "delete" means the copy is a standalone file that needs no WAL or shm companions next to it.
  EXPECT_EQ(query(target, "PRAGMA journal_mode"), "delete\n");
  EXPECT_EQ(query(target, "PRAGMA integrity_check"), "ok\n");
  // Nothing left behind: no working copy, no hidden part in the backup folder.
  EXPECT_EQ(names_in(home("a/b/Backups")), std::set<std::string>{"VISTREL backup 2025-03-07 0905.db"});
  EXPECT_FALSE(fs::exists(dbdir / "backup-in-progress.db"));
  // The writer goes on as before.
  exec(writer.get(), "INSERT INTO settings VALUES ('zz', 'after')");
  EXPECT_EQ(value(target), "before\nin the log\n");
}

TEST_F(Backups, StoreRefusesBadArgumentsAndWritesNothing) {
  write(home("file"), "x");
  struct case_ {
    const char* name;
    std::string tmp;
    std::string folder;
    std::string backup_name;
    std::string error;
  };
  // Only this exact path is accepted as tmp. Another name in the database folder, or the same name
  // elsewhere, is refused as "Bad name".
  const std::string good = (dbdir / "backup-in-progress.db").string();
  const std::string incomplete = "The backup folder path isn't complete.";
  for (const case_& c : {
           case_{"relative folder", good, "Backups", "n", incomplete},
           case_{"empty folder", good, "  ", "n", incomplete},
           case_{"another tmp", (dbdir / "other.db").string(), "~/B", "n", "Bad name"},
           case_{"tmp in another folder", (root / "backup-in-progress.db").string(), "~/B", "n", "Bad name"},
           case_{"slash in name", good, "~/B", "a/b", "Bad name"},
           case_{"dots in name", good, "~/B", "..", "Bad name"},
           case_{"NUL in name", good, "~/B", std::string("a\0b", 3), "Bad name"},
           case_{"empty name", good, "~/B", "", "Bad name"},
           case_{"folder under a file", good, "~/file/B", "n",
                 "Couldn't make " + home("file/B").string() + ": Not a directory"},
       }) {
    SCOPED_TRACE(c.name);
    const auto r = backup_store(c.tmp, c.folder, c.backup_name, 30, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    // After every refusal, nothing may exist: no folder B in the home, no relative "Backups" under
    // the working directory, and no working copy.
    EXPECT_FALSE(fs::exists(home("B")));
    EXPECT_FALSE(fs::exists(fs::current_path() / "Backups"));
    EXPECT_FALSE(fs::exists(dbdir / "backup-in-progress.db"));
  }
  ::unsetenv("HOME");
  const auto r = store("~/B", "n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, incomplete);
}

TEST_F(Backups, StoreWithoutALiveDatabaseFailsAndLeavesNoFile) {
  // The live file is gone, so the copy fails. The failure still must leave neither a backup in B
  // nor a working copy.
  fs::remove(live);
  const auto r = store("~/B", "n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Couldn't save the backup: ")) << r.error().text;
  EXPECT_EQ(names_in(home("B")), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(dbdir / "backup-in-progress.db"));
}

TEST_F(Backups, SameNameReplacesUnlessUnique) {
  ASSERT_TRUE(store("~/B", "2025-03-07 0905"));
  exec(open_db(live).get(), "UPDATE settings SET value = 'second'");
  // The second store with the same name overwrites the first: one file remains, holding 'second'.
  ASSERT_TRUE(store("~/B", "2025-03-07 0905"));
  EXPECT_EQ(names_in(home("B")), std::set<std::string>{"VISTREL backup 2025-03-07 0905.db"});
  EXPECT_EQ(value(home("B/VISTREL backup 2025-03-07 0905.db")), "second\n");

  // The safety copy of a restore never takes the name of the copy being restored.
  exec(open_db(live).get(), "UPDATE settings SET value = 'third'");
  // With unique set, the name takes " 2", then " 3": the first free number from 2. The original
  // copy keeps 'second'.
  const auto two = store("~/B", "2025-03-07 0905", 30, true);
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, home("B/VISTREL backup 2025-03-07 0905 2.db").string());
  const auto three = store("~/B", "2025-03-07 0905", 30, true);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, home("B/VISTREL backup 2025-03-07 0905 3.db").string());
  EXPECT_EQ(value(home("B/VISTREL backup 2025-03-07 0905.db")), "second\n");
  EXPECT_EQ(value(*two), "third\n");
}

class Pruning : public Backups {
 protected:
  // 31 older backups (minute 0 the oldest) and files that aren't backups.
  void SetUp() override {
    Backups::SetUp();
    // A folder whose name looks like a backup must never be removed.
    fs::create_directories(home("B/VISTREL backup folder.db"));
    for (int i = 0; i < 31; ++i) {
      const fs::path p = old(i);
      write(p, "old");
      set_minute(p, i);
    }
    for (const char* other : {"notes.txt", "VISTREL backup x.txt", "Other.db", "vistrel backup y.db", ".VISTREL backup z.db.part-1"}) {
      write(home("B") / other, "keep");
      set_minute(home("B") / other, -100);
    }
  }
  // Indices 0..30 become names "VISTREL backup old 100.db" through "... old 130.db".
  fs::path old(int i) const { return home("B/VISTREL backup old " + std::to_string(100 + i) + ".db"); }
  std::size_t backups() const {
    std::size_t n = 0;
    // Only the old backups and the new one are counted; the other files in B are not.
    for (const auto& name : names_in(home("B"))) n += name.starts_with("VISTREL backup old ") || name == "VISTREL backup new.db";
    return n;
  }
};

TEST_F(Pruning, KeepsTheNewestAndNeverTouchesOtherFiles) {
  // 31 old plus the new one is 32. Keep 30 leaves the new copy and old 2..30 (29 files), so the
  // two oldest, 0 and 1, go.
  ASSERT_TRUE(store("~/B", "new", 30));
  EXPECT_EQ(backups(), 30u);
  EXPECT_TRUE(fs::exists(home("B/VISTREL backup new.db")));
  EXPECT_FALSE(fs::exists(old(0)));
  EXPECT_FALSE(fs::exists(old(1)));
  EXPECT_TRUE(fs::exists(old(2)));
  for (const char* other : {"notes.txt", "VISTREL backup x.txt", "Other.db", "vistrel backup y.db", ".VISTREL backup z.db.part-1"})
    EXPECT_EQ(read(home("B") / other), "keep") << other;
  EXPECT_TRUE(fs::is_directory(home("B/VISTREL backup folder.db")));
}

TEST_F(Pruning, KeepZeroKeepsTheOneJustStored) {
  // Keep 0 still leaves the copy just written. A backup run never ends with nothing.
  ASSERT_TRUE(store("~/B", "new", 0));
  EXPECT_EQ(backups(), 1u);
  EXPECT_TRUE(fs::exists(home("B/VISTREL backup new.db")));
}

TEST_F(Pruning, TheSpareAndTheNewCopyStayWhateverTheirTimes) {
  // A copy dated ahead of this clock (another computer's, in a shared folder) is newer than ours.
  set_minute(old(30), 60 * 24 * 365 * 10);
  // Keep 1 is taken by old(30), whose time lies years ahead. The spare old(0) and the new copy
  // stay on top of it, so three remain.
  ASSERT_TRUE(store("~/B", "new", 1, {}, old(0).string()));
  EXPECT_EQ(backups(), 3u);
  EXPECT_TRUE(fs::exists(old(30)));
  EXPECT_TRUE(fs::exists(old(0)));
  EXPECT_TRUE(fs::exists(home("B/VISTREL backup new.db")));
}

TEST_F(Backups, ABackupClearsWhatCrashesAndEarlierRestoresLeft) {
  // Set-asides 100, 200 and 300 have numeric stamps, so only 300, the newest, survives with its
  // companions. "x" and ".txt" do not fit the shape and stay. The restore-in-progress files are
  // cleared.
  for (const char* name : {"vistrel-before-restore-100.db", "vistrel-before-restore-100.db-wal",
                           "vistrel-before-restore-200.db", "vistrel-before-restore-200.db-shm",
                           "vistrel-before-restore-300.db", "vistrel-before-restore-300.db-wal",
                           "vistrel-before-restore-300.db-shm", "vistrel-before-restore-x.db",
                           "vistrel-before-restore-400.txt", "restore-in-progress.db", "restore-in-progress.db-journal"})
    write(dbdir / name, "x");
  fs::create_directories(home("B"));
  // A hidden part file dated long ago counts as cut off and is removed. One written just now may
  // belong to another computer still writing, so it stays.
  const fs::path cut_off = home("B/.VISTREL backup 2025-03-07 0905.db.part-123-4-567");
  const fs::path writing = home("B/.VISTREL backup 2025-03-07 0906.db.part-124-1-89");  // by another computer, now
  write(cut_off, "cut off");
  set_minute(cut_off, -100);
  write(writing, "half");

  ASSERT_TRUE(store("~/B", "new"));
  std::set<std::string> left;
  for (const auto& name : names_in(dbdir))
    if (name.starts_with("vistrel-before-restore-") || name.starts_with("restore-in-progress")) left.insert(name);
  // The newest set-aside database stays whole; names of other shapes are not ours to remove.
  EXPECT_EQ(left, (std::set<std::string>{"vistrel-before-restore-300.db", "vistrel-before-restore-300.db-wal",
                                         "vistrel-before-restore-300.db-shm", "vistrel-before-restore-x.db",
                                         "vistrel-before-restore-400.txt"}));
  EXPECT_FALSE(fs::exists(cut_off));
  EXPECT_TRUE(fs::exists(writing));
}

// ---- backup_list ----

TEST_F(Backups, ListIsNewestFirstWithSizesAndTimes) {
  // A missing or relative folder lists as empty instead of failing.
  EXPECT_TRUE(backup_list("~/missing")->empty());
  EXPECT_TRUE(backup_list("relative")->empty());
  fs::create_directories(home("B"));
  write(home("B/VISTREL backup a.db"), "12345");
  write(home("B/VISTREL backup b.db"), "1");
  write(home("B/VISTREL backup old.db"), "1");
  // Only a and b are listed. This name lacks the blank after "backup", and old.db is dated 5 s
  // before 1970; both are left out.
  write(home("B/VISTREL backup.db"), "1");  // no blank after "backup"
  set_minute(home("B/VISTREL backup a.db"), 2);
  set_minute(home("B/VISTREL backup b.db"), 1);
  const timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, home("B/VISTREL backup old.db").c_str(), before_epoch, 0), 0);
  // The time is given in milliseconds with the nanoseconds truncated: 1,700,000,120 s plus
  // 987,654,321 ns gives 1,700,000,120,987. The newest comes first, so a, at minute 2, precedes b.
  const timespec precise[2] = {{0, UTIME_OMIT}, {1'700'000'120, 987'654'321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, home("B/VISTREL backup a.db").c_str(), precise, 0), 0);

  const auto files = backup_list(" ~/B/ ");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  // ordered_json keeps keys in insertion order, so comparing dumps also checks the field order the
  // entry serializes with.
  const nlohmann::ordered_json first = (*files)[0];
  EXPECT_EQ(first.dump(), nlohmann::ordered_json({{"name", "VISTREL backup a.db"},
                                                  {"path", home("B/VISTREL backup a.db").string()},
                                                  {"bytes", 5},
                                                  {"modified", 1'700'000'120'987}})
                              .dump());
  EXPECT_EQ((*files)[1].name, "VISTREL backup b.db");
}

// ---- restore_db ----

class Restore : public Backups {
 protected:
  // A backup of the live database as it is now, then the live one changed.
  std::string backed_up() {
    // The live database changes after the copy, so a successful restore shows as "before" instead
    // of "after the backup".
    const auto stored = store("~/B", "n");
    EXPECT_TRUE(stored) << stored.error().text;
    exec(open_db(live).get(), "UPDATE settings SET value = 'after the backup'");
    return *stored;
  }
  std::vector<std::string> aside_names() {
    // names_in returns a sorted set, so "x.db" comes before "x.db-shm", which comes before
    // "x.db-wal". The swap test relies on that order.
    std::vector<std::string> out;
    for (const auto& n : names_in(dbdir))
      if (n.starts_with("vistrel-before-restore-")) out.push_back(n);
    return out;
  }
};

TEST_F(Restore, RefusalsChangeNothing) {
  const std::string before = read(live);
  const std::string good = read(backed_up());
  const std::string live_now = read(live);
  // This is SQLite's 16-byte magic string. Adding 83 zero bytes gives 99 bytes, short of the
  // 100-byte header, so the file is "not a backup". The first 100 bytes of a real backup count as
  // damaged instead.
  const std::string header("SQLite format 3\0", 16);
  struct case_ {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no such file
    std::string error;
  };
  // A valid SQLite file without a settings table is refused as damaged.
  const db_ptr empty = open_db(root / "empty.db");
  exec(empty.get(), "CREATE TABLE other (x)");
  for (const case_& c : {
           case_{"missing", std::nullopt, "Couldn't read that backup: No such file or directory"},
           case_{"99 bytes", header + std::string(83, '\0'), "That file isn't a VISTREL backup."},
           case_{"not SQLite", std::string(4096, 'x'), "That file isn't a VISTREL backup."},
           case_{"empty", "", "That file isn't a VISTREL backup."},
           case_{"cut in half", good.substr(0, good.size() / 2), "That backup is damaged, so nothing was changed."},
           case_{"header only", good.substr(0, 100), "That backup is damaged, so nothing was changed."},
           case_{"no settings table", read(root / "empty.db"), "That backup is damaged, so nothing was changed."},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path file = root / "candidate.db";
    fs::remove(file);
    if (c.bytes) write(file, *c.bytes);
    const auto names = names_in(dbdir);
    const auto r = restore_db(file.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    // Each refusal must leave the live bytes and the database folder's listing exactly as they
    // were.
    EXPECT_EQ(read(live), live_now);
    EXPECT_EQ(names_in(dbdir), names);
  }
  EXPECT_NE(before, "");
}

TEST_F(Restore, RefusedWhileTheWalHoldsFrames) {
  const std::string file = backed_up();
  // This connection stays open with a frame in the WAL. Restoring now would lose that row, so the
  // restore is refused.
  const db_ptr page = open_db(live);
  exec(page.get(), "INSERT INTO settings VALUES ('open', 'page')");
  const auto names = names_in(dbdir);
  const auto r = restore_db(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "VISTREL is still writing to its database, so nothing was changed. Try again in a moment.");
  EXPECT_EQ(names_in(dbdir), names);
  // The order by key puts 'name' before 'open', and the page's row is still there.
  EXPECT_EQ(value(live), "after the backup\npage\n");
}

TEST_F(Restore, SwapsTheBackupInAndSetsTheLiveFileAndItsCompanionsAside) {
  const std::string file = backed_up();
  const std::string live_bytes = read(live);
  // The page's connection closed: what it leaves at most are empty companions.
  write(dbdir / "vistrel.db-wal", "");
  write(dbdir / "vistrel.db-shm", "shm");
  const auto r = restore_db(file);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(value(live), "before\n");
  EXPECT_EQ(query(live, "PRAGMA integrity_check"), "ok\n");
  const auto aside = aside_names();
  ASSERT_EQ(aside.size(), 3u);
  const std::string main = aside[0];
  ASSERT_TRUE(main.ends_with(".db")) << main;
  EXPECT_EQ(aside[1], main + "-shm");
  EXPECT_EQ(aside[2], main + "-wal");
  EXPECT_EQ(read(dbdir / main), live_bytes);
  EXPECT_EQ(read(dbdir / (main + "-shm")), "shm");
  // The set-aside name carries a Unix second, which must sit within 5 s of now.
  const long seconds = std::stol(main.substr(std::string("vistrel-before-restore-").size()));
  EXPECT_NEAR(seconds, static_cast<long>(::time(nullptr)), 5);
  EXPECT_FALSE(fs::exists(dbdir / "restore-in-progress.db"));
  EXPECT_FALSE(fs::exists(dbdir / "vistrel.db-shm"));
  // The backup itself is untouched: restoring it again works.
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Restore, TwoRestoresInOneSecondKeepBothSetAsideFiles) {
  const std::string file = backed_up();
  const std::string first_live = read(live);
  ASSERT_TRUE(restore_db(file));
  const std::string restored = read(live);
  // The second restore in the same second must pick a distinct set-aside name. Both the
  // pre-restore file and the first restored file stay.
  ASSERT_TRUE(restore_db(file));
  const auto aside = aside_names();
  ASSERT_EQ(aside.size(), 2u);
  std::set<std::string> held = {read(dbdir / aside[0]), read(dbdir / aside[1])};
  EXPECT_EQ(held, (std::set<std::string>{first_live, restored}));
}

TEST_F(Restore, WorksWithoutALiveDatabaseAndClearsAStaleStagedJournal) {
  const std::string file = backed_up();
  // With no live database, nothing is set aside. A stale staged journal is still removed, so it
  // cannot be applied to the new staging file.
  fs::remove(live);
  write(dbdir / "restore-in-progress.db-journal", "stale");
  ASSERT_TRUE(restore_db(file));
  EXPECT_EQ(value(live), "before\n");
  EXPECT_TRUE(aside_names().empty());
  EXPECT_FALSE(fs::exists(dbdir / "restore-in-progress.db-journal"));
}

// ---- through the command table ----

TEST_F(Backups, CommandsTakeTheirArgumentsByName) {
  // make builds an invocation and its answer. The command is looked up by name in the table and
  // run, and settle returns the outcome with its JSON payload.
  auto run = [](const std::string& name, json args) {
    auto [inv, answer] = calls::make(name, std::move(args));
    const lib::command* c = lib::find_command(name);
    EXPECT_NE(c, nullptr) << name;
    if (c) lib::run_command(*c, inv);
    return calls::settle(answer);
  };
  const auto path = run("backup_tmp_path", json::object());
  ASSERT_TRUE(path.ok) << path.payload;
  const auto stored = run("backup_store", {{"tmp", path.value()}, {"folder", "~/B"}, {"name", "n"}, {"keep", 30}});
  ASSERT_TRUE(stored.ok) << stored.payload;
  const auto unique = run("backup_store", {{"tmp", path.value()}, {"folder", "~/B"}, {"name", "n"}, {"keep", 30},
                                           {"unique", true}, {"spare", nullptr}});
  ASSERT_TRUE(unique.ok) << unique.payload;
  EXPECT_EQ(unique.value(), home("B/VISTREL backup n 2.db").string());
  const auto listed = run("backup_list", {{"folder", "~/B"}});
  ASSERT_TRUE(listed.ok);
  EXPECT_TRUE(listed.payload.starts_with("[{\"name\":")) << listed.payload;
  const auto restored = run("restore_db", {{"file", stored.value()}});
  ASSERT_TRUE(restored.ok) << restored.payload;
  // A successful restore answers JSON null.
  EXPECT_EQ(restored.payload, "null");
}

}  // namespace
}  // namespace vistrel::backup
