// The hosting commands: path rules and text decoding, then every command against the real test
// peers (openssh-server and vsftpd on loopback, started by the test command).

#include "sftp/sftp.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fw/base64.hpp"
#include "fw/stop.hpp"
#include "keyring_hold.hpp"
#include "own_config_dir.hpp"
#include "loopback_http.hpp"
#include "secrets/secrets.hpp"
#include "sftp/remote.hpp"

namespace vistrel::sftp {
namespace {

TEST(HostingPaths, JoinAndDots) {
  struct case_ {
    const char* base;
    const char* path;
    const char* joined;
  } cases[] = {
      {"site", "a/b.html", "site/a/b.html"},
      {"site///", "//a", "site/a"},
      {"/abs/site/", "a", "/abs/site/a"},
      {"", "/a/b", "a/b"},
      {"///", "a", "a"},
      {"site", "", "site/"},
  };
  for (const auto& c : cases) EXPECT_EQ(join(c.base, c.path), c.joined) << c.base << " + " << c.path;
  for (const char* dotted : {"..", "a/../b", "a..b", "x/.."}) EXPECT_TRUE(has_dots(dotted)) << dotted;
  for (const char* plain : {"a/b", ".hidden", "a/./b"}) EXPECT_FALSE(has_dots(plain)) << plain;
}

TEST(HostingPaths, FolderNamesOfTheBaseOrAbove) {
  for (const char* base : {".", "/", "./", "//", "/./.", "..", "../x", "a/../..", "a/.."})
    EXPECT_TRUE(names_base_or_above(base)) << base;
  // Blank names are skipped by the removal commands instead; "a..b" is a name of its own.
  for (const char* plain : {"", "  ", "a", "/a/", "./a", "a/.", "a..b", ".hidden", " . "})
    EXPECT_FALSE(names_base_or_above(plain)) << plain;
}

TEST(HostingPaths, HostIsCleaned) {
  struct case_ {
    const char* written;
    const char* host;
  } cases[] = {
      {"  example.com  ", "example.com"},
      {"sftp://sftp://example.com", "example.com"},
      {"ssh://example.com:22", "example.com"},
      {"ftps://ftp://example.com/public_html", "example.com"},
      {"example.com:65002/x", "example.com"},
      {"[2001:db8::1]:22", "2001:db8::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_host(c.written), c.host) << c.written;
}

TEST(HostingPaths, TextIsDecodedLeniently) {
  struct case_ {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain \xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"cut \xE2\x9C", "cut \xEF\xBF\xBD"},
      {"bad \xFF x", "bad \xEF\xBF\xBD x"},
      {"overlong \xC0\xAF", "overlong \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lenient_utf8(c.bytes), c.text);
}

TEST(HostingPaths, TemporariesAreHiddenAndKeepTheExtension) {
  const std::string long_stem(300, 'n');
  struct case_ {
    std::string target;
    std::string temp;
  } cases[] = {
      {"site/p/w.php", "site/p/.w.tmp-k3x9m2pq.php"},
      {"index.html", ".index.tmp-k3x9m2pq.html"},
      {"/abs/site/README", "/abs/site/.README.tmp-k3x9m2pq"},
      {"a/archive.tar.gz", "a/.archive.tar.tmp-k3x9m2pq.gz"},
      // A leading dot hides a name, it starts no extension.
      {"a/.htaccess", "a/..htaccess.tmp-k3x9m2pq"},
      {"a/notes.not-an-extension-but-part-of-the-name", "a/.notes.not-an-extension-but-part-of-the-name.tmp-k3x9m2pq"},
      // Cut to stay a legal file name, the extension kept.
      {"a/" + long_stem + ".php", "a/." + long_stem.substr(0, 200) + ".tmp-k3x9m2pq.php"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temporary_for(c.target, "k3x9m2pq"), c.temp) << c.target;
    const std::string name = c.target.substr(c.target.rfind('/') + 1);
    EXPECT_TRUE(is_temporary_for(c.temp.substr(c.temp.rfind('/') + 1), name)) << c.temp;
  }

  // Only this file's temporaries, of any tag, count as its leftovers.
  struct match {
    const char* name;
    bool is_temp;
  } matches[] = {
      {".w.tmp-abcdefgh.php", true},
      {".w.tmp-23456789.php", true},
      {"w.php", false},
      {".w.tmp-abcdefgh.html", false},   // w.html's
      {".ww.tmp-abcdefgh.php", false},   // ww.php's
      {"..w.tmp-abcdefgh.php", false},
      {".w.tmp-abcd.php", false},        // a name the user may have chosen
      {".w.tmp-notes-v2.php", false},
      {".w.tmp-ABCDEFGH.php", false},
      {".w.tmp-abcdefgh.php.bak", false},
      {".w.php.part-abcdefgh", false},
  };
  for (const auto& m : matches) EXPECT_EQ(is_temporary_for(m.name, "w.php"), m.is_temp) << m.name;
}

// Where a live file steps aside while a host that won't rename onto it takes the new one.
TEST(HostingPaths, BackupsAreHiddenAndNameTheirFile) {
  EXPECT_EQ(backup_for("site/p/w.php", "k3x9m2pq"), "site/p/.w.old-k3x9m2pq.php");
  struct case_ {
    std::string name;
    std::optional<backup_name> owner;
  } cases[] = {
      {".w.old-k3x9m2pq.php", backup_name{"w.php", "k3x9m2pq"}},
      {".index.old-abcdefgh.html", backup_name{"index.html", "abcdefgh"}},
      {"..htaccess.old-abcdefgh", backup_name{".htaccess", "abcdefgh"}},
      {".README.old-abcdefgh", backup_name{"README", "abcdefgh"}},
      {".a.old-b.old-abcdefgh.c", backup_name{"a.old-b.c", "abcdefgh"}},
      // Not ours: a temporary, names a user may have chosen, a bad tag, no leading dot.
      {".w.tmp-k3x9m2pq.php", std::nullopt},
      {".notes.old-v2", std::nullopt},
      {".w.old-ABCDEFGH.php", std::nullopt},
      {".w.old-abcdefg.php", std::nullopt},
      {"w.old-abcdefgh.php", std::nullopt},
      {".old-abcdefgh", std::nullopt},
      // A stem cut to keep the name legal no longer names its file.
      {"." + std::string(200, 'n') + ".old-abcdefgh.php", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto owner = backup_owner(c.name);
    ASSERT_EQ(owner.has_value(), c.owner.has_value()) << c.name;
    if (!owner) continue;
    EXPECT_EQ(owner->target, c.owner->target) << c.name;
    EXPECT_EQ(owner->tag, c.owner->tag) << c.name;
  }
}

// ---- removing folders, on a scripted remote ----

// Files and their folders in memory, by full path, and what the host refuses: "unlink {path}",
// "list {path}" or "rmdir {path}", with the reason it gives. A folder in `keeps` answers its rmdir
// and stays.
class tree_remote final : public remote {
 public:
  tree_remote(std::initializer_list<std::string> files, std::map<std::string, std::string> refusals,
              std::set<std::string> keeps)
      : refusals_(std::move(refusals)), keeps_(std::move(keeps)) {
    for (const auto& file : files) {
      paths[file] = false;
      for (auto slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1))
        paths[file.substr(0, slash)] = true;
    }
  }

  std::map<std::string, bool> paths;  // whether each is a folder

  fw::result<void> exists_dir(const std::string& path) override {
    return paths.contains(path) ? fw::result<void>() : fw::fail("No such file");
  }
  fw::result<void> write(const std::string&, const byte_source&, std::optional<unsigned>) override {
    return fw::fail("not scripted");
  }
  fw::result<void> unlink(const std::string& path) override {
    if (auto refused = refusal("unlink " + path)) return *refused;
    if (!paths.contains(path) || paths[path]) return fw::fail("No such file");
    paths.erase(path);
    return {};
  }
  fw::result<void> rename(const std::string&, const std::string&) override { return fw::fail("not scripted"); }
  bool replaces_in_one_step() override { return false; }
  fw::result<std::optional<std::vector<dir_entry>>> list(const std::string& path) override {
    if (auto refused = refusal("list " + path)) return *refused;
    const auto at = paths.find(path);
    if (at == paths.end()) return std::optional<std::vector<dir_entry>>();
    if (!at->second) return fw::fail("Not a folder");
    std::vector<dir_entry> entries{{".", true}, {"..", true}};
    for (const auto& [p, is_dir] : paths)
      if (p.starts_with(path + "/") && p.find('/', path.size() + 1) == std::string::npos)
        entries.push_back({p.substr(path.size() + 1), is_dir});
    return std::optional(std::move(entries));
  }
  bool mkdir(const std::string&) override { return false; }
  fw::result<void> rmdir(const std::string& path) override {
    if (auto refused = refusal("rmdir " + path)) return *refused;
    if (!paths.contains(path)) return fw::fail("No such file");
    const auto inside = paths.upper_bound(path + "/");
    if (inside != paths.end() && inside->first.starts_with(path + "/")) return fw::fail("Folder not empty");
    if (!keeps_.contains(path)) paths.erase(path);
    return {};
  }
  fw::result<file_slice> read(const std::string&, std::uint64_t, std::size_t) override { return file_slice{}; }
  void close() override {}

 private:
  std::optional<fw::failure> refusal(const std::string& request) const {
    const auto found = refusals_.find(request);
    if (found == refusals_.end()) return std::nullopt;
    return fw::fail(found->second);
  }

  std::map<std::string, std::string> refusals_;
  std::set<std::string> keeps_;
};

// A removal's answer: the count where no error is expected, else that error's text.
void expect_answer(const fw::result<std::size_t>& removed, const std::string& error, std::size_t count) {
  if (error.empty()) {
    ASSERT_TRUE(removed) << removed.error().text;
    EXPECT_EQ(*removed, count);
  } else {
    ASSERT_FALSE(removed) << *removed;
    EXPECT_EQ(removed.error().text, error);
  }
}

// A folder the host won't empty or remove fails the removal with the host's reason and the path it
// refused; the other named folders still go. A folder that isn't there is nothing to remove.
TEST(HostingRemoval, WhatTheHostRefusesFailsTheRemoval) {
  struct case_ {
    const char* what;
    std::map<std::string, std::string> refusals;
    std::set<std::string> keeps;
    std::vector<std::string> folders;
    std::string error;  // none: the removal succeeds
    std::size_t removed;
    std::vector<std::string> left;  // of the named folders
  } cases[] = {
      {"nothing refused; blank, dotted and missing names count nowhere", {}, {},
       {"a", "b", "", " ", "a..b", "gone"}, "", 2, {}},
      {"a file refused", {{"unlink site/a/sub/y.jpg", "Permission denied"}}, {},
       {"a", "b"}, "Couldn't remove site/a/sub/y.jpg: Permission denied", 0, {"site/a"}},
      {"a listing refused", {{"list site/a/sub", "Permission denied"}}, {},
       {"a", "b"}, "Couldn't remove site/a/sub: Permission denied", 0, {"site/a"}},
      {"the folder refused", {{"rmdir site/a", "The server couldn't do it"}}, {},
       {"b", "a"}, "Couldn't remove site/a: The server couldn't do it", 0, {"site/a"}},
      {"the folder still there when read back", {}, {"site/a"},
       {"a", "b"}, "Couldn't remove site/a: the host still shows it.", 0, {"site/a"}},
      {"two refused: the first is the answer",
       {{"unlink site/b/z.jpg", "Quota exceeded"}, {"unlink site/a/x.jpg", "Permission denied"}}, {},
       {"b", "a"}, "Couldn't remove site/b/z.jpg: Quota exceeded", 0, {"site/a", "site/b"}},
      // Folders down to six levels below a named folder go; one further down stays, and so does the
      // named folder.
      {"a folder more than six levels down", {}, {},
       {"deep", "deeper"}, "Couldn't remove site/deeper: it has folders more than six levels deep.", 0,
       {"site/deeper"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree_remote r({"site/a/x.jpg", "site/a/sub/y.jpg", "site/b/z.jpg", "site/deep/1/2/3/4/5/6/f.txt",
                   "site/deeper/1/2/3/4/5/6/7/f.txt"},
                  c.refusals, c.keeps);
    expect_answer(delete_folders(r, "site", c.folders), c.error, c.removed);
    std::vector<std::string> left;
    for (const auto& name : c.folders)
      if (!name.empty() && name != " " && r.paths.contains("site/" + name)) left.push_back("site/" + name);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(r.paths.contains("site/deeper/1/2/3/4/5/6/7/f.txt"));
  }
}

// A file the host won't remove fails the removal with the host's reason and the file's path, the
// other files still go; a file that isn't there, or whose folder isn't, is nothing to remove. Where
// the host's refusal reads alike for both (FTP's 550), the folder's listing tells which it was.
TEST(HostingRemoval, AFileTheHostRefusesFailsTheRemoval) {
  struct case_ {
    const char* what;
    std::map<std::string, std::string> refusals;
    std::string error;  // none: the removal succeeds
    std::size_t removed;
    std::vector<std::string> left;  // of the named files
  } cases[] = {
      {"nothing refused", {}, "", 2, {}},
      {"a file refused", {{"unlink site/g/f-1.jpg", "Permission denied"}},
       "Couldn't remove site/g/f-1.jpg: Permission denied", 1, {"site/g/f-1.jpg"}},
      {"a refusal worded as for a missing file", {{"unlink site/g/photos.zip", "550 No such file."}},
       "Couldn't remove site/g/photos.zip: 550 No such file.", 1, {"site/g/photos.zip"}},
      {"two refused: the first is the answer",
       {{"unlink site/g/photos.zip", "Quota exceeded"}, {"unlink site/g/f-1.jpg", "Permission denied"}},
       "Couldn't remove site/g/f-1.jpg: Permission denied", 0, {"site/g/f-1.jpg", "site/g/photos.zip"}},
      // Nothing tells a missing file from a refused one, so the refusal stands.
      {"the folder's listing refused too", {{"unlink site/g/f-1.jpg", "550 Failed."}, {"list site/g", "Permission denied"}},
       "Couldn't remove site/g/f-1.jpg: 550 Failed.", 1, {"site/g/f-1.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tree_remote r({"site/g/f-1.jpg", "site/g/photos.zip", "site/g/l-1.jpg"}, c.refusals, {});
    const SftpConfig config{"host", 22, "u", "site", std::nullopt, std::nullopt};
    expect_answer(remove_files(r, config, {"g/f-1.jpg", "g/photos.zip", "g/f-9.jpg", "gone/f-1.jpg", " ", "g/../l-1.jpg"}),
                  c.error, c.removed);
    std::vector<std::string> left;
    for (const char* file : {"site/g/f-1.jpg", "site/g/photos.zip"})
      if (r.paths.contains(file)) left.push_back(file);
    EXPECT_EQ(left, c.left);
    EXPECT_TRUE(r.paths.contains("site/g/l-1.jpg"));
  }
}

// ---- against the peers ----

struct peer {
  const char* name;
  const char* env;  // host:port, set by the test command when the peer runs
  const char* protocol;
};

void PrintTo(const peer& p, std::ostream* os) { *os << p.name; }

const peer peers[] = {
    {"sftp", "VISTREL_SSHD", "sftp"},
    {"ftp", "VISTREL_FTP", "ftp"},
    {"ftps", "VISTREL_FTPS", "ftps"},
};

std::string scratch() {
  static std::mt19937_64 rng{std::random_device{}()};
  return "vistrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000);
}

class Hosting : public testing::TestWithParam<peer> {
 protected:
  vistrel::test::keyring_hold keyring_{{"sftp_password"}};
  void SetUp() override {
    const char* at = std::getenv(GetParam().env);
    if (!at) GTEST_SKIP() << GetParam().env << " is not set: the test command starts the peers";
    const std::string where = at;
    config.host = where.substr(0, where.rfind(':'));
    config.port = static_cast<std::uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)));
    config.username = "vtest";
    config.basePath = scratch() + "/site";
    config.protocol = GetParam().protocol;
    ASSERT_TRUE(secrets::secret_set("sftp_password", "vtest-pw"));
  }
  // The peers log in as vtest, whose home holds the scratch folders; the tests run as root.
  void TearDown() override {
    if (config.port) std::filesystem::remove_all("/home/vtest/" + config.basePath.substr(0, config.basePath.find('/')));
  }

  SftpConfig config;
};

std::vector<PublishFile> pages(std::initializer_list<std::pair<std::string, std::string>> files) {
  std::vector<PublishFile> out;
  for (const auto& [path, text] : files) out.push_back({path, fw::base64_encode(text)});
  return out;
}

TEST_P(Hosting, PublishesReadsListsAndRemoves) {
  auto test = sftp_test(config);
  ASSERT_TRUE(test) << test.error().text;
  EXPECT_EQ(*test, "Logged in and the Snapshot folder is reachable.");

  auto published = sftp_publish(config, pages({{"a/index.html", "<p>A</p>"}, {"b/c/log.txt", "0123456789"}, {"top.txt", "t"}}));
  ASSERT_TRUE(published) << published.error().text;
  EXPECT_EQ(*published, 3u);

  auto dirs = sftp_list_dirs(config, "");
  ASSERT_TRUE(dirs) << dirs.error().text;
  std::sort(dirs->begin(), dirs->end());
  EXPECT_EQ(*dirs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(sftp_list_dirs(config, "missing")->size(), 0u);
  EXPECT_EQ(sftp_list_dirs(config, "../etc")->size(), 0u);

  struct read_case {
    std::string path;
    std::uint64_t offset;
    std::uint64_t size;
    std::string text;
  } reads[] = {
      {"b/c/log.txt", 0, 10, "0123456789"},
      {"b/c/log.txt", 4, 10, "456789"},
      {"b/c/log.txt", 10, 10, ""},
      {"b/c/log.txt", 25, 10, ""},
      {"nothing-here.txt", 0, 0, ""},
  };
  for (const auto& c : reads) {
    auto r = sftp_read(config, c.path, c.offset);
    ASSERT_TRUE(r) << c.path << ": " << r.error().text;
    EXPECT_EQ(r->size, c.size) << c.path << " @" << c.offset;
    EXPECT_EQ(r->text, c.text) << c.path << " @" << c.offset;
  }
  auto many = sftp_read_many(config, {{"a/index.html", 0}, {"top.txt", 0}, {"gone.txt", 3}});
  ASSERT_TRUE(many) << many.error().text;
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ((*many)[0].text, "<p>A</p>");
  EXPECT_EQ((*many)[1].text, "t");
  EXPECT_EQ((*many)[2].size, 0u);
  EXPECT_EQ(sftp_read_many(config, {{"top.txt", 0}, {"../x", 0}}).error().text, "Bad path");
  EXPECT_EQ(sftp_publish(config, pages({{"../escape.html", "x"}})).error().text, "Bad path");

  auto removed = sftp_remove_files(config, {"top.txt", "", "   ", "a/../top.txt", "missing.txt"});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(sftp_read(config, "top.txt", 0)->size, 0u);

  auto deleted = sftp_delete(config, {"a", "b", "", " ", "a..b"});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 2u);
  EXPECT_EQ(sftp_list_dirs(config, "")->size(), 0u);
}

// The peers keep a file the test user can't remove, root's in a folder of root's (sshd.sh,
// vsftpd.sh): its removal fails in the host's words, while a file that isn't there is nothing.
TEST_P(Hosting, AFileTheHostKeepsFailsItsRemoval) {
  const std::filesystem::path kept_file = "/home/vtest/refused/kept.html";
  ASSERT_TRUE(std::filesystem::exists(kept_file)) << "the peer's script makes it";
  SftpConfig kept = config;
  kept.basePath = "refused";
  const auto removed = sftp_remove_files(kept, {"absent.html", "kept.html"});
  ASSERT_FALSE(removed) << *removed;
  const std::string reason = std::string(GetParam().protocol) == "sftp" ? "Permission denied" : "550 Delete operation failed.";
  EXPECT_EQ(removed.error().text, "Couldn't remove refused/kept.html: " + reason);
  EXPECT_TRUE(std::filesystem::exists(kept_file));

  const auto absent = sftp_remove_files(kept, {"absent.html"});
  ASSERT_TRUE(absent) << absent.error().text;
  EXPECT_EQ(*absent, 0u);
}

TEST_P(Hosting, DeleteRefusesTheBaseFolderItself) {
  ASSERT_TRUE(sftp_publish(config, pages({{"keep/index.html", "x"}, {"top.txt", "y"}})));
  for (const char* name : {".", "/", "./", "keep/.."}) {
    auto deleted = sftp_delete(config, {"keep", name});
    ASSERT_FALSE(deleted) << name;
    EXPECT_EQ(deleted.error().text, "Bad name") << name;
  }
  // Nothing was removed, not even the good name before the bad one.
  EXPECT_EQ(sftp_read(config, "keep/index.html", 0)->size, 1u);
  EXPECT_EQ(sftp_read(config, "top.txt", 0)->size, 1u);
}

TEST_P(Hosting, DeletesSixLevelsDownAndNoFurther) {
  ASSERT_TRUE(sftp_publish(config, pages({{"deep/1/2/3/4/5/6/f.txt", "x"}, {"deeper/1/2/3/4/5/6/7/f.txt", "x"}})));
  // The folder that can't go whole fails the removal; the other still goes.
  auto deleted = sftp_delete(config, {"deep", "deeper"});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().text, "Couldn't remove " + config.basePath + "/deeper: it has folders more than six levels deep.");
  EXPECT_EQ(sftp_read(config, "deeper/1/2/3/4/5/6/7/f.txt", 0)->size, 1u);
  EXPECT_EQ(sftp_list_dirs(config, "")->size(), 1u);
}

TEST_P(Hosting, UploadsFilesWithProgressInOrder) {
  const auto dir = std::filesystem::temp_directory_path() / scratch();
  std::filesystem::create_directories(dir);
  std::vector<UploadFile> files;
  for (int i = 0; i < 3; ++i) {
    const auto local = dir / ("p" + std::to_string(i) + ".jpg");
    std::ofstream(local, std::ios::binary) << std::string(300000 + i, static_cast<char>('a' + i));
    files.push_back({local.string(), i == 2 ? "g/full/p2.jpg" : "g/p" + std::to_string(i) + ".jpg"});
  }
  std::vector<std::string> heard;
  const fw::emitter events([&](std::string event, std::string payload) { heard.push_back(event + " " + payload); });
  auto up = sftp_upload(config, "job-1", files, events);
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(*up, 3u);
  EXPECT_EQ(heard, (std::vector<std::string>{
                       R"(upload-progress {"job":"job-1","done":1,"total":3})",
                       R"(upload-progress {"job":"job-1","done":2,"total":3})",
                       R"(upload-progress {"job":"job-1","done":3,"total":3})",
                   }));
  EXPECT_EQ(sftp_read(config, "g/full/p2.jpg", 0)->size, 300002u);

  heard.clear();
  files[1].remote = "g/../x.jpg";
  EXPECT_EQ(sftp_upload(config, "job-2", files, events).error().text, "Bad path");
  EXPECT_EQ(heard.size(), 1u);
  files[1] = {(dir / "missing.jpg").string(), "g/m.jpg"};
  EXPECT_EQ(sftp_upload(config, "job-3", files, {}).error().text,
            "Couldn't open " + (dir / "missing.jpg").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

// What the peers' folders hold, read on this machine: every name, hidden ones too.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_P(Hosting, ReplaceSwapsEachFileWhole) {
  const std::filesystem::path site = "/home/vtest/" + config.basePath;
  ASSERT_TRUE(sftp_publish(config, pages({{"g/p.jpg", std::string(300000, 'a')}, {"top.jpg", "x"}})));
  const auto dir = std::filesystem::temp_directory_path() / scratch();
  std::filesystem::create_directories(dir);
  struct case_ {
    const char* what;
    std::string remote;
    std::string text;
  } cases[] = {
      {"shorter than the file it replaces", "g/p.jpg", "bbb"},
      {"longer than the file it replaces", "top.jpg", std::string(200000, 'c')},
      {"where there was no file nor folder", "g/new/q.jpg", "qqq"},
  };
  std::vector<UploadFile> files;
  for (const auto& c : cases) {
    const auto local = dir / std::to_string(files.size());
    std::ofstream(local, std::ios::binary) << c.text;
    files.push_back({local.string(), c.remote, true});
  }
  auto up = sftp_upload(config, "job", files, {});
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(*up, 3u);
  for (const auto& c : cases) EXPECT_EQ(contents(site / c.remote), c.text) << c.what;
  // No temporary stays beside any of them.
  EXPECT_EQ(names_in(site), (std::vector<std::string>{"g", "top.jpg"}));
  EXPECT_EQ(names_in(site / "g"), (std::vector<std::string>{"new", "p.jpg"}));
  EXPECT_EQ(names_in(site / "g/new"), (std::vector<std::string>{"q.jpg"}));
  std::filesystem::remove_all(dir);
}

TEST_P(Hosting, AFailedReplacementKeepsTheOldFileAndRemovesItsTemporary) {
  const std::filesystem::path site = "/home/vtest/" + config.basePath;
  ASSERT_TRUE(sftp_publish(config, pages({{"g/p.jpg", "old"}})));
  // A folder opens as a file but can't be read: the write fails after the temporary is made.
  const auto dir = std::filesystem::temp_directory_path() / scratch();
  std::filesystem::create_directories(dir);
  auto up = sftp_upload(config, "job", {{dir.string(), "g/p.jpg", true}}, {});
  ASSERT_FALSE(up);
  const std::string target = config.basePath + "/g/p.jpg";
  const std::string why = "Couldn't read " + dir.string() + ": Is a directory";
  EXPECT_EQ(up.error().text, std::string(GetParam().protocol) == "sftp" ? "Upload of " + target + " stopped: " + why
                                                                         : "Couldn't write " + target + ": " + why);
  EXPECT_EQ(contents(site / "g/p.jpg"), "old");
  EXPECT_EQ(names_in(site / "g"), (std::vector<std::string>{"p.jpg"}));
  std::filesystem::remove_all(dir);
}

// Closing the window in the middle of a replacement. The source is a pipe this test feeds, so the
// upload is surely under way, its temporary made and partly written, when the stop comes.
TEST_P(Hosting, AStoppedReplacementKeepsTheOldFileAndLeavesNoTemporary) {
  std::signal(SIGPIPE, SIG_IGN);  // a feed into a pipe the upload already closed fails instead
  const std::filesystem::path site = "/home/vtest/" + config.basePath;
  ASSERT_TRUE(sftp_publish(config, pages({{"g/p.jpg", "old"}})));
  const auto dir = std::filesystem::temp_directory_path() / scratch();
  std::filesystem::create_directories(dir);
  const auto pipe = dir / "p.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  fw::stop_signal stop;
  std::atomic<bool> over = false;
  std::vector<std::string> midway;
  std::string live_midway;
  std::jthread feeder([&] {
    // Waits for the upload to open the pipe; an upload that failed first never does.
    int fd = -1;
    while (!over && (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A pipe holds 64 KiB, so once this is in, megabytes have gone to the server.
    const std::string bytes(4 << 20, 'n');
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (rest.empty()) {
      midway = names_in(site / "g");
      live_midway = contents(site / "g/p.jpg");
    }
    stop.request();
    ::close(fd);
  });
  auto up = [&] {
    const fw::stop_scope scope(stop);
    return sftp_upload(config, "job", {{pipe.string(), "g/p.jpg", true}}, {});
  }();
  over = true;
  feeder.join();

  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().text, fw::stopped_text);
  // Midway the page still showed the old file, the new one growing under a hidden name.
  ASSERT_EQ(midway.size(), 2u);
  EXPECT_TRUE(is_temporary_for(midway[0], "p.jpg")) << midway[0];
  EXPECT_EQ(midway[1], "p.jpg");
  EXPECT_EQ(live_midway, "old");
  EXPECT_EQ(contents(site / "g/p.jpg"), "old");
  EXPECT_EQ(names_in(site / "g"), (std::vector<std::string>{"p.jpg"}));
  std::filesystem::remove_all(dir);
}

TEST_P(Hosting, APublishRemovesItsFilesLeftoversAndNothingElse) {
  const std::filesystem::path site = "/home/vtest/" + config.basePath;
  ASSERT_TRUE(sftp_publish(config, pages({{"p/w.php", "old"}})));
  // What cut writes of this and another file left, beside hidden files of the user's own.
  for (const char* name : {".w.tmp-abcdefgh.php", ".w.tmp-k3x9m2pq.php", ".index.tmp-abcdefgh.html",
                           ".w.tmp-notes.php", ".htaccess"})
    std::ofstream(site / "p" / name) << "left";
  auto published = sftp_publish(config, pages({{"p/w.php", "new"}, {"p/w.php", "newer"}}));
  ASSERT_TRUE(published) << published.error().text;
  EXPECT_EQ(contents(site / "p/w.php"), "newer");
  EXPECT_EQ(names_in(site / "p"),
            (std::vector<std::string>{".htaccess", ".index.tmp-abcdefgh.html", ".w.tmp-notes.php", "w.php"}));
  // The folder goes with its hidden files, which a plain FTP listing leaves out.
  auto deleted = sftp_delete(config, {"p"});
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(*deleted, 1u);
  EXPECT_FALSE(std::filesystem::exists(site / "p"));
}

// A removed file's hidden names go with it, whether the file was still there or not: what a cut
// write left of it would keep its bytes online, or put them back under its name at the folder's
// next replacement.
TEST_P(Hosting, RemovingAFileTakesItsLeftoversAndNothingElse) {
  const std::filesystem::path site = "/home/vtest/" + config.basePath;
  ASSERT_TRUE(sftp_publish(config, pages({{"g/l-a.jpg", "a"}, {"g/l-b.jpg", "b"}})));
  for (const char* name : {".l-a.tmp-abcdefgh.jpg", ".l-a.old-k3x9m2pq.jpg", ".t-a.tmp-abcdefgh.jpg", ".l-b.tmp-abcdefgh.jpg",
                           ".l-b.old-k3x9m2pq.jpg", ".l-a.tmp-notes.jpg", ".htaccess"})
    std::ofstream(site / "g" / name) << "left";
  auto removed = sftp_remove_files(config, {"g/l-a.jpg", "g/t-a.jpg"});
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_EQ(*removed, 1u);  // t-a.jpg itself was not there
  EXPECT_EQ(names_in(site / "g"), (std::vector<std::string>{".htaccess", ".l-a.tmp-notes.jpg", ".l-b.old-k3x9m2pq.jpg",
                                                            ".l-b.tmp-abcdefgh.jpg", "l-b.jpg"}));
  // The next replacement in the folder brings nothing of l-a back.
  ASSERT_TRUE(sftp_publish(config, pages({{"g/index.html", "page"}})));
  EXPECT_FALSE(std::filesystem::exists(site / "g/l-a.jpg"));
}

unsigned mode_of(const std::filesystem::path& file) {
  return static_cast<unsigned>(std::filesystem::status(file).permissions()) & 07777;
}

// A replaced file keeps the live file's mode: the webhook's w.php, which holds its token, stays
// its owner's alone, and a mode the server's umask would cut comes through whole. A new file gets
// 0644.
TEST_P(Hosting, AReplacedFileKeepsTheLiveFilesMode) {
  const std::filesystem::path site = "/home/vtest/" + config.basePath;
  const std::pair<const char*, unsigned> modes[] = {{"w.php", 0600}, {"run.cgi", 0755}, {"shared.html", 0664}};
  for (const auto& [name, mode] : modes) {
    ASSERT_TRUE(sftp_publish(config, pages({{std::string("p/") + name, "old"}})));
    std::filesystem::permissions(site / "p" / name, std::filesystem::perms(mode));
  }
  auto published = sftp_publish(
      config, pages({{"p/w.php", "new"}, {"p/run.cgi", "new"}, {"p/shared.html", "new"}, {"p/fresh.html", "new"}}));
  ASSERT_TRUE(published) << published.error().text;
  for (const auto& [name, mode] : modes) {
    EXPECT_EQ(contents(site / "p" / name), "new") << name;
    EXPECT_EQ(mode_of(site / "p" / name), mode) << name;
  }
  EXPECT_EQ(mode_of(site / "p/fresh.html"), 0644u);
}

// A live file that is a symbolic link lists as 0777, the link's own mode. It gives way to a file
// with the mode of the file it points to, or 0644 where that file is missing; the file pointed to
// stays as it was.
TEST_P(Hosting, AReplacedLinkTakesItsTargetsMode) {
  const std::filesystem::path site = "/home/vtest/" + config.basePath;
  ASSERT_TRUE(sftp_publish(config, pages({{"p/page.html", "page"}})));
  std::filesystem::permissions(site / "p/page.html", std::filesystem::perms(0600));
  std::filesystem::create_symlink("page.html", site / "p/index.html");
  std::filesystem::create_symlink("gone.html", site / "p/lost.html");

  const auto published = sftp_publish(config, pages({{"p/index.html", "new"}, {"p/lost.html", "new"}}));
  ASSERT_TRUE(published) << published.error().text;
  const std::pair<const char*, unsigned> modes[] = {{"index.html", 0600}, {"lost.html", 0644}};
  for (const auto& [name, mode] : modes) {
    EXPECT_FALSE(std::filesystem::is_symlink(site / "p" / name)) << name;
    EXPECT_EQ(contents(site / "p" / name), "new") << name;
    EXPECT_EQ(mode_of(site / "p" / name), mode) << name;
  }
  EXPECT_EQ(contents(site / "p/page.html"), "page");
  EXPECT_EQ(mode_of(site / "p/page.html"), 0600u);
}

// What a replacement cut between its renames leaves on a host that won't rename onto a file (the
// app stopped dead, or the connection broke, once the live file had stepped aside): the next
// publish into that folder, of any file, puts the live file back first. A backup left beside its
// file (cut just before the last step) goes.
TEST_P(Hosting, TheNextPublishPutsBackAFileACutReplacementLeftAside) {
  const std::filesystem::path site = "/home/vtest/" + config.basePath;
  ASSERT_TRUE(sftp_publish(config, pages({{"p/index.html", "page"}, {"q/w.php", "live"}})));
  const auto leave = [](const std::filesystem::path& file, const std::string& text, unsigned mode) {
    std::ofstream(file, std::ios::binary) << text;
    std::filesystem::permissions(file, std::filesystem::perms(mode));
  };
  leave(site / "p/.w.old-abcdefgh.php", "old", 0600);
  leave(site / "p/.w.tmp-abcdefgh.php", "new, whole", 0600);
  leave(site / "q/.w.old-k3x9m2pq.php", "older", 0644);

  auto published = sftp_publish(config, pages({{"p/index.html", "page 2"}, {"q/other.html", "x"}}));
  ASSERT_TRUE(published) << published.error().text;
  EXPECT_EQ(contents(site / "p/w.php"), "old");
  EXPECT_EQ(mode_of(site / "p/w.php"), 0600u);
  EXPECT_EQ(names_in(site / "p"), (std::vector<std::string>{"index.html", "w.php"}));
  EXPECT_EQ(contents(site / "q/w.php"), "live");
  EXPECT_EQ(names_in(site / "q"), (std::vector<std::string>{"other.html", "w.php"}));
}

// Another command's temporary still being written is no leftover: a publish of the same page in
// the meantime leaves it be, and the upload, renamed last, wins. The upload reads a pipe this test
// feeds, so it is surely under way, its temporary made, while the publish runs.
TEST_P(Hosting, ATemporaryStillBeingWrittenIsNoLeftover) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::filesystem::path site = "/home/vtest/" + config.basePath;
  ASSERT_TRUE(sftp_publish(config, pages({{"g/p.jpg", "old"}})));
  const auto dir = std::filesystem::temp_directory_path() / scratch();
  std::filesystem::create_directories(dir);
  const auto pipe = dir / "p.jpg";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  const std::string half(2 << 20, 'n');
  std::promise<void> go_on;
  std::atomic<bool> over = false;
  std::jthread feeder([&, resume = go_on.get_future()] {
    int fd = -1;
    while (!over && (fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const auto feed = [fd](std::string_view rest) {
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    };
    feed(half);
    resume.wait();
    feed(half);
    ::close(fd);
  });
  auto upload = std::async(std::launch::async, [&] {
    auto up = sftp_upload(config, "job", {{pipe.string(), "g/p.jpg", true}}, {});
    over = true;
    return up;
  });
  const auto temporaries = [&] {
    const auto names = names_in(site / "g");
    return std::count_if(names.begin(), names.end(), [](const std::string& n) { return is_temporary_for(n, "p.jpg"); });
  };
  while (!over && temporaries() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto published = sftp_publish(config, pages({{"g/p.jpg", "published meanwhile"}}));
  EXPECT_TRUE(published) << published.error().text;
  EXPECT_EQ(contents(site / "g/p.jpg"), "published meanwhile");
  EXPECT_EQ(temporaries(), 1);
  go_on.set_value();
  const auto up = upload.get();
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(contents(site / "g/p.jpg"), half + half);
  EXPECT_EQ(names_in(site / "g"), (std::vector<std::string>{"p.jpg"}));
  std::filesystem::remove_all(dir);
}

// Forwards connections to a peer on loopback and cuts all of them once `cut_after` bytes have
// passed, both ways and over every connection together: each side then reads the end of the
// stream, and whatever it still sends is read and dropped, so nobody waits on a full buffer. With
// `ftp_data` it carries a plain FTP server's data connections as well, putting a port of its own
// in each PASV answer. Over FTPS it sees only the control connection.
class relay {
 public:
  relay(std::uint16_t to, std::uint64_t cut_after, bool ftp_data)
      : cut_after_(cut_after), ftp_data_(ftp_data), listener_(loopback::detail::listen_socket(8)) {
    listeners_.push_back(listener_);
    start([this, to] { accept_each(listener_, to, true); });
  }
  ~relay() {
    cut_all();
    {
      const std::lock_guard guard(mu_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    for (;;) {
      std::vector<std::thread> running;
      {
        const std::lock_guard guard(mu_);
        running.swap(threads_);
      }
      if (running.empty()) break;
      for (auto& t : running) t.join();
    }
    for (int fd : connections_) ::close(fd);
    for (int fd : listeners_) ::close(fd);
  }
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;

  std::uint16_t port() const { return loopback::detail::port_of(listener_); }
  bool cut() {
    const std::lock_guard guard(mu_);
    return cut_;
  }

 private:
  void start(std::function<void()> work) {
    const std::lock_guard guard(mu_);
    threads_.emplace_back(std::move(work));
  }
  // False once cut: the connection is then ended at once.
  bool add_connection(int fd) {
    const std::lock_guard guard(mu_);
    connections_.push_back(fd);
    if (cut_) ::shutdown(fd, SHUT_RDWR);
    return !cut_;
  }
  void cut_all() {
    const std::lock_guard guard(mu_);
    cut_ = true;
    for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
    for (int fd : connections_) ::shutdown(fd, SHUT_WR);
  }

  static int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Control connections keep coming; a data listener takes one.
  void accept_each(int listener, std::uint16_t to, bool control) {
    do {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || !add_connection(client)) return;
      const int server = connect_to(to);
      if (server < 0 || !add_connection(server)) return;
      start([=, this] { pump(client, server, false); });
      start([=, this] { pump(server, client, control && ftp_data_); });
    } while (control);
  }

  void pump(int from, int to, bool rewrite_pasv) {
    char buf[64 * 1024];
    std::string line;
    ssize_t n;
    while ((n = ::recv(from, buf, sizeof buf, 0)) > 0) {
      const std::uint64_t before = passed_.fetch_add(static_cast<std::uint64_t>(n));
      if (before >= cut_after_) continue;  // cut: dropped
      const bool last = before + static_cast<std::uint64_t>(n) >= cut_after_;
      const auto forwarded = last ? cut_after_ - before : static_cast<std::uint64_t>(n);
      const std::string_view bytes(buf, static_cast<std::size_t>(forwarded));
      if (!rewrite_pasv) {
        loopback::detail::send_all(to, bytes);
      } else {
        line += bytes;
        for (std::size_t end; (end = line.find("\r\n")) != std::string::npos; line.erase(0, end + 2))
          loopback::detail::send_all(to, passive(line.substr(0, end)) + "\r\n");
      }
      if (last) cut_all();
    }
    ::shutdown(to, SHUT_WR);
  }

  // "227 Entering Passive Mode (127,0,0,1,p1,p2)." with the port of a listener of its own.
  std::string passive(const std::string& reply) {
    const auto open = reply.find('('), close = reply.find(')');
    if (!reply.starts_with("227 ") || open == std::string::npos || close == std::string::npos) return reply;
    int part[6] = {};
    if (std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &part[0], &part[1], &part[2], &part[3], &part[4],
                    &part[5]) != 6)
      return reply;
    const int data = loopback::detail::listen_socket(1);
    {
      const std::lock_guard guard(mu_);
      listeners_.push_back(data);
    }
    const auto to = static_cast<std::uint16_t>(part[4] * 256 + part[5]);
    start([=, this] { accept_each(data, to, false); });
    const std::uint16_t mine = loopback::detail::port_of(data);
    return reply.substr(0, open) + "(127,0,0,1," + std::to_string(mine / 256) + "," + std::to_string(mine % 256) +
           reply.substr(close);
  }

  std::uint64_t cut_after_;
  bool ftp_data_;
  int listener_;
  std::atomic<std::uint64_t> passed_{0};
  std::mutex mu_;
  bool cut_ = false;
  std::vector<int> listeners_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
};

// Bytes that differ from offset to offset, so a mix or a cut of two contents shows.
std::string content_of(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

// The connection cut at ever later points, from the login to the end: the page is the old file or
// the new one, whole, after each, and never missing: both peers rename onto it in one step. Over
// SFTP and plain FTP some cuts come in the middle of the file; over FTPS only the control
// connection passes the relay, so the data goes up whole and the cut comes before or after it.
TEST_P(Hosting, APublishCutAnywhereLeavesTheOldFileWhole) {
  const std::string protocol = GetParam().protocol;
  const std::filesystem::path site = "/home/vtest/" + config.basePath;
  const std::string old = "<?php $token = 'old'; ?>";
  const std::string fresh = content_of(4 << 20, 7);
  ASSERT_TRUE(sftp_publish(config, pages({{"p/w.php", old}})));

  bool left_a_temporary = false, cut_mid_file = false;
  // Over FTPS the cuts come closer together: the few bytes of the control connection are all
  // there is between writing the temporary and renaming it.
  const auto next = [&](std::uint64_t at) { return protocol == "ftps" ? at + 128 : at * 2; };
  for (std::uint64_t cut_after = 512;; cut_after = next(cut_after)) {
    SCOPED_TRACE("cut after " + std::to_string(cut_after) + " bytes");
    ASSERT_LE(cut_after, 64u << 20) << "the relay never let the publish through";
    relay through(config.port, cut_after, protocol == "ftp");
    SftpConfig via = config;
    via.port = through.port();
    const auto published = sftp_publish(via, {{"p/w.php", fw::base64_encode(fresh)}});
    if (published && !through.cut()) break;
    ASSERT_TRUE(through.cut()) << published.error().text;

    ASSERT_TRUE(std::filesystem::exists(site / "p/w.php"));
    const std::string now = contents(site / "p/w.php");
    EXPECT_TRUE(now == old || now == fresh) << now.size() << " bytes";
    for (const auto& name : names_in(site / "p")) {
      if (!is_temporary_for(name, "w.php")) continue;
      left_a_temporary = true;
      std::error_code gone;
      const auto size = std::filesystem::file_size(site / "p" / name, gone);
      if (!gone && size > 0 && size < fresh.size()) {
        cut_mid_file = true;
        EXPECT_EQ(now, old);
      }
    }
  }
  EXPECT_TRUE(left_a_temporary);
  if (protocol != "ftps") {
    EXPECT_TRUE(cut_mid_file);
  }
  // The publish that went through removed what the cut ones left.
  EXPECT_EQ(contents(site / "p/w.php"), fresh);
  EXPECT_EQ(names_in(site / "p"), (std::vector<std::string>{"w.php"}));
}

// A visitor's requests while the page is replaced a hundred times in one publish, two long
// contents in turn: each read finds one of them whole, never no file (OpenSSH's posix-rename and
// vsftpd's RNTO replace it in one step).
TEST_P(Hosting, ReadersSeeOnlyWholeFilesWhileAPageIsReplaced) {
  const std::filesystem::path page = "/home/vtest/" + config.basePath + "/p/index.html";
  const std::string first = content_of(256 << 10, 1), second = content_of(192 << 10, 2);
  ASSERT_TRUE(sftp_publish(config, pages({{"p/index.html", first}})));
  std::vector<PublishFile> overwrites;
  for (int i = 0; i < 100; ++i) overwrites.push_back({"p/index.html", fw::base64_encode(i % 2 ? first : second)});

  std::atomic<bool> over = false;
  int whole = 0, missing = 0;
  std::vector<std::size_t> broken;  // sizes of what else was read
  std::jthread reader([&] {
    while (!over) {
      std::ifstream in(page, std::ios::binary);
      if (!in) {
        ++missing;
        continue;
      }
      const std::string read{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (read == first || read == second)
        ++whole;
      else
        broken.push_back(read.size());
    }
  });
  const auto published = sftp_publish(config, overwrites);
  over = true;
  reader.join();

  ASSERT_TRUE(published) << published.error().text;
  EXPECT_EQ(*published, 100u);
  EXPECT_TRUE(broken.empty()) << broken.size() << " reads found neither content, the first " << broken.front()
                              << " bytes long";
  EXPECT_GT(whole, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(contents(page), first);
  EXPECT_EQ(names_in(page.parent_path()), (std::vector<std::string>{"index.html"}));
}

TEST_P(Hosting, ReadsAtMostEightMebibytesAndMendsACutCharacter) {
  // "é" (2 bytes) straddles the 8 MiB limit.
  std::string log(8 * 1024 * 1024 - 1, 'x');
  log += "\xC3\xA9";
  log += std::string(12 * 1024 * 1024, 'y');
  ASSERT_TRUE(sftp_publish(config, {{"big.log", fw::base64_encode(log)}}));
  auto r = sftp_read(config, "big.log", 0);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->size, log.size());
  EXPECT_EQ(r->text.size(), 8u * 1024 * 1024 - 1 + 3);
  EXPECT_EQ(r->text.substr(r->text.size() - 4), "x\xEF\xBF\xBD");
  auto rest = sftp_read(config, "big.log", 8 * 1024 * 1024 + 1);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->text, std::string(12 * 1024 * 1024, 'y').substr(0, 8 * 1024 * 1024));
}

TEST_P(Hosting, RefusesAWrongPassword) {
  keyring_.alone("sftp_password");
  ASSERT_TRUE(secrets::secret_set("sftp_password", "not-the-password"));
  auto r = sftp_test(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("Login failed: ", 0), 0u) << r.error().text;
}

INSTANTIATE_TEST_SUITE_P(Peers, Hosting, testing::ValuesIn(peers), [](const auto& info) { return std::string(info.param.name); });

// Two hosts that won't rename onto a file (OpenSSH's sftp-server without posix-rename: a rename
// is a link, refused onto an existing name, then an unlink) and refuse links beyond that, each
// session counted afresh (tests/peers/sshd.sh). A replacement's links there: the new file onto
// the live one (refused, it exists), the live file aside, the new file onto the freed name, the
// live file back. One host refuses every link after a session's first, the other only its third.
// A third host keeps posix-rename but refuses a session's first rename: one that replaces in one
// step refused for another reason, so the live file never steps aside there. None leaves the page
// missing, and the next publish over a host that renames completes.
TEST(HostingRefusedRenames, TheLiveFileIsNeverMissing) {
  const char* sshd = std::getenv("VISTREL_SSHD");
  // The answer is the first refusal that ends the replacement: the name taken, or the link refused.
  const struct {
    const char* what;
    const char* at;
    const char* why;
  } hosts[] = {
      {"the live file can't step aside", std::getenv("VISTREL_SSHD_LINK2_REFUSED"), "The server couldn't do it"},
      {"the new file can't take the name", std::getenv("VISTREL_SSHD_LINK3_REFUSED"), "Permission denied"},
      {"a host that replaces in one step refuses", std::getenv("VISTREL_SSHD_RENAME1_REFUSED"), "The server couldn't do it"},
  };
  if (!sshd || std::ranges::any_of(hosts, [](const auto& h) { return !h.at; }))
    GTEST_SKIP() << "the refusing SFTP peers are not running";
  const vistrel::test::keyring_hold keyring{{"sftp_password"}};
  ASSERT_TRUE(secrets::secret_set("sftp_password", "vtest-pw"));
  const auto config_for = [](const std::string& at, const std::string& base) {
    return SftpConfig{at.substr(0, at.rfind(':')), static_cast<std::uint16_t>(std::stoi(at.substr(at.rfind(':') + 1))),
                      "vtest", base, std::string("sftp"), std::nullopt};
  };
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.what);
    const std::string scratch_folder = scratch();
    const SftpConfig renaming = config_for(sshd, scratch_folder + "/site");
    const SftpConfig refusing = config_for(host.at, renaming.basePath);
    const std::filesystem::path folder = "/home/vtest/" + renaming.basePath + "/p";
    ASSERT_TRUE(sftp_publish(renaming, pages({{"p/w.php", "old"}})));
    std::filesystem::permissions(folder / "w.php", std::filesystem::perms(0600));

    const auto refused = sftp_publish(refusing, pages({{"p/w.php", "new"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Couldn't write " + renaming.basePath + "/p/w.php: " + host.why);
    EXPECT_EQ(contents(folder / "w.php"), "old");
    EXPECT_EQ(mode_of(folder / "w.php"), 0600u);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"w.php"}));

    const auto next = sftp_publish(renaming, pages({{"p/w.php", "new"}}));
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_EQ(contents(folder / "w.php"), "new");
    EXPECT_EQ(mode_of(folder / "w.php"), 0600u);
    EXPECT_EQ(names_in(folder), (std::vector<std::string>{"w.php"}));
    std::filesystem::remove_all("/home/vtest/" + scratch_folder);
  }
}

TEST(HostingArgs, ReplaceIsOffUnlessAsked) {
  struct case_ {
    const char* json;
    bool replace;
  } cases[] = {
      {R"({"local":"a","remote":"b"})", false},
      {R"({"local":"a","remote":"b","replace":null})", false},
      {R"({"local":"a","remote":"b","replace":false})", false},
      {R"({"local":"a","remote":"b","replace":true})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nlohmann::json::parse(c.json).get<UploadFile>().replace, c.replace) << c.json;
  EXPECT_THROW((void)nlohmann::json::parse(R"({"local":"a","remote":"b","replace":"yes"})").get<UploadFile>(),
               nlohmann::json::type_error);
}

TEST(HostingConnect, TellsWhatIsMissingOrWrong) {
  const vistrel::test::keyring_hold keyring{{"sftp_password", true}};
  ASSERT_TRUE(secrets::secret_delete("sftp_password"));
  SftpConfig empty;
  for (auto text : {sftp_test(empty).error().text, sftp_read(empty, "a", 0).error().text,
                    sftp_list_dirs(empty, "a").error().text}) {
    EXPECT_EQ(text, "No hosting password saved yet. Add it in Settings → Hosting.");
  }
  // A folder with ".." is answered without connecting at all.
  EXPECT_EQ(sftp_list_dirs(empty, "../x")->size(), 0u);
  // So is a removal that names the base folder.
  EXPECT_EQ(sftp_delete(empty, {"/"}).error().text, "Bad name");

  ASSERT_TRUE(secrets::secret_set("sftp_password", "vtest-pw"));
  SftpConfig nowhere{"sftp://no-such-host.invalid:22/x", 22, "vtest", "site", std::nullopt, std::nullopt};
  const auto text = sftp_test(nowhere).error().text;
  EXPECT_EQ(text.rfind("Couldn't find no-such-host.invalid: ", 0), 0u) << text;

  const char* ftp = std::getenv("VISTREL_FTP");
  const char* sshd = std::getenv("VISTREL_SSHD");
  if (!ftp || !sshd) GTEST_SKIP() << "the peers are not running";
  const auto port = [](const char* at) {
    const std::string s = at;
    return static_cast<std::uint16_t>(std::stoi(s.substr(s.rfind(':') + 1)));
  };
  // An FTP server reached as SFTP.
  SftpConfig wrong{"127.0.0.1", port(ftp), "vtest", "site", std::nullopt, std::nullopt};
  const auto not_ssh = sftp_test(wrong).error().text;
  EXPECT_EQ(not_ssh.rfind("Port " + std::to_string(port(ftp)) + " answered, but it isn't an SFTP server (", 0), 0u)
      << not_ssh;
  // Only "ftp" and "ftps" select FTP: capitals and "" mean SFTP.
  for (const char* protocol : {"FTP", ""}) {
    SftpConfig ssh{" sftp://127.0.0.1:9 ", port(sshd), "vtest", scratch(), std::string(protocol), std::nullopt};
    auto ok = sftp_test(ssh);
    EXPECT_TRUE(ok) << protocol << ": " << ok.error().text;
    std::filesystem::remove_all("/home/vtest/" + ssh.basePath);
  }
}

}  // namespace
}  // namespace vistrel::sftp
