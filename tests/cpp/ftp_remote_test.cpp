// The FTP connection against the vsftpd peers (tests/peers/vsftpd.sh), plain and with explicit
// TLS, and against a scripted server for what vsftpd can't be made to do: stall, refuse TYPE I.
// VISTREL_FTP and VISTREL_FTPS ("host:port") name the peers; without them those tests skip.

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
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
#include "sftp/ftp_list.hpp"
#include "sftp/remote.hpp"
#include "sftp/sftp.hpp"

namespace {

using namespace std::chrono_literals;
using vistrel::sftp::byte_source;
using vistrel::sftp::connect_ftp;
using vistrel::sftp::dir_entry;
using vistrel::sftp::endpoint;
using vistrel::sftp::parse_list_line;
using vistrel::sftp::remote;

// Every address of host, as the hosting commands resolve it.
endpoint endpoint_for(const std::string& host, std::uint16_t port, const std::string& password = "vtest-pw") {
  endpoint e;
  e.host = host;
  e.port = port;
  e.username = "vtest";
  e.password = password;
  if (auto found = vistrel::net::resolve(host, port)) e.addresses = std::move(*found);
  return e;
}

struct peer {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<peer> peer_from_env(const char* var) {
  const char* v = std::getenv(var);
  if (!v) return std::nullopt;
  const std::string s = v;
  const auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return peer{s.substr(0, colon), static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1)))};
}

#define REQUIRE_PEER(var, p)         \
  const auto p = peer_from_env(var); \
  if (!p) GTEST_SKIP() << var " is not set: start tests/peers/vsftpd.sh and export it (host:port)"

// Bytes that differ at every offset, so a slice from the wrong place can't pass.
char pattern_at(std::uint64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); }

std::string pattern(std::uint64_t from, std::uint64_t to) {
  std::string s;
  for (std::uint64_t i = from; i < to; ++i) s += pattern_at(i);
  return s;
}

// Hands out `size` pattern bytes in whatever pieces libcurl asks for.
byte_source pattern_source(std::uint64_t size, std::shared_ptr<std::size_t> calls = nullptr) {
  auto at = std::make_shared<std::uint64_t>(0);
  return [=](char* buf, std::size_t cap) -> fw::result<std::size_t> {
    if (calls) ++*calls;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, size - *at));
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_at(*at + i);
    *at += n;
    return n;
  };
}

byte_source text_source(std::string text) {
  return [text = std::move(text), done = false](char* buf, std::size_t cap) mutable -> fw::result<std::size_t> {
    if (done) return std::size_t{0};
    done = true;
    const std::size_t n = std::min(cap, text.size());
    std::memcpy(buf, text.data(), n);
    return n;
  };
}

std::string unique_name(const char* what) {
  static std::atomic<int> counter{0};
  return std::string("ftp-test-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

std::string home_of_vtest() {
  const passwd* pw = ::getpwnam("vtest");
  return pw ? pw->pw_dir : "/home/vtest";
}

// ---- the LIST answer ----

TEST(FtpList, ReadsUnixAndDosLines) {
  struct case_ {
    const char* name;
    const char* line;
    std::optional<dir_entry> want;
  };
  const case_ cases[] = {
      // Unix long listing, as vsftpd sends it: numeric owner and group.
      {"folder", "drwxr-xr-x    2 1000     1000         4096 Dec 13 10:00 site", dir_entry{"site", true}},
      {"file with a year", "-rw-r--r--    1 1000     1000      3145851 Jan 02  2024 log.txt",
       dir_entry{"log.txt", false}},
      {"name with spaces", "-rw-r--r-- 1 1000 1000 5 Dec 13 10:00 my  summer photos.jpg",
       dir_entry{"my  summer photos.jpg", false}},
      {"dot", "drwxr-xr-x 2 1000 1000 4096 Dec 13 10:00 .", dir_entry{".", true}},
      {"dot dot", "drwxr-xr-x 9 0 0 4096 Dec 13 10:00 ..", dir_entry{"..", true}},
      {"named owner, no group", "drwxr-xr-x 2 photog 4096 Dec 13 10:00 gallery", dir_entry{"gallery", true}},
      {"owner named like a month", "-rw-r--r-- 1 May May 12 Dec 13 10:00 notes", dir_entry{"notes", false}},
      {"symlink keeps its own name", "lrwxrwxrwx 1 0 0 7 Dec 13 10:00 www -> public_html",
       dir_entry{"www", false, std::nullopt, "public_html"}},
      {"symlink elsewhere", "lrwxrwxrwx 1 0 0 7 Dec 13 10:00 a.html -> ../b/a.html",
       dir_entry{"a.html", false, std::nullopt, "../b/a.html"}},
      {"path: the last part", "-rw-r--r-- 1 0 0 7 Dec 13 10:00 site/a/index.html", dir_entry{"index.html", false}},
      {"CR at the end", "-rw-r--r-- 1 0 0 7 Dec 13 10:00 a.txt\r", dir_entry{"a.txt", false}},
      {"ACL mark after the mode", "drwxr-xr-x+ 2 0 0 4096 Dec 13 10:00 shared", dir_entry{"shared", true}},
      // DOS (IIS) listing.
      {"dos folder", "12-13-26  10:00AM       <DIR>          Client Pages", dir_entry{"Client Pages", true}},
      {"dos file, 4-digit year", "12-13-2026  01:05PM             1234 index.html", dir_entry{"index.html", false}},
      // Not entries.
      {"total line", "total 12", std::nullopt},
      {"empty", "", std::nullopt},
      {"no name", "-rw-r--r-- 1 0 0 7 Dec 13 10:00", std::nullopt},
      {"slash only", "drwxr-xr-x 2 0 0 4096 Dec 13 10:00 a/", std::nullopt},
      {"bad mode", "xrw-r--r-- 1 0 0 7 Dec 13 10:00 a", std::nullopt},
      {"no date", "-rw-r--r-- 1 0 0 7 a b c d", std::nullopt},
      {"dos without AM/PM", "12-13-26  10:00       <DIR>          x", std::nullopt},
      {"dos with a word for the size", "12-13-26  10:00AM       big          x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_list_line(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->name, c.want->name);
      EXPECT_EQ(got->is_dir, c.want->is_dir);
      EXPECT_EQ(got->link, c.want->link);
    }
  }
}

// A replacement keeps the live file's mode, so a Unix line's permission letters are read whole.
TEST(FtpList, ReadsTheModeOfUnixLines) {
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"-rw------- 1 0 0 7 Dec 13 10:00 w.php", 0600},
      {"-rwxr-xr-x 1 0 0 7 Dec 13 10:00 run.cgi", 0755},
      {"-rw-rw-r--+ 1 0 0 7 Dec 13 10:00 shared.html", 0664},
      {"-rwsr-S--T 1 0 0 7 Dec 13 10:00 odd", 07740},
      {"drwxr-s--t 2 0 0 4096 Dec 13 10:00 dir", 03751},
      {"lrwxrwxrwx 1 0 0 9 Dec 13 10:00 page -> page.html", std::nullopt},
      {"12-13-26  10:00AM             1234 index.html", std::nullopt},
  };
  for (const auto& [line, mode] : cases) {
    const auto e = parse_list_line(line);
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(e->mode, mode) << line;
  }
}

// ---- against vsftpd, plain and TLS ----

struct mode {
  const char* name;
  const char* env;
  bool tls;
};

class FtpPeer : public ::testing::TestWithParam<mode> {
 protected:
  void SetUp() override {
    const auto p = peer_from_env(GetParam().env);
    if (!p) GTEST_SKIP() << GetParam().env << " is not set: start tests/peers/vsftpd.sh and export it (host:port)";
    auto r = connect_ftp(endpoint_for(p->host, p->port), GetParam().tls);
    ASSERT_TRUE(r) << r.error().text;
    conn = std::move(*r);
    scratch = unique_name(GetParam().name);
    ASSERT_TRUE(conn->mkdir(scratch));
  }

  void TearDown() override {
    if (!conn) return;
    remove_all(scratch);
    conn->close();
  }

  // Also after a failed test, which may leave anything behind.
  void remove_all(const std::string& path) {
    for (const auto& e : conn->readdir(path)) {
      if (e.name == "." || e.name == "..") continue;
      if (e.is_dir)
        remove_all(path + "/" + e.name);
      else
        (void)conn->unlink(path + "/" + e.name);
    }
    (void)conn->rmdir(path);
  }

  std::unique_ptr<remote> conn;
  std::string scratch;  // relative to the login folder
};

INSTANTIATE_TEST_SUITE_P(Modes, FtpPeer,
                         ::testing::Values(mode{"plain", "VISTREL_FTP", false}, mode{"tls", "VISTREL_FTPS", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(FtpPeer, WritesAFileAndReadsSlicesOfIt) {
  constexpr std::uint64_t size = 3 * 1024 * 1024 + 123;
  const std::string file = scratch + "/big.bin";
  auto calls = std::make_shared<std::size_t>(0);
  ASSERT_TRUE(conn->write(file, pattern_source(size, calls)));
  EXPECT_GT(*calls, 10u) << "the source should be read piece by piece";

  struct case_ {
    const char* name;
    std::string path;
    std::uint64_t offset;
    std::size_t limit;
    std::uint64_t want_size;
    std::uint64_t from, to;  // the pattern bytes expected
  };
  const case_ cases[] = {
      {"whole", file, 0, size + 10, size, 0, size},
      {"offset and limit", file, 1000, 5000, size, 1000, 6000},
      {"limit past the end", file, size - 10, 100, size, size - 10, size},
      {"offset at the end", file, size, 100, size, 0, 0},
      {"offset past the end", file, size + 5, 100, size, 0, 0},
      {"missing file", scratch + "/missing.txt", 0, 100, 0, 0, 0},
      {"missing folder", scratch + "/nope/missing.txt", 0, 100, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = conn->read(c.path, c.offset, c.limit);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->size, c.want_size);
    EXPECT_TRUE(got->bytes == pattern(c.from, c.to)) << got->bytes.size() << " bytes";
  }

  // Writing again replaces the file rather than appending to it.
  ASSERT_TRUE(conn->write(file, text_source("short")));
  const auto again = conn->read(file, 0, 100);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->size, 5u);
  EXPECT_EQ(again->bytes, "short");
}

TEST_P(FtpPeer, ManagesFoldersByRelativeAndAbsolutePaths) {
  // The second base is the same folder written from the root; libcurl would read a plain
  // "/home/..." after the host as relative to the login folder.
  struct base_case {
    const char* name;
    std::string base;
  };
  const base_case bases[] = {{"relative", scratch}, {"absolute", home_of_vtest() + "/" + scratch}};
  for (const auto& b : bases) {
    SCOPED_TRACE(b.name);
    const std::string sub = b.base + "/photo album é";
    ASSERT_TRUE(conn->mkdir(sub));
    EXPECT_FALSE(conn->mkdir(sub)) << "it exists already";
    ASSERT_TRUE(conn->write(sub + "/a b.txt", text_source("x")));
    ASSERT_TRUE(conn->write(b.base + "/top.txt", text_source("y")));
    ASSERT_TRUE(conn->write(b.base + "/.htaccess", text_source("z")));

    EXPECT_TRUE(conn->exists_dir(b.base));
    EXPECT_TRUE(conn->exists_dir(sub));
    const auto missing = conn->exists_dir(b.base + "/nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "550 Failed to change directory.");

    // Hidden files too, which vsftpd leaves out of a plain LIST; "." and ".." come with them.
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : conn->readdir(b.base))
      if (e.name != "." && e.name != "..") got.emplace_back(e.name, e.is_dir);
    std::sort(got.begin(), got.end());
    const std::vector<std::pair<std::string, bool>> want = {
        {".htaccess", false}, {"photo album é", true}, {"top.txt", false}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(conn->readdir(b.base + "/nope").empty());

    // Listed for removal, a folder that isn't there is none, as is one below it; one the server
    // won't enter is its refusal.
    for (const std::string& gone : {b.base + "/nope", b.base + "/nope/deeper/"}) {
      const auto none = conn->list(gone);
      ASSERT_TRUE(none) << gone << ": " << none.error().text;
      EXPECT_FALSE(*none) << gone;
    }
    const std::string locked = home_of_vtest() + "/" + scratch + "/photo album é";
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    const auto refused = conn->list(sub);
    std::filesystem::permissions(locked, std::filesystem::perms(0755));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "550 Failed to change directory.");

    EXPECT_EQ(conn->rmdir(sub).error().text, "550 Remove directory operation failed.") << "not empty";
    EXPECT_TRUE(conn->unlink(sub + "/a b.txt"));
    EXPECT_EQ(conn->unlink(sub + "/a b.txt").error().text, "550 Delete operation failed.") << "gone already";
    EXPECT_TRUE(conn->rmdir(sub));
    EXPECT_TRUE(conn->unlink(b.base + "/top.txt"));
    EXPECT_TRUE(conn->unlink(b.base + "/.htaccess"));
    EXPECT_FALSE(conn->exists_dir(sub));
    // A path may not carry a second command.
    EXPECT_FALSE(conn->mkdir(b.base + "/x\r\nDELE top.txt"));
  }
}

TEST_P(FtpPeer, AFailedUploadSaysWhichFileAndWhy) {
  // The source's own error.
  int served = 0;
  const byte_source failing = [&](char* buf, std::size_t cap) -> fw::result<std::size_t> {
    if (served++ < 3) {
      std::memset(buf, 'z', cap);
      return cap;
    }
    return fw::fail("Couldn't read /tmp/photo.jpg: Input/output error");
  };
  const std::string file = scratch + "/partial.bin";
  const auto w = conn->write(file, failing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "Couldn't write " + file + ": Couldn't read /tmp/photo.jpg: Input/output error");

  // The server's refusal: no such folder.
  const std::string nowhere = scratch + "/nope/f.txt";
  const auto r = conn->write(nowhere, text_source("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Couldn't write " + nowhere + ": 550 Failed to change directory.");

  // Later work on the same connection still succeeds.
  EXPECT_TRUE(conn->write(scratch + "/after.txt", text_source("ok")));
  const auto back = conn->read(scratch + "/after.txt", 0, 10);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->bytes, "ok");
}

// ---- refusals at connect ----

TEST(FtpConnect, SaysWhatWentWrong) {
  REQUIRE_PEER("VISTREL_FTP", plain);
  REQUIRE_PEER("VISTREL_FTPS", secure);
  // A port nobody listens on: bind one and let it go.
  const int fd = loopback::detail::listen_socket(1);
  const std::uint16_t closed = loopback::detail::port_of(fd);
  ::close(fd);

  struct case_ {
    const char* name;
    endpoint e;
    bool tls;
    std::string want;  // the whole text, or its start when it ends in "…"
  };
  const std::string tls_end = ". Try plain FTP, or SFTP if your host offers it.";
  const case_ cases[] = {
      {"wrong password", endpoint_for(plain->host, plain->port, "nope"), false, "Login failed: 530 Login incorrect."},
      {"nobody listening", endpoint_for("127.0.0.1", closed), false,
       "Couldn't reach 127.0.0.1 on port " + std::to_string(closed) + ": Connection refused"},
      {"plain FTP where TLS is required", endpoint_for(secure->host, secure->port), false,
       "Login failed: 530 Non-anonymous sessions must use encryption."},
      {"TLS where the server has none", endpoint_for(plain->host, plain->port), true,
       "The host didn't accept a secure (TLS) FTP connection: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = connect_ftp(c.e, c.tls);
    ASSERT_FALSE(r);
    if (c.want.ends_with("…")) {
      const std::string start = c.want.substr(0, c.want.size() - std::string_view("…").size());
      EXPECT_TRUE(r.error().text.starts_with(start)) << r.error().text;
      EXPECT_TRUE(r.error().text.ends_with(tls_end)) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.want);
    }
  }
}

TEST(FtpConnect, ChecksTheCertificateAgainstTheHostName) {
  REQUIRE_PEER("VISTREL_FTPS", secure);
  // The certificate names localhost and 127.0.0.1. The connection always goes to the peer's
  // address; only the name TLS checks changes.
  endpoint by_ip = endpoint_for(secure->host, secure->port);
  by_ip.host = "127.0.0.1";
  auto ok = connect_ftp(by_ip, true);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE((*ok)->exists_dir(""));
  (*ok)->close();

  endpoint other = endpoint_for(secure->host, secure->port);
  other.host = "127.0.0.2";
  const auto refused = connect_ftp(other, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("The host didn't accept a secure (TLS) FTP connection: "))
      << refused.error().text;
}

// ---- a scripted server ----

// Answers just enough FTP for one login and a few commands. `mute` names a command that gets
// no answer at all ("greeting": not even the greeting); "data" means RETR opens the data
// connection and then sends nothing. Its few files are named by their paths from the login
// folder, each session following its own CWDs.
class scripted_ftp {
 public:
  explicit scripted_ftp(std::string mute, std::string type_reply = "200 Switching to Binary mode.")
      : mute_(std::move(mute)), type_reply_(std::move(type_reply)), listener_(loopback::detail::listen_socket(8)) {
    acceptor_ = std::thread([this] {
      while (true) {
        const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        if (down_) {
          ::close(c);
          continue;
        }
        ++connections_;
        ++live_;
        sockets_.push_back(c);
        sessions_.emplace_back([this, c] {
          serve(c);
          --live_;
        });
      }
    });
  }

  ~scripted_ftp() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int s : sockets_) ::shutdown(s, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
    for (int s : sockets_) ::close(s);
    ::close(listener_);
  }

  std::uint16_t port() const { return loopback::detail::port_of(listener_); }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }
  // What LIST answers from now on, lines with their CRLF.
  void list_as(std::string lines) {
    std::lock_guard lock(mu_);
    listing_ = std::move(lines);
  }
  // From now on LIST answers with the files in the folder it is asked in.
  void list_files() {
    std::lock_guard lock(mu_);
    list_files_ = true;
  }
  // Files the server holds (paths from the login folder), and those of them whose DELE it answers
  // with `reason`, as vsftpd answers a file the user can't remove.
  void hold(std::initializer_list<std::string> paths) {
    std::lock_guard lock(mu_);
    files_.insert(paths.begin(), paths.end());
  }
  void refuse_delete(std::set<std::string> paths, std::string reason) {
    std::lock_guard lock(mu_);
    kept_ = std::move(paths);
    keep_reason_ = std::move(reason);
  }
  // Once a file has stepped aside (an RNTO to a ".old-" name, answered), the connection drops and
  // every later one is closed at once, until up().
  void go_down_after_a_step_aside() {
    std::lock_guard lock(mu_);
    down_after_step_aside_ = true;
  }
  void up() {
    std::lock_guard lock(mu_);
    down_ = down_after_step_aside_ = false;
  }
  std::set<std::string> files() {
    std::lock_guard lock(mu_);
    return files_;
  }
  // Once every client has hung up, what they sent is complete.
  bool wait_for_hang_ups() {
    for (int i = 0; i < 200 && live_.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    return live_.load() == 0;
  }

 private:
  static std::optional<std::string> read_line(int fd, std::string& buf) {
    std::size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      char chunk[1024];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    std::string line = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    return line;
  }

  // Until the client hangs up (or the server stops).
  static void hold(int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  }

  static std::string in_folder(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
  }

  // The lines LIST answers with for the files in `folder`.
  std::string listing_of(const std::string& folder) const {
    std::string lines;
    for (const auto& f : files_) {
      const auto slash = f.rfind('/');
      if (f.substr(0, slash == std::string::npos ? 0 : slash) == folder)
        lines += "-rw-r--r-- 1 0 0 1 Dec 13 10:00 " + f.substr(slash + 1) + "\r\n";
    }
    return lines;
  }

  void serve(int c) {
    using loopback::detail::send_all;
    if (mute_ == "greeting") return hold(c);
    send_all(c, "220 hi\r\n");
    std::string buf;
    int data_listener = -1;
    std::string cwd;  // from the login folder, "" there
    while (auto line = read_line(c, buf)) {
      const std::string verb = line->substr(0, line->find(' '));
      const std::string arg = line->find(' ') == std::string::npos ? "" : line->substr(line->find(' ') + 1);
      const std::string path = in_folder(cwd, arg);
      {
        std::lock_guard lock(mu_);
        commands_.push_back(verb == "PASS" ? "PASS" : *line);
      }
      if (verb == mute_) return hold(c);
      if (verb == "USER") {
        send_all(c, "331 Password?\r\n");
      } else if (verb == "PASS") {
        send_all(c, "230 In.\r\n");
      } else if (verb == "PWD") {
        send_all(c, "257 \"/\" is the current directory\r\n");
      } else if (verb == "TYPE") {
        send_all(c, type_reply_ + "\r\n");
      } else if (verb == "SIZE") {
        send_all(c, arg == "f" ? "213 5\r\n" : "550 No such file.\r\n");
      } else if (verb == "REST") {
        send_all(c, "350 Restart position accepted.\r\n");
      } else if (verb == "CWD") {
        if (arg == "missing") {
          send_all(c, "550 No such folder.\r\n");
          continue;
        }
        if (arg.starts_with('/')) cwd.clear();
        std::istringstream segments(arg);
        for (std::string segment; std::getline(segments, segment, '/');)
          if (!segment.empty() && segment != ".") cwd = in_folder(cwd, segment);
        send_all(c, "250 Ok.\r\n");
      } else if (verb == "MKD") {
        send_all(c, "550 Exists.\r\n");
      } else if (verb == "RNFR" || verb == "RNTO" || verb == "DELE") {
        // Over its few files, a server that won't rename onto an existing name, as some won't.
        std::lock_guard lock(mu_);
        if (verb == "RNTO" && !files_.contains(path) && files_.erase(renaming_)) {
          files_.insert(path);
          send_all(c, "250 Renamed.\r\n");
          if (down_after_step_aside_ && path.find(".old-") != std::string::npos) {
            down_ = true;
            ::shutdown(c, SHUT_RDWR);
            break;
          }
        } else if (verb == "RNTO") {
          send_all(c, "553 Won't overwrite.\r\n");
        } else if (!files_.contains(path)) {
          send_all(c, "550 No such file.\r\n");
        } else if (verb == "RNFR") {
          renaming_ = path;
          send_all(c, "350 Ready for RNTO.\r\n");
        } else if (kept_.contains(path)) {
          send_all(c, keep_reason_ + "\r\n");
        } else {
          files_.erase(path);
          send_all(c, "250 Deleted.\r\n");
        }
      } else if (verb == "PASV") {
        if (data_listener >= 0) ::close(data_listener);
        data_listener = loopback::detail::listen_socket(1);
        const std::uint16_t p = loopback::detail::port_of(data_listener);
        send_all(c, "227 Entering Passive Mode (127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256) +
                        ").\r\n");
      } else if (verb == "STOR") {
        send_all(c, "150 Send it.\r\n");
        const int d = ::accept4(data_listener, nullptr, nullptr, SOCK_CLOEXEC);
        hold(d);
        ::close(d);
        {
          std::lock_guard lock(mu_);
          files_.insert(path);
        }
        send_all(c, "226 Stored.\r\n");
      } else if (verb == "RETR" || verb == "LIST") {
        send_all(c, "150 Here it comes.\r\n");
        const int d = ::accept4(data_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (mute_ == "data") {
          hold(c);
          ::close(d);
          break;
        }
        // "LIST -a" as a server without options hears it: the listing of a file "-a" there isn't.
        if (verb == "RETR") {
          send_all(d, "hello");
        } else if (arg != "-a") {
          std::lock_guard lock(mu_);
          send_all(d, list_files_ ? listing_of(cwd) : listing_);
        }
        ::close(d);
        send_all(c, "226 Done.\r\n");
      } else if (verb == "QUIT") {
        send_all(c, "221 Bye.\r\n");
        break;
      } else {
        send_all(c, "502 Not here.\r\n");
      }
    }
    if (data_listener >= 0) ::close(data_listener);
  }

  std::string mute_;
  std::string type_reply_;
  int listener_;
  std::thread acceptor_;
  std::mutex mu_;
  int connections_ = 0;
  std::atomic<int> live_{0};
  std::vector<int> sockets_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> commands_;
  std::set<std::string> files_{"new", "live"};
  std::string renaming_;
  std::set<std::string> kept_;
  std::string keep_reason_;
  std::string listing_ = "-rw-r--r-- 1 0 0 5 Dec 13 10:00 f\r\n";
  bool list_files_ = false;
  bool down_after_step_aside_ = false;
  bool down_ = false;
};

endpoint scripted(std::uint16_t port) { return endpoint_for("127.0.0.1", port, "pw"); }

TEST(FtpScripted, KeepsOneLoginThroughRefusals) {
  scripted_ftp server("");
  auto r = connect_ftp(scripted(server.port()), false);
  ASSERT_TRUE(r) << r.error().text;
  auto& conn = **r;
  EXPECT_FALSE(conn.mkdir("a"));
  const auto missing = conn.read("gone", 0, 10);
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(missing->size, 0u);
  EXPECT_FALSE(conn.exists_dir("missing"));
  const auto f = conn.read("f", 1, 3);
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(f->bytes, "ell");
  conn.close();

  EXPECT_EQ(server.connections(), 1);
  const auto sent = server.commands();
  // Login, then TYPE I, before anything else; QUIT at the end.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], "USER vtest");
  EXPECT_EQ(sent[1], "PASS");
  EXPECT_NE(std::find(sent.begin(), sent.end(), "TYPE I"), sent.end());
  EXPECT_EQ(sent.back(), "QUIT");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "USER vtest"), 1);
}

TEST(FtpScripted, ARefusedBinaryTypeEndsTheConnectInTheServersWords) {
  scripted_ftp server("", "504 Binary is not for you.");
  const auto r = connect_ftp(scripted(server.port()), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "504 Binary is not for you.");
}

TEST(FtpScripted, DroppingAConnectionSendsNoQuit) {
  scripted_ftp server("");
  {
    auto r = connect_ftp(scripted(server.port()), false);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_FALSE((*r)->mkdir("a"));
  }  // destroyed without close()
  ASSERT_TRUE(server.wait_for_hang_ups());
  const auto sent = server.commands();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "QUIT"), 0);
}

// Hidden files are asked for over the control connection (STAT -a), then with "LIST -a"; a server
// that has neither, finding nothing by the name "-a", is asked again with a plain LIST.
TEST(FtpScripted, ListsAgainWithoutOptionsWhereTheServerHasNone) {
  scripted_ftp server("");
  auto r = connect_ftp(scripted(server.port()), false);
  ASSERT_TRUE(r) << r.error().text;
  const auto entries = (*r)->readdir("site");
  (*r)->close();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "f");
  std::vector<std::string> lists;
  for (const auto& line : server.commands())
    if (line.starts_with("LIST") || line.starts_with("STAT")) lists.push_back(line);
  EXPECT_EQ(lists, (std::vector<std::string>{"STAT -a site", "LIST -a", "LIST"}));
}

// A DELE the server refuses fails the removal in its words. A folder CWD can't enter is missing
// only where the folder above lists no such name: one it lists was refused, and stays an error.
TEST(FtpScripted, RemovalSaysWhatTheServerRefused) {
  scripted_ftp server("");
  const vistrel::test::keyring_hold keyring{{"sftp_password"}};
  ASSERT_TRUE(vistrel::secrets::secret_set("sftp_password", "vtest-pw"));
  const vistrel::sftp::SftpConfig config{"127.0.0.1", server.port(), "vtest", "", std::string("ftp"), std::nullopt};
  // Every folder lists one file "f", which the server has no file by.
  const auto refused = vistrel::sftp::sftp_delete(config, {"site"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Couldn't remove site/f: 550 No such file.");

  const auto missing = vistrel::sftp::sftp_delete(config, {"missing"});
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(*missing, 0u);

  server.list_as("drwx------ 2 0 0 4096 Dec 13 10:00 missing\r\n");
  const auto unlisted = vistrel::sftp::sftp_delete(config, {"missing"});
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().text, "Couldn't remove missing: 550 No such folder.");
}

// A DELE refused with the 550 that also answers for a missing file fails the removal in the
// server's words where the folder lists the file; a file it doesn't list is nothing to remove.
TEST(FtpScripted, AFileRemovalSaysWhatTheServerRefused) {
  scripted_ftp server("");
  server.list_files();
  server.hold({"site/g/f-1.jpg", "site/g/f-2.jpg", "site/g/photos.zip"});
  server.refuse_delete({"site/g/f-1.jpg"}, "550 Delete operation failed.");
  const vistrel::test::keyring_hold keyring{{"sftp_password"}};
  ASSERT_TRUE(vistrel::secrets::secret_set("sftp_password", "vtest-pw"));
  const vistrel::sftp::SftpConfig config{"127.0.0.1", server.port(), "vtest", "site", std::string("ftp"), std::nullopt};

  const auto refused = vistrel::sftp::sftp_remove_files(config, {"g/f-1.jpg", "g/f-2.jpg", "g/f-9.jpg"});
  ASSERT_FALSE(refused) << *refused;
  EXPECT_EQ(refused.error().text, "Couldn't remove site/g/f-1.jpg: 550 Delete operation failed.");
  EXPECT_EQ(server.files().count("site/g/f-1.jpg"), 1u);
  EXPECT_EQ(server.files().count("site/g/f-2.jpg"), 0u) << "the others still go";

  const auto missing = vistrel::sftp::sftp_remove_files(config, {"g/f-9.jpg", "gone/f-1.jpg", "g/photos.zip"});
  ASSERT_TRUE(missing) << missing.error().text;
  EXPECT_EQ(*missing, 1u);
}

// A server that won't rename onto an existing name answers so, and nothing else is sent: the
// target is never removed to make room.
TEST(FtpScripted, RenameLeavesATargetTheServerWontOverwrite) {
  scripted_ftp server("");
  auto r = connect_ftp(scripted(server.port()), false);
  ASSERT_TRUE(r) << r.error().text;
  auto& conn = **r;
  const auto refused = conn.rename("new", "live");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "553 Won't overwrite.");
  const auto missing = conn.rename("gone", "live");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "550 No such file.");
  EXPECT_FALSE(conn.rename("live\r\nDELE new", "x"));
  conn.close();

  std::vector<std::string> file_commands;
  for (const auto& line : server.commands())
    if (line.starts_with("RN") || line.starts_with("DELE")) file_commands.push_back(line);
  EXPECT_EQ(file_commands, (std::vector<std::string>{"RNFR new", "RNTO live", "RNFR gone"}));
}

// There a publish steps the live file aside under a hidden name, renames the new one into its
// place and only then removes the old one.
TEST(FtpScripted, APublishStepsTheLiveFileAsideWhereTheServerWontOverwrite) {
  scripted_ftp server("");
  const vistrel::test::keyring_hold keyring{{"sftp_password"}};
  ASSERT_TRUE(vistrel::secrets::secret_set("sftp_password", "vtest-pw"));
  const vistrel::sftp::SftpConfig config{"127.0.0.1", server.port(), "vtest", "", std::string("ftp"), std::nullopt};
  const auto published = vistrel::sftp::sftp_publish(config, {{"live", fw::base64_encode("x")}});
  ASSERT_TRUE(published) << published.error().text;

  std::vector<std::string> file_commands;
  const std::regex tag("(tmp|old)-[a-z2-9]{8}");
  for (const auto& line : server.commands())
    if (line.starts_with("STOR") || line.starts_with("RN") || line.starts_with("DELE"))
      file_commands.push_back(std::regex_replace(line, tag, "$1-TAG"));
  EXPECT_EQ(file_commands, (std::vector<std::string>{"STOR .live.tmp-TAG", "RNFR .live.tmp-TAG", "RNTO live",
                                                     "RNFR live", "RNTO .live.old-TAG", "RNFR .live.tmp-TAG",
                                                     "RNTO live", "DELE .live.old-TAG"}));
}

// A connection that breaks once the live file has stepped aside leaves its name empty, and the
// server down for a while. The next connection to that host puts the file back before its own
// work, wherever that is; the one after it has nothing left to mend.
TEST(FtpScripted, TheNextConnectionPutsBackAFileACutStepAsideLeft) {
  scripted_ftp server("");
  server.list_files();
  server.go_down_after_a_step_aside();
  const vistrel::test::keyring_hold keyring{{"sftp_password"}};
  ASSERT_TRUE(vistrel::secrets::secret_set("sftp_password", "vtest-pw"));
  const vistrel::sftp::SftpConfig config{"127.0.0.1", server.port(), "vtest", "", std::string("ftp"), std::nullopt};
  ASSERT_FALSE(vistrel::sftp::sftp_publish(config, {{"live", fw::base64_encode("x")}}));
  EXPECT_FALSE(server.files().contains("live"));
  server.up();

  const auto published = vistrel::sftp::sftp_publish(config, {{"g/other", fw::base64_encode("y")}});
  ASSERT_TRUE(published) << published.error().text;
  EXPECT_EQ(server.files(), (std::set<std::string>{"g/other", "live", "new"}));
  const auto listed = [&] { return std::ranges::count(server.commands(), std::string("LIST")); };
  const auto before = listed();
  ASSERT_TRUE(vistrel::sftp::sftp_read(config, "f", 0));
  EXPECT_EQ(listed(), before);
}

// A live file that is a symbolic link lists with the link's own letters, rwxrwxrwx. Its
// replacement takes the mode of the file the link points to where the listing shows that file,
// and the server's default where it doesn't: never 0777. "live" and "new" step aside, the others
// are plain renames.
TEST(FtpScripted, AReplacedLinkTakesItsTargetsMode) {
  scripted_ftp server("");
  server.list_as(
      "-rwx------ 1 0 0 5 Dec 13 10:00 page.html\r\n"
      "lrwxrwxrwx 1 0 0 9 Dec 13 10:00 live -> page.html\r\n"
      "lrwxrwxrwx 1 0 0 9 Dec 13 10:00 index.html -> page.html\r\n"
      "lrwxrwxrwx 1 0 0 9 Dec 13 10:00 new -> gone.html\r\n"
      "lrwxrwxrwx 1 0 0 12 Dec 13 10:00 up.html -> ../page.html\r\n"
      "lrwxrwxrwx 1 0 0 4 Dec 13 10:00 again.html -> live\r\n");
  const vistrel::test::keyring_hold keyring{{"sftp_password"}};
  ASSERT_TRUE(vistrel::secrets::secret_set("sftp_password", "vtest-pw"));
  const vistrel::sftp::SftpConfig config{"127.0.0.1", server.port(), "vtest", "", std::string("ftp"), std::nullopt};
  std::vector<vistrel::sftp::PublishFile> files;
  for (const char* name : {"live", "index.html", "new", "up.html", "again.html"})
    files.push_back({name, fw::base64_encode("x")});
  const auto published = vistrel::sftp::sftp_publish(config, files);
  ASSERT_TRUE(published) << published.error().text;

  std::vector<std::string> modes;
  const std::regex tag("tmp-[a-z2-9]{8}");
  for (const auto& line : server.commands())
    if (line.starts_with("SITE")) modes.push_back(std::regex_replace(line, tag, "tmp-TAG"));
  EXPECT_EQ(modes, (std::vector<std::string>{"SITE CHMOD 700 .live.tmp-TAG", "SITE CHMOD 700 .index.tmp-TAG.html"}));
}

// Closing the window while a command waits on a stalled server: the stop shuts libcurl's
// sockets, so the wait ends at once rather than at the 20 s or 30 s time-out.
TEST(FtpScripted, AStopEndsEveryWaitAtOnce) {
  struct case_ {
    const char* name;
    const char* mute;
    const char* silent_after;  // the last command the server takes; "" for the connection itself
    const char* step;          // where the connect, read("f"), write("g") sequence ends
  };
  const case_ cases[] = {
      {"no greeting", "greeting", "", "connect"},
      {"no reply to SIZE", "SIZE", "SIZE f", "read"},
      {"no data after RETR", "data", "RETR f", "read"},
      {"no reply to STOR", "STOR", "STOR g", "write"},
  };
  using clock = std::chrono::steady_clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_ftp server(c.mute);
    fw::stop_signal stop;
    const fw::stop_scope scope(stop);
    std::atomic<clock::rep> requested_at{0};
    // The stop comes once the server has gone silent, while the command waits on it.
    std::jthread requester([&](std::stop_token done) {
      const auto silent = [&] {
        const auto sent = server.commands();
        return *c.silent_after ? !sent.empty() && sent.back() == c.silent_after : server.connections() > 0;
      };
      while (!done.stop_requested() && !silent()) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(100ms);
      requested_at = clock::now().time_since_epoch().count();
      stop.request();
    });
    const std::string outcome = [&]() -> std::string {
      auto r = connect_ftp(scripted(server.port()), false);
      if (!r) return "connect: " + r.error().text;
      if (auto got = (*r)->read("f", 0, 10); !got) return "read: " + got.error().text;
      if (auto put = (*r)->write("g", text_source("hello")); !put) return "write: " + put.error().text;
      return "done";
    }();
    const auto ended = clock::now();
    EXPECT_EQ(outcome, std::string(c.step) + ": " + fw::stopped_text);
    ASSERT_NE(requested_at.load(), 0);
    EXPECT_LT(ended - clock::time_point(clock::duration(requested_at.load())), 500ms);
  }
}

// A server that stops answering must not hold the caller: the connect time-out (20 s) covers the
// greeting, the 30 s stall time-out a reply, the data, and the QUIT of close(). The cases run side
// by side, so the test takes ~30 s.
TEST(FtpScripted, AStalledServerTimesOut) {
  struct case_ {
    const char* name;
    const char* mute;
    const char* want;  // how the connect, read("f"), close() sequence ends
    std::chrono::seconds limit;
  };
  const case_ cases[] = {
      {"no greeting", "greeting", "connect: Couldn't reach 127.0.0.1 on port ", 20s},
      {"no reply to SIZE", "SIZE", "read: ", 30s},
      {"no data after RETR", "data", "read: ", 30s},
      {"no reply to QUIT", "QUIT", "closed", 30s},
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<scripted_ftp>> servers;
  std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> runs;
  for (const auto& c : cases) {
    servers.push_back(std::make_unique<scripted_ftp>(c.mute));
    runs.push_back(std::async(std::launch::async, [port = servers.back()->port(), started] {
      auto outcome = [&](std::string text) {
        return std::pair(std::move(text), std::chrono::steady_clock::now() - started);
      };
      auto r = connect_ftp(scripted(port), false);
      if (!r) return outcome("connect: " + r.error().text);
      if (auto got = (*r)->read("f", 0, 10); !got) return outcome("read: " + got.error().text);
      (*r)->close();
      return outcome("closed");
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto [text, took] = runs[i].get();
    EXPECT_TRUE(text.starts_with(cases[i].want)) << text;
    EXPECT_GE(took, cases[i].limit - 1s);
    EXPECT_LT(took, cases[i].limit + 8s);
  }
}

}  // namespace
