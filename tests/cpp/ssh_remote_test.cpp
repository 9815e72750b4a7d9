// The SFTP connection against the OpenSSH peer (tests/peers/sshd.sh, announced by
// VISTREL_SSHD=host:port), and against small fake servers for the failures before a login.

#include "sftp/remote.hpp"

#include "fw/stop.hpp"
#include "loopback_http.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace vistrel::sftp;
using json = nlohmann::json;
using clock_type = std::chrono::steady_clock;

constexpr const char* user = "vtest";
constexpr const char* good_password = "vtest-pw";
constexpr std::size_t max_read = 8'388'608;

endpoint resolve(const std::string& host, std::uint16_t port, const std::string& password) {
  endpoint e;
  e.host = host;
  e.port = port;
  e.username = user;
  e.password = password;
  auto found = vistrel::net::resolve(host, port);
  if (!found || found->empty()) {
    ADD_FAILURE() << "couldn't resolve " << host;
    return e;
  }
  e.addresses = std::move(*found);
  return e;
}

std::string said(const fw::result<void>& r) { return r ? "<ok>" : r.error().text; }

struct temp_dir {
  fs::path path;
  temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "ssh-remote-test.XXXXXX").string();
    path = ::mkdtemp(pattern.data()) ? pattern : "";
  }
  ~temp_dir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
};

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Hands out data in pieces of `step` bytes (or less, when asked for less).
byte_source source_of(const std::string& data, std::size_t step) {
  auto at = std::make_shared<std::size_t>(0);
  return [&data, step, at](char* buf, std::size_t cap) -> fw::result<std::size_t> {
    std::size_t n = std::min({step, cap, data.size() - *at});
    std::memcpy(buf, data.data() + *at, n);
    *at += n;
    return n;
  };
}

// Bytes that differ from offset to offset, so a misplaced chunk shows.
std::string pattern_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

const std::string closing_advice = "). Port 21 is FTP: pick FTP as the connection type, or use your host's SFTP port.";

std::string identity_changed(const std::string& key) {
  return "The hosting server's identity has changed since the last connection (its key is now " + key +
         "). If your host moved your site to a new server, accept the new key in Settings → Hosting; otherwise "
         "someone may be intercepting the connection.";
}

// ---- fake servers ----

using fake_server = loopback::connection_server;

// Waits for bytes; false once the client hung up or the server stops.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

// An FTP server as a client that speaks SSH meets it: a greeting, then a refusal of whatever
// arrives, and the connection left open.
void ftp_like(int fd, const std::atomic<bool>& stopping) {
  loopback::detail::send_all(fd, "220 Hello\r\n");
  char buf[4096];
  while (wait_readable(fd, stopping)) {
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    loopback::detail::send_all(fd, "530 Please login with USER and PASS.\r\n");
  }
}

// Reads what the client sent before hanging up, so the close is a clean end and no reset.
void read_then_hang_up(int fd, const std::atomic<bool>& stopping) {
  char buf[4096];
  if (wait_readable(fd, stopping)) ::recv(fd, buf, sizeof buf, 0);
  ::shutdown(fd, SHUT_WR);
}

void ftp_greeting_only(int fd, const std::atomic<bool>& stopping) {
  loopback::detail::send_all(fd, "220 Hello\r\n");
  read_then_hang_up(fd, stopping);
}

void says_nothing(int fd, const std::atomic<bool>& stopping) {
  char buf[4096];
  while (wait_readable(fd, stopping))
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
}

// ---- before any login: no peer needed ----

TEST(SshConnect, ClosedPortCannotBeReached) {
  temp_dir dir;
  std::uint16_t port = loopback::closed_port();
  auto r = connect_sftp(resolve("127.0.0.1", port, good_password), {dir.path / "keys.json", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Couldn't reach 127.0.0.1 on port " + std::to_string(port) + ": Connection refused");
}

// The host's first address never answers; the next one is reached long before the connect
// time-out (the server there then turns out not to speak SSH, which is quick to tell).
TEST(SshConnect, EveryAddressOfTheHostIsTried) {
  temp_dir dir;
  loopback::silent_listener unanswered;
  fake_server server(ftp_greeting_only);
  endpoint e = resolve("127.0.0.1", server.port(), good_password);
  e.addresses.insert(e.addresses.begin(), resolve("127.0.0.1", unanswered.port(), good_password).addresses.front());
  auto started = clock_type::now();
  auto r = connect_sftp(e, {dir.path / "keys.json", {}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Port " + std::to_string(server.port()) + " answered")) << r.error().text;
  EXPECT_LT(clock_type::now() - started, std::chrono::seconds(2));
}

TEST(SshConnect, ServerThatIsNotSshIsNamedAsSuch) {
  struct case_ {
    const char* name;
    fake_server::handler serve;
    std::string error;  // inside the brackets
  } cases[] = {
      // libssh2 alone would wait for an SSH line for the whole session time-out here.
      {"an FTP greeting, then refusals on an open connection", ftp_like, "it greeted with \"220\", as FTP servers do"},
      {"an FTP greeting, then gone", ftp_greeting_only, "it greeted with \"220\", as FTP servers do"},
      {"gone without a word", read_then_hang_up, "Failed getting banner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    fake_server server(c.serve);
    const std::string port = std::to_string(server.port());
    auto started = clock_type::now();
    auto r = connect_sftp(resolve("127.0.0.1", server.port(), good_password), {dir.path / "keys.json", {}});
    EXPECT_LT(clock_type::now() - started, std::chrono::seconds(10)) << "waited for a time-out instead";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Port " + port + " answered, but it isn't an SFTP server (" + c.error + closing_advice);
    EXPECT_FALSE(fs::exists(dir.path / "keys.json"));
  }
}

// Takes the full 60 s session time-out: a stalled server must end the command, not hang it.
TEST(SshConnect, SilentServerIsGivenUpAfterTheSessionTimeOut) {
  temp_dir dir;
  fake_server server(says_nothing);
  auto started = clock_type::now();
  auto r = connect_sftp(resolve("127.0.0.1", server.port(), good_password), {dir.path / "keys.json", {}});
  auto waited = clock_type::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Port " + std::to_string(server.port()) +
                                " answered, but it isn't an SFTP server (Timed out waiting on socket" + closing_advice);
  EXPECT_GE(waited, std::chrono::seconds(55));
  EXPECT_LE(waited, std::chrono::seconds(90));
}

// Takes the 20 s connect time-out.
TEST(SshConnect, UnansweredConnectIsGivenUpAfterTwentySeconds) {
  temp_dir dir;
  loopback::silent_listener server;
  auto started = clock_type::now();
  auto r = connect_sftp(resolve("127.0.0.1", server.port(), good_password), {dir.path / "keys.json", {}});
  auto waited = clock_type::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "Couldn't reach 127.0.0.1 on port " + std::to_string(server.port()) +
                ": Connecting timed out after 20 seconds.");
  EXPECT_GE(waited, std::chrono::seconds(19));
  EXPECT_LE(waited, std::chrono::seconds(45));
}

// Closing the window while libssh2 waits in a blocking call: the stop shuts the socket down, so
// the call returns at once rather than after the 60 s session time-out.
TEST(SshConnect, AStopEndsTheHandshakeAtOnce) {
  temp_dir dir;
  fake_server server(says_nothing);
  fw::stop_signal stop;
  const fw::stop_scope scope(stop);
  std::jthread requester([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request();
  });
  auto started = clock_type::now();
  auto r = connect_sftp(resolve("127.0.0.1", server.port(), good_password), {dir.path / "keys.json", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, fw::stopped_text);
  EXPECT_LT(clock_type::now() - started, std::chrono::seconds(1));
}

// ---- against the OpenSSH peer ----

std::optional<std::pair<std::string, std::uint16_t>> sshd_peer() {
  const char* v = std::getenv("VISTREL_SSHD");
  if (!v) return std::nullopt;
  std::string s = v;
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{s.substr(0, colon), static_cast<std::uint16_t>(std::stoi(s.substr(colon + 1)))};
}

// The peer's key fingerprint as OpenSSH's own tools print it.
std::string fingerprint_by_openssh(const std::string& host, std::uint16_t port) {
  std::string cmd =
      "ssh-keyscan -p " + std::to_string(port) + " -t ed25519 " + host + " 2>/dev/null | ssh-keygen -lf - 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  char line[512] = {};
  std::string out = std::fgets(line, sizeof line, p) ? line : "";
  ::pclose(p);
  std::istringstream words(out);
  std::string bits, fp;
  words >> bits >> fp;  // "256 SHA256:… [host]:port (ED25519)"
  return fp;
}

const std::string other_key = "SHA256:" + std::string(43, 'A');

class SshPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = sshd_peer();
    if (!peer) GTEST_SKIP() << "VISTREL_SSHD is not set: start tests/peers/sshd.sh and export it to run this";
    host_ = peer->first;
    port_ = peer->second;
    scratch_ = "vistrel-test-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void TearDown() override {
    if (!scratch_made_) return;
    if (auto r = connect_sftp(at(good_password), {dir_.path / "cleanup-keys.json", {}})) remove_tree(**r, scratch_);
  }

  // A folder of the test's own under the login folder, removed at the end.
  bool make_scratch(remote& r) {
    scratch_made_ = true;
    return r.mkdir(scratch_);
  }

  endpoint at(const std::string& password) const { return resolve(host_, port_, password); }

  host_keys keys(std::optional<std::string> accept = std::nullopt) const {
    return {dir_.path / "config" / "known-hosts.json", std::move(accept)};
  }
  fs::path keys_file() const { return keys().file; }
  std::string key_name() const { return host_ + ":" + std::to_string(port_); }

  std::unique_ptr<remote> login() {
    auto r = connect_sftp(at(good_password), keys());
    if (!r) {
      ADD_FAILURE() << "login: " << r.error().text;
      return nullptr;
    }
    return std::move(*r);
  }

  static void remove_tree(remote& r, const std::string& path) {
    for (const auto& e : r.readdir(path)) {
      if (e.name == "." || e.name == "..") continue;
      if (e.is_dir)
        remove_tree(r, path + "/" + e.name);
      else
        (void)r.unlink(path + "/" + e.name);
    }
    (void)r.rmdir(path);
  }

  // The peer runs on this machine, so what the server made can be looked at directly.
  std::optional<fs::path> on_peer_disk(const std::string& path) const {
    passwd* pw = ::getpwnam(user);
    if (!pw || (host_ != "127.0.0.1" && host_ != "localhost")) return std::nullopt;
    return fs::path(pw->pw_dir) / path;
  }

  temp_dir dir_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string scratch_;  // relative, so under the login folder
  bool scratch_made_ = false;
};

TEST_F(SshPeer, WrittenFileReadsBackWholeAndInSlices) {
  auto r = login();
  ASSERT_TRUE(r);
  ASSERT_TRUE(make_scratch(*r));
  const std::string path = scratch_ + "/big.bin";
  const std::string data = pattern_bytes(3 * 1024 * 1024 + 123);
  const std::uint64_t size = data.size();
  // Pieces that don't line up with any chunk size on either side.
  ASSERT_EQ(said(r->write(path, source_of(data, 10'007))), "<ok>");

  struct case_ {
    const char* name;
    std::string path;
    std::uint64_t offset;
    std::size_t limit;
    std::uint64_t size;
    std::string bytes;
  } cases[] = {
      {"whole file", path, 0, max_read, size, data},
      {"from an offset, up to the limit", path, 1'000'001, 65'537, size, data.substr(1'000'001, 65'537)},
      {"the limit past the end stops at the end", path, size - 10, max_read, size, data.substr(size - 10)},
      {"offset at the end", path, size, max_read, size, ""},
      {"offset past the end", path, size + 5, max_read, size, ""},
      {"missing file", scratch_ + "/none.bin", 0, max_read, 0, ""},
      {"missing folder", scratch_ + "/none/none.bin", 0, max_read, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r->read(c.path, c.offset, c.limit);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->size, c.size);
    EXPECT_EQ(got->bytes.size(), c.bytes.size());
    EXPECT_TRUE(got->bytes == c.bytes) << "the bytes differ";
  }

  // Writing again truncates: nothing of the longer file is left behind.
  const std::string small = "short";
  ASSERT_EQ(said(r->write(path, source_of(small, 100))), "<ok>");
  auto again = r->read(path, 0, max_read);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size, small.size());
  EXPECT_EQ(again->bytes, small);

  if (auto local = on_peer_disk(path)) {
    EXPECT_EQ(fs::status(*local).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_EQ(fs::status(local->parent_path()).permissions() & fs::perms::all, fs::perms(0755));
  }
  r->close();
}

TEST_F(SshPeer, FailedWritesSayWhichFileAndWhy) {
  auto r = login();
  ASSERT_TRUE(r);
  ASSERT_TRUE(make_scratch(*r));
  const std::string data = pattern_bytes(200'000);
  auto failing_after = [&](std::size_t n) -> byte_source {
    auto inner = source_of(data, 1'000);
    auto given = std::make_shared<std::size_t>(0);
    return [inner, given, n](char* buf, std::size_t cap) -> fw::result<std::size_t> {
      if (*given >= n) return fw::fail("Input/output error");
      auto got = inner(buf, cap);
      if (got) *given += *got;
      return got;
    };
  };
  struct case_ {
    const char* name;
    std::string path;
    byte_source source;
    std::string message;
  } cases[] = {
      {"folder missing", scratch_ + "/none/f.bin", source_of(data, 1'000),
       "Couldn't write " + scratch_ + "/none/f.bin: No such file"},
      {"not allowed there", "/etc/vistrel-test.bin", source_of(data, 1'000),
       "Couldn't write /etc/vistrel-test.bin: Permission denied"},
      {"source fails half-way", scratch_ + "/half.bin", failing_after(100'000),
       "Upload of " + scratch_ + "/half.bin stopped: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(said(r->write(c.path, c.source)), c.message);
  }
  // The connection still works after each of them.
  EXPECT_EQ(said(r->exists_dir(scratch_)), "<ok>");
}

// A stop from another thread in the middle of an upload, as closing the window makes it: the
// blocked write returns at once, and so does the goodbye on the shut socket.
// The window's pool threads each keep a malloc arena of their own, and what a write frees there
// must not stay: after one large free (as the window's own large answers make) glibc trims an
// arena only past that size, and a megabyte buffer freed into each thread that ever uploaded
// stayed with it.
TEST_F(SshPeer, AWriteLeavesItsThreadsMallocArenaAsItFoundIt) {
  auto r = login();
  ASSERT_TRUE(r);
  ASSERT_TRUE(make_scratch(*r));
  const std::string data = pattern_bytes(3 * 1024 * 1024);
  {
    static void* volatile kept;
    void* big = std::malloc(8 << 20);
    kept = big;
    std::memset(big, 1, 8 << 20);
    std::free(kept);
  }
  const std::size_t before = ::mallinfo2().arena;
  std::string answer;
  // A thread of its own, so a new arena of its own.
  std::thread([&] { answer = said(r->write(scratch_ + "/kept.bin", source_of(data, 64 * 1024))); }).join();
  EXPECT_EQ(answer, "<ok>");
  const auto kept = static_cast<long long>(::mallinfo2().arena) - static_cast<long long>(before);
  EXPECT_LT(kept, 512 * 1024) << "bytes the write's thread kept in its arena";
  r->close();
}

TEST_F(SshPeer, AnUploadStoppedMidwayEndsAtOnce) {
  fw::stop_signal stop;
  const fw::stop_scope scope(stop);
  auto r = login();
  ASSERT_TRUE(r);
  ASSERT_TRUE(make_scratch(*r));
  const std::string chunk = pattern_bytes(1 << 20);
  std::jthread requester;
  int given = 0;
  // Only the stop ends it; 256 MiB later it ends anyway, so a stop that does nothing fails the
  // test instead of filling the disk.
  const byte_source endless = [&](char* buf, std::size_t cap) -> fw::result<std::size_t> {
    if (++given == 3) requester = std::jthread([&] { stop.request(); });
    if (given > 256) return std::size_t{0};
    const std::size_t n = std::min(cap, chunk.size());
    std::memcpy(buf, chunk.data(), n);
    return n;
  };
  const auto started = clock_type::now();
  EXPECT_EQ(said(r->write(scratch_ + "/stopped.bin", endless)), fw::stopped_text);
  r.reset();
  EXPECT_LT(clock_type::now() - started, std::chrono::seconds(2));
}

TEST_F(SshPeer, FoldersListCreateAndRemove) {
  auto r = login();
  ASSERT_TRUE(r);
  const std::string sub = scratch_ + "/sub";
  ASSERT_TRUE(make_scratch(*r));
  ASSERT_TRUE(r->mkdir(sub));
  ASSERT_TRUE(r->mkdir(sub + "/inner"));
  ASSERT_EQ(said(r->write(scratch_ + "/a.txt", source_of("a", 10))), "<ok>");
  ASSERT_EQ(said(r->write(sub + "/b.txt", source_of("b", 10))), "<ok>");

  auto listing = [&](const std::string& path) {
    std::vector<std::pair<std::string, bool>> out;
    for (auto& e : r->readdir(path))
      if (e.name != "." && e.name != "..") out.emplace_back(e.name, e.is_dir);
    std::sort(out.begin(), out.end());
    return out;
  };
  using list = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(listing(scratch_), (list{{"a.txt", false}, {"sub", true}}));
  EXPECT_EQ(listing(sub), (list{{"b.txt", false}, {"inner", true}}));
  EXPECT_TRUE(r->readdir(scratch_ + "/none").empty());
  EXPECT_TRUE(r->readdir(scratch_ + "/a.txt").empty());

  // Listed for removal, a folder that isn't there is none; a file, or a folder the server won't
  // open, is an error.
  const auto none = r->list(scratch_ + "/none");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(*none);
  EXPECT_EQ(r->list(scratch_ + "/a.txt").error().text, "Not a folder");
  if (const auto locked = on_peer_disk(sub + "/inner")) {
    fs::permissions(*locked, fs::perms::none);
    const auto refused = r->list(sub + "/inner");
    fs::permissions(*locked, fs::perms(0755));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Permission denied");
  }

  // An existing folder: refused, and left as it was.
  EXPECT_FALSE(r->mkdir(sub));
  EXPECT_EQ(listing(sub), (list{{"b.txt", false}, {"inner", true}}));

  // Any kind of entry counts as existing.
  EXPECT_EQ(said(r->exists_dir(sub)), "<ok>");
  EXPECT_EQ(said(r->exists_dir(scratch_ + "/a.txt")), "<ok>");
  EXPECT_EQ(said(r->exists_dir(scratch_ + "/none")), "No such file");

  EXPECT_EQ(said(r->rmdir(sub)), "The server couldn't do it") << "not empty yet";
  EXPECT_FALSE(r->unlink(sub + "/inner")) << "a folder is no file";
  EXPECT_TRUE(r->unlink(sub + "/b.txt"));
  EXPECT_EQ(said(r->unlink(sub + "/b.txt")), "No such file");
  EXPECT_TRUE(r->rmdir(sub + "/inner"));
  EXPECT_TRUE(r->rmdir(sub));
  EXPECT_FALSE(r->rmdir(sub));
  EXPECT_EQ(said(r->exists_dir(sub)), "No such file");
  EXPECT_EQ(listing(scratch_), (list{{"a.txt", false}}));
}

// ---- logins and the host key ----

TEST_F(SshPeer, FirstLoginRecordsTheKeyAsOpenSshShowsIt) {
  const std::string real = fingerprint_by_openssh(host_, port_);
  ASSERT_EQ(real.rfind("SHA256:", 0), 0u) << "ssh-keyscan found no key: " << real;

  ASSERT_TRUE(login());  // the key file's folder doesn't exist yet
  const std::string first = slurp(keys_file());
  EXPECT_EQ(json::parse(first), (json{{key_name(), real}}));

  ASSERT_TRUE(login());
  EXPECT_EQ(slurp(keys_file()), first);
}

TEST_F(SshPeer, DamagedKeyFileCountsAsEmptyAndOtherHostsAreKept) {
  const std::string real = fingerprint_by_openssh(host_, port_);
  struct case_ {
    const char* name;
    std::string file;
    json after;
  } cases[] = {
      {"not JSON", "{\"" + key_name() + "\": ", json{{key_name(), real}}},
      {"not an object", "[\"" + other_key + "\"]", json{{key_name(), real}}},
      {"not a text", json{{key_name(), 42}}.dump(), json{{key_name(), real}}},
      {"other hosts", json{{"example.org:22", other_key}}.dump(),
       json{{"example.org:22", other_key}, {key_name(), real}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(keys_file(), c.file);
    ASSERT_TRUE(login());
    EXPECT_EQ(json::parse(slurp(keys_file()), nullptr, false), c.after);
  }
}

TEST_F(SshPeer, ChangedKeyIsRefusedBeforeThePassword) {
  const std::string real = fingerprint_by_openssh(host_, port_);
  const std::string stored = json{{key_name(), other_key}}.dump();
  struct case_ {
    const char* name;
    std::optional<std::string> accept;
  } cases[] = {
      {"nothing accepted", std::nullopt},
      {"another key accepted", "SHA256:" + std::string(43, 'B')},
      {"the stored key accepted", other_key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(keys_file(), stored);
    // A wrong password would say "Login failed" had it been sent before the check.
    auto r = connect_sftp(at("wrong-pw"), keys(c.accept));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, identity_changed(real));
    EXPECT_EQ(slurp(keys_file()), stored);
  }
}

TEST_F(SshPeer, AcceptedNewKeyReplacesTheOldOne) {
  const std::string real = fingerprint_by_openssh(host_, port_);
  put(keys_file(), json{{key_name(), other_key}, {"example.org:22", other_key}}.dump());

  // Accepting is not enough without a login: the old key stays until one succeeds.
  auto refused = connect_sftp(at("wrong-pw"), keys(real));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.rfind("Login failed: ", 0), 0u) << refused.error().text;
  EXPECT_EQ(json::parse(slurp(keys_file()))[key_name()], other_key);

  auto r = connect_sftp(at(good_password), keys(real));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(json::parse(slurp(keys_file())), (json{{key_name(), real}, {"example.org:22", other_key}}));
}

TEST_F(SshPeer, WrongPasswordFailsAndPinsNothing) {
  auto r = connect_sftp(at("wrong-pw"), keys());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("Login failed: ", 0), 0u) << r.error().text;
  EXPECT_GT(r.error().text.size(), std::string("Login failed: ").size());
  EXPECT_FALSE(fs::exists(keys_file()));
}

}  // namespace
