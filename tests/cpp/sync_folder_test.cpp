// The shared sync folder's commands: which paths count as inside the folder, what a listing
// hides, reads, writes and removals and their failures, this computer's name from each of its
// sources in turn, and the suggested folder.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/dispatch.hpp"
#include "sync/sync.hpp"
#include "test_files.hpp"

namespace vistrel::sync {
namespace {

namespace fs = std::filesystem;

using test_files::read;
using test_files::write;

// Sets an environment variable for one scope; unset when `value` is null.
class env_var {
 public:
  env_var(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~env_var() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A private home with a sync folder in it.
class SyncFolder : public testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("vistrel-sync-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(home / "Sync");
  }
  void TearDown() override { fs::remove_all(base); }

  fs::path base;
  fs::path home = fs::temp_directory_path() / ("vistrel-sync-" + std::to_string(::getpid())) / "home";
  env_var home_var{"HOME", home.c_str()};
  env_var profile_var{"USERPROFILE", nullptr};
  std::string root = (home / "Sync").string();
};

TEST_F(SyncFolder, OnlyPlainNamesUnderAnAbsoluteRootAreInside) {
  const std::string outside = "That path isn't inside the sync folder.";
  const std::string incomplete = "The sync folder path isn't complete.";
  const struct {
    const char* name;
    std::string root;
    std::string path;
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
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().text);
    EXPECT_EQ(r ? *r : r.error().text, c.want);
  }
}

TEST_F(SyncFolder, HomeComesFromUserProfileWhenHomeIsUnsetAndStaysUnexpandedWithNeither) {
  env_var no_home("HOME", nullptr);
  {
    env_var profile("USERPROFILE", "/users/anna");
    EXPECT_EQ(*inside("~/Sync", "a"), "/users/anna/Sync/a");
  }
  EXPECT_EQ(inside("~/Sync", "a").error().text, "The sync folder path isn't complete.");
}

TEST_F(SyncFolder, ListingHidesDotAndTemporaryNamesAndAMissingFolderIsEmpty) {
  for (const char* name : {"seg-00000001.json", "meta.json", ".meta.json.part-1-2-3", ".DS_Store", "meta.tmp"})
    write(home / "Sync" / "devices" / "a" / name, "{}");
  fs::create_directories(home / "Sync" / "devices" / "b");
  auto names = sync_list(root, "devices/a");
  ASSERT_TRUE(names) << names.error().text;
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"meta.json", "seg-00000001.json"}));
  // Sub-folders are listed too.
  names = sync_list(root, "devices");
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(sync_list(root, "nowhere")->empty());
  EXPECT_TRUE(sync_list(root, "devices/a/meta.json")->empty());  // a file isn't a folder
  EXPECT_TRUE(sync_list("~/No such folder", "devices")->empty());
  EXPECT_EQ(sync_list(root, "../..").error().text, "That path isn't inside the sync folder.");
}

TEST_F(SyncFolder, ReadsTextOrNullAndRefusesWhatIsNotUtf8Text) {
  write(home / "Sync" / "main.json", "{\"name\":\"Anna’s Mac\"}");
  EXPECT_EQ(sync_read(root, "main.json")->value(), "{\"name\":\"Anna’s Mac\"}");
  EXPECT_EQ(*sync_read(root, "missing.json"), std::nullopt);
  EXPECT_EQ(*sync_read(root, "devices/none/meta.json"), std::nullopt);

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
  EXPECT_EQ(sync_read(root, "folder").error().text, "Couldn't read " + root + "/folder: Is a directory");
  EXPECT_EQ(sync_read(root, "").error().text, "That path isn't inside the sync folder.");
}

TEST_F(SyncFolder, AFileOverTheLimitIsRefusedUnread) {
  const fs::path big = home / "Sync" / "big.json";
  std::ofstream(big).close();
  fs::resize_file(big, largest_sync_file + 1);  // sparse: nothing is written
  EXPECT_EQ(sync_read(root, "big.json").error().text, "Couldn't read " + big.string() + ": File too large (over 256 MiB)");
}

TEST_F(SyncFolder, WritingMakesTheFoldersAndLeavesOnlyTheFinishedFile) {
  ASSERT_TRUE(sync_write(root, "devices/a/seg-00000001.json", "{\"n\":1}"));
  ASSERT_TRUE(sync_write(root, "devices/a/seg-00000001.json", "{\"n\":2}"));  // replaced whole
  EXPECT_EQ(read(home / "Sync" / "devices" / "a" / "seg-00000001.json"), "{\"n\":2}");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home / "Sync" / "devices" / "a")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"seg-00000001.json"});
  // A root under "~/" that doesn't exist yet is made too.
  ASSERT_TRUE(sync_write("~/New Sync", "main.json", "{}"));
  EXPECT_EQ(read(home / "New Sync" / "main.json"), "{}");
}

TEST_F(SyncFolder, WriteFailuresNameTheStepAndThePath) {
  write(home / "Sync" / "devices", "a file where a folder belongs");
  EXPECT_EQ(sync_write(root, "devices/a/meta.json", "{}").error().text,
            "Couldn't make " + root + "/devices/a: Not a directory");
  fs::create_directories(home / "Sync" / "main.json");
  EXPECT_EQ(sync_write(root, "main.json", "{}").error().text, "Couldn't save " + root + "/main.json: Is a directory");
  EXPECT_EQ(sync_write(root, "/main.json", "{}").error().text, "That path isn't inside the sync folder.");
  EXPECT_EQ(sync_write("Sync", "main.json", "{}").error().text, "The sync folder path isn't complete.");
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
  EXPECT_TRUE(sync_remove(root, "devices/a/seg-00000001.json"));
  EXPECT_TRUE(sync_remove(root, "devices/none/seg-00000001.json"));
  EXPECT_EQ(sync_remove(root, "devices").error().text, "Couldn't remove " + root + "/devices: Is a directory");
  EXPECT_EQ(sync_remove(root, "devices/../..").error().text, "That path isn't inside the sync folder.");
}

TEST_F(SyncFolder, TheCommandsAnswerThroughTheTable) {
  const auto run = [](const char* name, const nlohmann::json& args) {
    const lib::command* c = lib::find_command(name);
    EXPECT_NE(c, nullptr) << name;
    return c->run(args, name, {});
  };
  ASSERT_TRUE(run("sync_write", {{"root", "~/Sync"}, {"path", "devices/a/meta.json"}, {"text", "{\"id\":\"a\"}"}}));
  EXPECT_EQ(*run("sync_list", {{"root", "~/Sync"}, {"dir", "devices"}}), lib::answer_json::array({"a"}));
  EXPECT_EQ(*run("sync_read", {{"root", "~/Sync"}, {"path", "devices/a/meta.json"}}), "{\"id\":\"a\"}");
  EXPECT_EQ(*run("sync_read", {{"root", "~/Sync"}, {"path", "main.json"}}), nullptr);
  EXPECT_EQ(*run("sync_remove", {{"root", "~/Sync"}, {"path", "devices/a/meta.json"}}), nullptr);
  EXPECT_EQ(*run("sync_default_folder", nlohmann::json::object()), "~/Documents/VISTREL Sync");
  EXPECT_TRUE(run("sync_computer_name", nlohmann::json::object())->is_string());
}

// ---- this computer's name ----

TEST_F(SyncFolder, TheNameComesFromTheFirstSourceThatHasOne) {
  const fs::path info = base / "machine-info";
  const auto none = [] { return std::string(); };
  const auto named = [](std::string n) { return [n] { return n; }; };
  const struct {
    const char* name;
    std::function<std::string()> pretty;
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
    fs::remove(info);
    if (c.machine_info) write(info, c.machine_info);
    env_var computername("COMPUTERNAME", c.computername);
    env_var hostname("HOSTNAME", c.hostname);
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
    fs::remove_all(home);
    fs::create_directories(home);
    for (const char* f : c.folders) fs::create_directories(home / f);
    EXPECT_EQ(*sync_default_folder(), c.want);
  }
  // A file of that name is no folder.
  fs::remove_all(home);
  write(home / "Dropbox", "");
  EXPECT_EQ(*sync_default_folder(), "~/Documents/VISTREL Sync");
  // The home folder from USERPROFILE when HOME is unset; with neither, the Documents answer.
  env_var no_home("HOME", nullptr);
  fs::create_directories(base / "profile" / "Dropbox");
  {
    env_var profile("USERPROFILE", (base / "profile").c_str());
    EXPECT_EQ(*sync_default_folder(), "~/Dropbox/VISTREL Sync");
  }
  EXPECT_EQ(*sync_default_folder(), "~/Documents/VISTREL Sync");
}

}  // namespace
}  // namespace vistrel::sync
