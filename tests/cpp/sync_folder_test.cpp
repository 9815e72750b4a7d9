// The shared sync folder's commands: which paths count as inside the folder, what a listing
// hides, reads, writes and removals and their failures, this computer's name from each of its
// sources in turn, and the suggested folder.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fw/base64.hpp"
#include "fw/utf8.hpp"
#include "lib/dispatch.hpp"
#include "sync/sync.hpp"
#include "test_files.hpp"

namespace vistrel::sync {
namespace {

namespace fs = std::filesystem;

using test_files::read;
using test_files::write;

// A call's error text, or "done" when it succeeded.
template <class T>
std::string error_of(const fw::result<T>& r) {
  // Collapsing success to "done" lets calls of different result types share one table column of
  // strings; none of the error texts expected below is "done", so a success can't pass for a
  // failure.
  return r ? "done" : r.error().text;
}

// A read's text, as the page puts it together: chunk after chunk, each decoded from Base64 on its
// own and no larger than a chunk, all of one version of the file.
std::optional<std::string> read_text(const std::string& root, const std::string& path) {
  // The size of text doubles as the next offset: each call asks sync_read for the bytes after
  // those already gathered.
  std::string text, stamp;
  do {
    auto r = sync_read(root, path, text.size());
    EXPECT_TRUE(r) << r.error().text;
    // A failed call and an empty optional, which is how a missing file answers, both end in
    // nullopt; only the failed call has already been recorded by the EXPECT above.
    if (!r || !*r) return std::nullopt;
    const auto bytes = fw::base64_decode((*r)->data);
    EXPECT_TRUE(bytes && bytes->size() <= sync_read_chunk);
    // An empty chunk before the reported size is reached would never move the offset on, so it
    // ends the read instead of looping forever.
    if (!bytes || bytes->empty()) return std::nullopt;
    // The stamp is empty only before the first chunk; every later chunk must carry the first one's
    // stamp.
    EXPECT_TRUE(stamp.empty() || stamp == (*r)->stamp);
    stamp = (*r)->stamp;
    text += *bytes;
    // Stops once the gathered bytes reach the size the answer reports; a 10-byte file read in one
    // chunk stops after the first pass.
    if (text.size() >= (*r)->size) break;
  } while (true);
  return text;
}

// Sets an environment variable for one scope; unset when `value` is null.
class env_var {
 public:
  // The old value is saved before anything changes; the comma expression both copies it and
  // records that it existed.
  env_var(const char* name, const char* value) : name_(name) {
    // had_ separates an unset variable from one set to an empty string, so the destructor puts
    // back exactly what was there.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~env_var() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name string must outlive the object; every use here passes a
  // string literal.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A private home with a sync folder in it.
class SyncFolder : public testing::Test {
 protected:
  // The folder is keyed by process id, and leftovers from an earlier run with the same id are
  // removed before anything is made.
  void SetUp() override {
    base = fs::temp_directory_path() / ("vistrel-sync-" + std::to_string(::getpid()));
    fs::remove_all(base);
    // One call makes base, home and Sync together.
    fs::create_directories(home / "Sync");
  }
  // Runs before the env_var members are destroyed, so HOME still points here while the tree is
  // removed.
  void TearDown() override { fs::remove_all(base); }

  // Members are initialised in declaration order, before SetUp assigns base; home repeats base's
  // expression because base is still empty at that point.
  fs::path base;
  fs::path home = fs::temp_directory_path() / ("vistrel-sync-" + std::to_string(::getpid())) / "home";
  // Must follow home, since it reads home's path; HOME stays on the private home for the whole
  // test and is restored when the fixture is destroyed.
  env_var home_var{"HOME", home.c_str()};
  // USERPROFILE is unset so that HOME is the only source of the home folder unless a test sets it.
  env_var profile_var{"USERPROFILE", nullptr};
  std::string root = (home / "Sync").string();
};

// The cases show that any ".." part is refused, even "devices/.." which would end at the root
// itself, and that a "." part is dropped when inner but refused when first or alone.
TEST_F(SyncFolder, OnlyPlainNamesUnderAnAbsoluteRootAreInside) {
  const std::string outside = "That path isn't inside the sync folder.";
  const std::string incomplete = "The sync folder path isn't complete.";
  const struct {
    const char* name;
    std::string root;
    std::string path;
    // For ok cases the joined absolute path, otherwise the exact error text.
    std::string want;  // the joined path, or the error text
    bool ok;
  } cases[] = {
      {"plain names", "/data/Sync", "devices/a/meta.json", "/data/Sync/devices/a/meta.json", true},
      {"the root itself", "/data/Sync", "", "/data/Sync", true},
      {"root with a trailing slash", "/data/Sync/", "main.json", "/data/Sync/main.json", true},
      {"root trimmed", "  /data/Sync \n", "main.json", "/data/Sync/main.json", true},
      {"home root", "~/Sync", "main.json", home.string() + "/Sync/main.json", true},
      {"inner dot part falls away", "/data/Sync", "devices/./a", "/data/Sync/devices/a", true},
      {"doubled slashes fall away", "/data/Sync", "devices//a/", "/data/Sync/devices/a", true},
      {"hidden names are plain names", "/data/Sync", "devices/.cache", "/data/Sync/devices/.cache", true},
      {"path not trimmed", "/data/Sync", " a", "/data/Sync/ a", true},
      {"leading slash", "/data/Sync", "/etc/passwd", outside, false},
      {"climbs out", "/data/Sync", "../x", outside, false},
      {"climbs inside", "/data/Sync", "devices/../../x", outside, false},
      {"ends climbing", "/data/Sync", "devices/..", outside, false},
      {"leading dot part", "/data/Sync", "./main.json", outside, false},
      {"only a dot", "/data/Sync", ".", outside, false},
      {"NUL byte", "/data/Sync", std::string("a\0b", 3), outside, false},
      {"relative root", "Sync", "main.json", incomplete, false},
      {"empty root", "", "main.json", incomplete, false},
      {"a lone tilde", "~", "main.json", incomplete, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = inside(c.root, c.path);
    // Checks the kind first, so the value-or-error comparison below only runs when both sides are
    // the same kind; the message shows whatever came back.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text);
    EXPECT_EQ(r ? *r : r.error().text, c.want);
  }
}

// HOME stays unset for the whole test; inside the block USERPROFILE supplies the home, and after
// it the fixture's unset USERPROFILE is back.
TEST_F(SyncFolder, HomeComesFromUserProfileWhenHomeIsUnsetAndStaysUnexpandedWithNeither) {
  env_var no_home("HOME", nullptr);
  {
    env_var profile("USERPROFILE", "/users/anna");
    EXPECT_EQ(*inside("~/Sync", "a"), "/users/anna/Sync/a");
  }
  // With neither variable, "~" stays unexpanded, so the root is relative and refused as
  // incomplete.
  EXPECT_EQ(inside("~/Sync", "a").error().text, "The sync folder path isn't complete.");
}

TEST_F(SyncFolder, ListingHidesDotAndTemporaryNamesAndAMissingFolderIsEmpty) {
  // Three of the five names are hidden from the listing: two start with a dot and one ends in
  // ".tmp".
  for (const char* name : {"seg-00000001.json", "meta.json", ".meta.json.part-1-2-3", ".DS_Store", "meta.tmp"})
    write(home / "Sync" / "devices" / "a" / name, "{}");
  fs::create_directories(home / "Sync" / "devices" / "b");
  auto names = sync_list(root, "devices/a");
  ASSERT_TRUE(names) << names.error().text;
  // Sorted because the listing's order is not part of what is checked.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"meta.json", "seg-00000001.json"}));
  // Sub-folders are listed too.
  names = sync_list(root, "devices");
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  // A missing folder inside the root lists as empty rather than failing.
  EXPECT_TRUE(sync_list(root, "nowhere")->empty());
  // A path outside is refused by name, before the disk is looked at.
  EXPECT_EQ(sync_list(root, "../..").error().text, "That path isn't inside the sync folder.");
}

// An empty answer would read as "no other computers" and the pass would carry on without them.
TEST_F(SyncFolder, AFolderThatCantBeListedIsAnErrorNotEmpty) {
  write(home / "Sync" / "devices" / "a" / "meta.json", "{}");
  write(home / "Plain file", "not a folder");
  const std::string file_root = (home / "Plain file").string();
  const struct {
    const char* name;
    std::string root, dir, want;
  } cases[] = {
      {"a file where the folder should be", root, "devices/a/meta.json",
       "Couldn't list " + root + "/devices/a/meta.json: Not a directory"},
      {"a chosen folder that is a file", file_root, "devices", "Couldn't list " + file_root + "/devices: Not a directory"},
      {"the chosen folder itself a file", file_root, "", "Couldn't list " + file_root + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sync_list(c.root, c.dir);
    // The message reads r's value, which only happens when r unexpectedly succeeded.
    ASSERT_FALSE(r) << r->size();
    EXPECT_EQ(r.error().text, c.want);
  }
  // A root user passes permission checks, so the denial could not be produced.
  if (::geteuid() != 0) {  // root reads any folder
    ::chmod((home / "Sync" / "devices").c_str(), 0);
    // Mode 0 removes all access; the mode is restored afterwards so TearDown can delete the
    // folder.
    EXPECT_EQ(sync_list(root, "devices").error().text, "Couldn't list " + root + "/devices: Permission denied");
    ::chmod((home / "Sync" / "devices").c_str(), 0755);
  }
}

// Anyone who can write the shared folder (or a cloud client making conflict copies) can put links
// in it; none of them takes a command outside the folder, or to another file inside it.
TEST_F(SyncFolder, LinksUnderTheFolderAreRefusedAndNothingOutsideIsTouched) {
  // Four links: a file link leading outside, a file link to another file inside, a folder link
  // outside and a folder link inside.
  const fs::path sync = home / "Sync", outside = base / "outside";
  write(outside / "secret.json", "outside");
  write(outside / "meta.json", "outside meta");
  write(sync / "real.json", "inside");
  write(sync / "devices" / "real" / "meta.json", "inside meta");
  fs::create_symlink(outside / "secret.json", sync / "out.json");
  fs::create_symlink(sync / "real.json", sync / "in.json");
  fs::create_symlink(outside, sync / "devices" / "out");
  fs::create_symlink(sync / "devices" / "real", sync / "devices" / "in");
  // Every file's bytes, links not followed: what must come out of each call unchanged.
  const auto contents = [&] {
    std::map<std::string, std::string> all;
    for (const fs::path& top : {outside, sync})
      for (const auto& e : fs::recursive_directory_iterator(top))
        all[e.path()] = e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : e.is_regular_file() ? read(e.path()) : "";
    return all;
  };
  // The reference every case is compared against, taken after all links exist.
  const auto before = contents();
  const std::string link = "a link, which the sync folder doesn't follow";
  // When a link is a folder along the way, the message names that folder; when the last part is
  // the link, it says "it's".
  const std::string out_dir = root + "/devices/out", in_dir = root + "/devices/in";
  const struct {
    const char* name;
    std::function<std::string()> call;  // the call's error text
    std::string want;
  } cases[] = {
      {"read, file link out", [&] { return error_of(sync_read(root, "out.json")); }, "Couldn't read " + root + "/out.json: it's " + link},
      {"read, file link in", [&] { return error_of(sync_read(root, "in.json")); }, "Couldn't read " + root + "/in.json: it's " + link},
      {"read, folder link out", [&] { return error_of(sync_read(root, "devices/out/meta.json")); },
       "Couldn't read " + out_dir + "/meta.json: " + out_dir + " is " + link},
      {"read, folder link in", [&] { return error_of(sync_read(root, "devices/in/meta.json")); },
       "Couldn't read " + in_dir + "/meta.json: " + in_dir + " is " + link},
      {"write, file link out", [&] { return error_of(sync_write(root, "out.json", "x")); },
       "Couldn't write " + root + "/out.json: it's " + link},
      {"write, file link in", [&] { return error_of(sync_write(root, "in.json", "x")); },
       "Couldn't write " + root + "/in.json: it's " + link},
      {"write, folder link out", [&] { return error_of(sync_write(root, "devices/out/meta.json", "x")); },
       "Couldn't write " + out_dir + "/meta.json: " + out_dir + " is " + link},
      {"write under a folder link in", [&] { return error_of(sync_write(root, "devices/in/new/seg-00000001.json", "x")); },
       "Couldn't write " + in_dir + "/new/seg-00000001.json: " + in_dir + " is " + link},
      {"remove, file link out", [&] { return error_of(sync_remove(root, "out.json")); },
       "Couldn't remove " + root + "/out.json: it's " + link},
      {"remove, file link in", [&] { return error_of(sync_remove(root, "in.json")); },
       "Couldn't remove " + root + "/in.json: it's " + link},
      {"remove, folder link out", [&] { return error_of(sync_remove(root, "devices/out/secret.json")); },
       "Couldn't remove " + out_dir + "/secret.json: " + out_dir + " is " + link},
      {"remove, folder link in", [&] { return error_of(sync_remove(root, "devices/in/meta.json")); },
       "Couldn't remove " + in_dir + "/meta.json: " + in_dir + " is " + link},
      {"list, folder link out", [&] { return error_of(sync_list(root, "devices/out")); },
       "Couldn't list " + out_dir + ": it's " + link},
      {"list, folder link in", [&] { return error_of(sync_list(root, "devices/in")); },
       "Couldn't list " + in_dir + ": it's " + link},
      {"list, file link", [&] { return error_of(sync_list(root, "out.json")); }, "Couldn't list " + root + "/out.json: it's " + link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing after every single case pins any change made through a link to the call that made
    // it.
    EXPECT_EQ(c.call(), c.want);
    EXPECT_EQ(contents(), before);
  }
  // The folder the user chose may itself be a link; only what is under it is reached name by name.
  fs::create_symlink(sync, base / "chosen");
  const std::string chosen = (base / "chosen").string();
  // A linked chosen root is accepted; only the parts beneath it are checked one by one.
  ASSERT_TRUE(sync_write(chosen, "devices/real/seg-00000001.json", "{}"));
  EXPECT_EQ(read_text(chosen, "devices/real/meta.json"), "inside meta");
  // Two entries: the meta.json already there and the segment just written.
  EXPECT_EQ(sync_list(chosen, "devices/real")->size(), 2u);
  EXPECT_TRUE(sync_remove(chosen, "devices/real/seg-00000001.json"));
}

TEST_F(SyncFolder, ReadsTextOrNullAndRefusesWhatIsNotUtf8Text) {
  write(home / "Sync" / "main.json", "{\"name\":\"Anna’s Mac\"}");
  EXPECT_EQ(read_text(root, "main.json"), "{\"name\":\"Anna’s Mac\"}");
  // A missing file and a missing folder both read as null, not as an error.
  EXPECT_EQ(read_text(root, "missing.json"), std::nullopt);
  EXPECT_EQ(read_text(root, "devices/none/meta.json"), std::nullopt);

  const std::string file = root + "/bad.json";
  const struct {
    const char* name;
    std::string bytes;
  } bad[] = {{"a Latin-1 byte", "caf\xe9"}, {"a cut-off sequence", "ab\xe2\x80"}, {"an overlong form", "\xc0\xaf"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    write(file, c.bytes);
    EXPECT_EQ(sync_read(root, "bad.json").error().text, "Couldn't read " + file + ": it isn't UTF-8 text");
  }
  fs::create_directories(home / "Sync" / "folder");
  // A folder is not read as a file; the system's error text is carried through.
  EXPECT_EQ(sync_read(root, "folder").error().text, "Couldn't read " + root + "/folder: Is a directory");
  // An empty path, which inside() maps to the root itself, is refused for reading with the outside
  // message.
  EXPECT_EQ(sync_read(root, "").error().text, "That path isn't inside the sync folder.");
}

// A file is answered a chunk at a time, so no answer (nor its copies on the way to the page) holds
// more than a chunk of it; each chunk ends on a whole character, so each is UTF-8 text on its own.
TEST_F(SyncFolder, AFileIsReadInChunksOfWholeCharacters) {
  // "a" first, so the chunk limits fall inside the two- and four-byte characters.
  std::string text = "a";
  while (text.size() < 2 * sync_read_chunk + 1000) text += "é📷 ";
  // Each repeat adds 7 bytes (2 + 4 + 1), and the loop stops past twice the chunk size plus 1000,
  // so the file needs three chunks.
  write(home / "Sync" / "snapshot.json", text);
  EXPECT_EQ(read_text(root, "snapshot.json"), text);
  std::vector<std::size_t> sizes;
  std::string stamp;
  // Advances by the decoded length of each chunk, the same way read_text does.
  for (std::uint64_t at = 0; at < text.size();) {
    const auto r = sync_read(root, "snapshot.json", at);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->size, text.size());
    const std::string bytes = *fw::base64_decode((*r)->data);
    // Each chunk must be exactly the file's bytes at the offset asked for.
    EXPECT_EQ(bytes, text.substr(at, bytes.size()));
    // fw::lenient_utf8 must give the chunk back unchanged, which per the comment above comes from
    // each chunk ending on a whole character.
    EXPECT_EQ(fw::lenient_utf8(bytes), bytes);
    sizes.push_back(bytes.size());
    at += bytes.size();
    stamp = (*r)->stamp;
  }
  // Three chunks, the first falling short of the limit by at most 3 bytes, the most a cut inside a
  // four-byte character can drop.
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_LT(sizes[0], sync_read_chunk);
  EXPECT_GE(sizes[0], sync_read_chunk - 3);
  // An offset at the very end answers empty data, not an error.
  EXPECT_EQ((*sync_read(root, "snapshot.json", text.size()))->data, "");

  // A file replaced or changed between chunks answers another stamp: the page starts again.
  ASSERT_TRUE(sync_write(root, "snapshot.json", text));
  // Writing the same bytes again still gives a new stamp, so a stamp tells writes apart even when
  // the content is equal.
  EXPECT_NE((*sync_read(root, "snapshot.json", 0))->stamp, stamp);
}

// No file the engine writes is larger than the limit, so a larger one in the folder is read by no one.
TEST_F(SyncFolder, AFileOverTheLimitIsRefusedUnreadAndNeverWritten) {
  const std::string too_large = "it's over 64 MiB, more than a sync file holds";
  const fs::path big = home / "Sync" / "big.json";
  std::ofstream(big).close();
  // The limit itself is allowed; one byte over is refused before the file is read.
  fs::resize_file(big, largest_sync_file + 1);  // sparse: nothing is written
  EXPECT_EQ(sync_read(root, "big.json").error().text, "Couldn't read " + big.string() + ": " + too_large);
  fs::resize_file(big, largest_sync_file);
  EXPECT_TRUE(sync_read(root, "big.json"));

  std::string text(largest_sync_file + 1, ' ');
  // An oversized write is refused before any folder is made, as the next line checks.
  EXPECT_EQ(sync_write(root, "devices/a/snapshot.json", text).error().text,
            "Couldn't write " + root + "/devices/a/snapshot.json: " + too_large);
  EXPECT_FALSE(fs::exists(home / "Sync" / "devices"));
  // Brings the text to exactly the limit, which is written.
  text.pop_back();
  EXPECT_TRUE(sync_write(root, "devices/a/snapshot.json", text));
}

// Control characters are what a JSON string costs six bytes each: the answer carries every byte in
// Base64, so any file costs 4/3 of its size on the bridge and comes back the same.
TEST_F(SyncFolder, ControlCharactersComeBackWholeAtFourThirdsOfTheirSize) {
  std::string text;
  // 100 rounds of the 32 control bytes make 3200 bytes, before DEL, quotes, a backslash and
  // multibyte characters are added.
  for (int round = 0; round < 100; ++round)
    for (int c = 0; c < 0x20; ++c) text += static_cast<char>(c);
  text += "\x7f \"quoted\" \\ Anna’s 📷";
  ASSERT_TRUE(sync_write(root, "devices/a/seg-00000001.json", text));
  // Going through the command table means the JSON answer itself is what is measured.
  const lib::command* read_command = lib::find_command("sync_read");
  ASSERT_NE(read_command, nullptr);
  const auto answer = read_command->run({{"root", root}, {"path", "devices/a/seg-00000001.json"}}, "sync_read", {});
  ASSERT_TRUE(answer) << answer.error().text;
  const std::string data = answer->at("data").get<std::string>();
  // Base64 takes 4 characters per 3 bytes, rounded up: 10 bytes would give (10 + 2) / 3 * 4 = 16.
  EXPECT_LE(data.size(), (text.size() + 2) / 3 * 4);
  // The decoded data must equal the written bytes exactly, control bytes included.
  EXPECT_TRUE(fw::base64_decode(data) == text);
}

TEST_F(SyncFolder, WritingMakesTheFoldersAndLeavesOnlyTheFinishedFile) {
  ASSERT_TRUE(sync_write(root, "devices/a/seg-00000001.json", "{\"n\":1}"));
  // The second write replaces the whole file rather than appending.
  ASSERT_TRUE(sync_write(root, "devices/a/seg-00000001.json", "{\"n\":2}"));  // replaced whole
  EXPECT_EQ(read(home / "Sync" / "devices" / "a" / "seg-00000001.json"), "{\"n\":2}");
  std::vector<std::string> left;
  // Nothing else left in the folder shows no temporary file stays behind after either write.
  for (const auto& e : fs::directory_iterator(home / "Sync" / "devices" / "a")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"seg-00000001.json"});
}

// A chosen folder that isn't there (a cloud app not running, a drive not mounted) is never taken
// for an empty one: a pass that wrote into a fresh folder would later meet the real one holding
// its older files. Folders inside the chosen one are made, listed and read as before.
TEST_F(SyncFolder, AChosenFolderThatIsntThereIsAnErrorAndNothingIsMade) {
  const struct {
    const char* name;
    // The first root is chosen with spaces around it; the message names it trimmed and still
    // unexpanded.
    std::string root, shown;  // as chosen, and as the message names it
  } roots[] = {
      {"its cloud folder gone too", " ~/Dropbox/VISTREL Sync ", "~/Dropbox/VISTREL Sync"},
      {"only itself gone", (home / "Gone").string(), (home / "Gone").string()},
  };
  for (const auto& r : roots) {
    SCOPED_TRACE(r.name);
    const std::string want = "The sync folder " + r.shown + " isn't there. Is its drive or cloud app running?";
    // Every command, at the root and below it, gives the same message rather than an empty or
    // missing answer.
    EXPECT_EQ(error_of(sync_list(r.root, "")), want);
    EXPECT_EQ(error_of(sync_list(r.root, "devices")), want);
    EXPECT_EQ(error_of(sync_read(r.root, "devices/a/meta.json")), want);
    EXPECT_EQ(error_of(sync_read(r.root, "main.json")), want);
    EXPECT_EQ(error_of(sync_write(r.root, "devices/a/meta.json", "{}")), want);
    EXPECT_EQ(error_of(sync_write(r.root, "main.json", "{}")), want);
    EXPECT_EQ(error_of(sync_remove(r.root, "devices/a/seg-00000001.json")), want);
  }
  // Neither the missing folder nor any parent was created by the calls above.
  EXPECT_FALSE(fs::exists(home / "Dropbox"));
  EXPECT_FALSE(fs::exists(home / "Gone"));

  // Inside a folder that is there, what is missing is made on write.
  EXPECT_TRUE(sync_list(root, "devices")->empty());
  EXPECT_EQ(read_text(root, "devices/a/meta.json"), std::nullopt);
  ASSERT_TRUE(sync_write(root, "devices/a/meta.json", "{}"));
  EXPECT_EQ(read(home / "Sync" / "devices" / "a" / "meta.json"), "{}");
}

TEST_F(SyncFolder, AWriteClearsTemporariesACrashLeftAnHourAgoAndKeepsYoungerOnes) {
  const fs::path dir = home / "Sync" / "devices" / "a";
  fs::create_directories(dir);
  // Both temporaries follow the ".<name>.part-..." form that listings hide; the third hidden file
  // does not.
  const fs::path old_part = dir / ".seg-00000002.json.part-41-3-123456";
  const fs::path young_part = dir / ".meta.json.part-77-1-654321";
  const fs::path other_hidden = dir / ".dropbox.cache";
  for (const auto& p : {old_part, young_part, other_hidden}) write(p, "x");
  // Two hours is well past the hour after which a leftover temporary is cleared.
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(old_part, two_hours_ago);
  // Same age as the old temporary, but kept because its name is not a temporary's.
  fs::last_write_time(other_hidden, two_hours_ago);
  // A write into the same folder is what triggers the clean-up.
  ASSERT_TRUE(sync_write(root, "devices/a/meta.json", "{}"));
  EXPECT_FALSE(fs::exists(old_part));
  EXPECT_TRUE(fs::exists(young_part));
  EXPECT_TRUE(fs::exists(other_hidden));
}

TEST_F(SyncFolder, WriteFailuresNameTheStepAndThePath) {
  // A file where the devices folder should be makes the folder-making step fail.
  write(home / "Sync" / "devices", "a file where a folder belongs");
  EXPECT_EQ(sync_write(root, "devices/a/meta.json", "{}").error().text,
            "Couldn't make " + root + "/devices/a: Not a directory");
  // A folder in the target file's place makes the save step fail.
  fs::create_directories(home / "Sync" / "main.json");
  EXPECT_EQ(sync_write(root, "main.json", "{}").error().text, "Couldn't save " + root + "/main.json: Is a directory");
  EXPECT_EQ(sync_write(root, "/main.json", "{}").error().text, "That path isn't inside the sync folder.");
  EXPECT_EQ(sync_write("Sync", "main.json", "{}").error().text, "The sync folder path isn't complete.");
  // A root user could write into the read-only folder, so the denial could not be produced.
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directories(home / "Sync" / "locked");
    ::chmod((home / "Sync" / "locked").c_str(), 0555);
    EXPECT_EQ(sync_write(root, "locked/meta.json", "{}").error().text,
              "Couldn't write " + root + "/locked/meta.json: Permission denied");
    ::chmod((home / "Sync" / "locked").c_str(), 0755);
  }
}

TEST_F(SyncFolder, RemovingAMissingFileSucceeds) {
  write(home / "Sync" / "devices" / "a" / "seg-00000001.json", "{}");
  EXPECT_TRUE(sync_remove(root, "devices/a/seg-00000001.json"));
  EXPECT_FALSE(fs::exists(home / "Sync" / "devices" / "a" / "seg-00000001.json"));
  // Removing again, or under a folder that doesn't exist, still succeeds.
  EXPECT_TRUE(sync_remove(root, "devices/a/seg-00000001.json"));
  EXPECT_TRUE(sync_remove(root, "devices/none/seg-00000001.json"));
  // A folder is refused rather than removed.
  EXPECT_EQ(sync_remove(root, "devices").error().text, "Couldn't remove " + root + "/devices: Is a directory");
  EXPECT_EQ(sync_remove(root, "devices/../..").error().text, "That path isn't inside the sync folder.");
}

TEST_F(SyncFolder, TheCommandsAnswerThroughTheTable) {
  // Looks a command up by name and runs it with JSON arguments, as the page does.
  const auto run = [](const char* name, const nlohmann::json& args) {
    const lib::command* c = lib::find_command(name);
    EXPECT_NE(c, nullptr) << name;
    return c->run(args, name, {});
  };
  ASSERT_TRUE(run("sync_write", {{"root", "~/Sync"}, {"path", "devices/a/meta.json"}, {"text", "{\"id\":\"a\"}"}}));
  // The listing comes back as a JSON array of names.
  EXPECT_EQ(*run("sync_list", {{"root", "~/Sync"}, {"dir", "devices"}}), lib::answer_json::array({"a"}));
  const auto chunk = run("sync_read", {{"root", "~/Sync"}, {"path", "devices/a/meta.json"}});
  EXPECT_EQ(chunk->at("data"), fw::base64_encode("{\"id\":\"a\"}"));
  // 10 is the byte length of {"id":"a"}.
  EXPECT_EQ(chunk->at("size"), 10);
  // Offset 6 skips the six bytes of {"id": and leaves "a"}.
  EXPECT_EQ(run("sync_read", {{"root", "~/Sync"}, {"path", "devices/a/meta.json"}, {"offset", 6}})->at("data"), fw::base64_encode("\"a\"}"));
  // A missing file answers JSON null.
  EXPECT_EQ(*run("sync_read", {{"root", "~/Sync"}, {"path", "main.json"}}), nullptr);
  // A successful removal also answers JSON null.
  EXPECT_EQ(*run("sync_remove", {{"root", "~/Sync"}, {"path", "devices/a/meta.json"}}), nullptr);
  // The private home holds only Sync, so no cloud folder is found and the Documents answer comes
  // back.
  EXPECT_EQ(*run("sync_default_folder", nlohmann::json::object()), "~/Documents/VISTREL Sync");
  EXPECT_TRUE(run("sync_computer_name", nlohmann::json::object())->is_string());
}

// ---- this computer's name ----

TEST_F(SyncFolder, TheNameComesFromTheFirstSourceThatHasOne) {
  // The machine-info file is read from the test's own folder, not from the system.
  const fs::path info = base / "machine-info";
  const auto none = [] { return std::string(); };
  // Each call of named builds a source that always answers the given string.
  const auto named = [](std::string n) { return [n] { return n; }; };
  const struct {
    const char* name;
    std::function<std::string()> pretty;
    // A null entry means the file is absent in that case.
    const char* machine_info;  // null: no file
    std::function<std::string()> host;
    const char* computername;
    const char* hostname;
    std::string want;
  } cases[] = {
      {"hostnamed's pretty name, trimmed", named(" Anna’s laptop\n"), "PRETTY_HOSTNAME=Other", named("box"), nullptr,
       nullptr, "Anna’s laptop"},
      {"machine-info, double quotes", none, "# set by hostnamectl\nPRETTY_HOSTNAME=\"Anna's \\\"big\\\" laptop\"\n",
       named("box"), nullptr, nullptr, "Anna's \"big\" laptop"},
      {"machine-info, single quotes", none, "ICON_NAME=computer-laptop\nPRETTY_HOSTNAME='Studio PC'\n", named("box"),
       nullptr, nullptr, "Studio PC"},
      {"machine-info, unquoted with an escape", none, "PRETTY_HOSTNAME=Studio\\ PC", named("box"), nullptr, nullptr,
       "Studio PC"},
      {"machine-info without the key", none, "CHASSIS=laptop\n", named("box"), nullptr, nullptr, "box"},
      {"machine-info with an empty name", none, "PRETTY_HOSTNAME=\"\"\n", named("box"), nullptr, nullptr, "box"},
      {"no machine-info", none, nullptr, named("box\n"), nullptr, nullptr, "box"},
      {"COMPUTERNAME", none, nullptr, none, "DESK-1", "host-1", "DESK-1"},
      {"HOSTNAME", none, nullptr, none, nullptr, "host-1", "host-1"},
      {"empty variables are unset", none, nullptr, none, "", "", "This computer"},
      {"nothing at all", none, nullptr, none, nullptr, nullptr, "This computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first so the previous case's file cannot reach this one.
    fs::remove(info);
    if (c.machine_info) write(info, c.machine_info);
    // Both variables are set or unset for one pass of the loop and restored at its end.
    env_var computername("COMPUTERNAME", c.computername);
    env_var hostname("HOSTNAME", c.hostname);
    // Designated initialisers fill the sources the function is given, so no real host lookup is
    // made.
    EXPECT_EQ(computer_name({.pretty_hostname = c.pretty, .machine_info = info.string(), .host_name = c.host}), c.want);
  }
}

// ---- the suggested folder ----

TEST_F(SyncFolder, TheSuggestedFolderIsTheFirstCloudFolderInTheHomeFolder) {
  const struct {
    const char* name;
    std::vector<const char*> folders;
    std::string want;
  } cases[] = {
      {"none", {}, "~/Documents/VISTREL Sync"},
      {"OneDrive", {"OneDrive"}, "~/OneDrive/VISTREL Sync"},
      {"Dropbox before OneDrive", {"OneDrive", "Dropbox"}, "~/Dropbox/VISTREL Sync"},
      {"iCloud Drive's Mac folder before OneDrive",
       {"OneDrive", "Library/Mobile Documents/com~apple~CloudDocs"},
       "~/Library/Mobile Documents/com~apple~CloudDocs/VISTREL Sync"},
      {"iCloudDrive last", {"iCloudDrive"}, "~/iCloudDrive/VISTREL Sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The home is rebuilt for each case so one case's folders cannot reach the next.
    fs::remove_all(home);
    fs::create_directories(home);
    for (const char* f : c.folders) fs::create_directories(home / f);
    EXPECT_EQ(*sync_default_folder(), c.want);
  }
  // A file of that name is no folder.
  fs::remove_all(home);
  write(home / "Dropbox", "");
  // A file named like a cloud folder is skipped, leaving the Documents answer.
  EXPECT_EQ(*sync_default_folder(), "~/Documents/VISTREL Sync");
  // The home folder from USERPROFILE when HOME is unset; with neither, the Documents answer.
  env_var no_home("HOME", nullptr);
  fs::create_directories(base / "profile" / "Dropbox");
  {
    env_var profile("USERPROFILE", (base / "profile").c_str());
    EXPECT_EQ(*sync_default_folder(), "~/Dropbox/VISTREL Sync");
  }
  // With neither variable set, no cloud folder is looked for and the Documents answer comes back.
  EXPECT_EQ(*sync_default_folder(), "~/Documents/VISTREL Sync");
}

}  // namespace
}  // namespace vistrel::sync
