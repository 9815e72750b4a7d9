// The hosting commands: path rules and text decoding, then every command against the real test
// peers (openssh-server and vsftpd on loopback, started by the test command).

#include "sftp/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fw/base64.hpp"
#include "fw/stop.hpp"
#include "secrets/secrets.hpp"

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
  auto deleted = sftp_delete(config, {"deep", "deeper"});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1u);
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
  EXPECT_EQ(midway[0].rfind(".p.jpg.part-", 0), 0u) << midway[0];
  EXPECT_EQ(midway[1], "p.jpg");
  EXPECT_EQ(live_midway, "old");
  EXPECT_EQ(contents(site / "g/p.jpg"), "old");
  EXPECT_EQ(names_in(site / "g"), (std::vector<std::string>{"p.jpg"}));
  std::filesystem::remove_all(dir);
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
  ASSERT_TRUE(secrets::secret_set("sftp_password", "not-the-password"));
  auto r = sftp_test(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("Login failed: ", 0), 0u) << r.error().text;
}

INSTANTIATE_TEST_SUITE_P(Peers, Hosting, testing::ValuesIn(peers), [](const auto& info) { return std::string(info.param.name); });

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
