// The OAuth loopback command. A test script, the desktop's default program for http addresses,
// plays the browser: it either follows the address with curl or hands it to the test, which then
// speaks HTTP to the port itself and checks the answers byte for byte.

#include "studio/oauth.hpp"

#include "fw/stop.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

namespace vistrel::studio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string connected = "Connected. You can close this tab and go back to VISTREL.";
const std::string failed = "Google didn't connect. You can close this tab and try again in VISTREL.";

std::string read_whole(const fs::path& path) {
  std::ostringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

// Checks a whole 200 answer and that its page carries the message.
void expect_page(const std::string& answer, const std::string& message) {
  const std::size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer;
  const std::string body = answer.substr(head_end + 4);
  EXPECT_EQ(answer.substr(0, head_end + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body.rfind("<!doctype html>", 0), 0u) << body;
  EXPECT_EQ(body.find('\n'), std::string::npos) << "one line";
  for (const std::string& part : std::initializer_list<std::string>{
           "<meta charset=\"utf-8\">", "<title>VISTREL</title>",
           "<body style=\"font:16px -apple-system,sans-serif;padding:48px\">", "<p>" + message + "</p>"})
    EXPECT_NE(body.find(part), std::string::npos) << part << " in " << body;
}

// One request on a fresh connection, and everything answered until the command hangs up.
std::string ask(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    ::shutdown(fd, SHUT_WR);  // an empty request is then a connection closed at once
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The desktop as GLib sees it in this process: its only program, `browser`, opens http
// addresses; nothing opens https. GLib reads the XDG variables once, so they are set before the
// first test uses it, and stay.
class fake_desktop {
 public:
  fake_desktop() {
    std::string pattern = (fs::temp_directory_path() / "oauth-desktop-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    fs::create_directories(folder_ / "data" / "applications");
    fs::create_directories(folder_ / "config");
    fs::create_directories(folder_ / "system");  // stands for /usr/share and /etc/xdg: empty
    set_browser("");
    std::ofstream(folder_ / "data" / "applications" / "test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser().string()
        << " %u\nMimeType=x-scheme-handler/http;\n";
    std::ofstream(folder_ / "config" / "mimeapps.list") << "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n";
    ::setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (folder_ / "system").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (folder_ / "system").c_str(), 1);
  }
  ~fake_desktop() { fs::remove_all(folder_); }
  fake_desktop(const fake_desktop&) = delete;
  fake_desktop& operator=(const fake_desktop&) = delete;

  fs::path browser() const { return folder_ / "browser"; }

  // A new file each time: a browser still running from the last test keeps its own.
  void set_browser(const std::string& script) {
    const fs::path part = folder_ / "browser.part";
    std::ofstream(part) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(part, fs::perms::owner_all);
    fs::rename(part, browser());
  }

 private:
  fs::path folder_;
};

fake_desktop& desktop() {
  static fake_desktop d;
  return d;
}

class OAuthLoopback : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "oauth-test-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    desktop().set_browser("exit 1");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The browser: a shell script given the address as $1; "$DIR" is the test's folder.
  void browser(const std::string& body) { desktop().set_browser("DIR='" + dir_.string() + "'\n" + body); }

  // A browser that only tells the test the address.
  void recording_browser() { browser(R"(printf '%s' "$1" > "$DIR/url.part" && mv "$DIR/url.part" "$DIR/url")"); }

  std::string written(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(dir_ / name) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return read_whole(dir_ / name);
  }

  std::string opened_url() { return written("url"); }

  std::uint16_t opened_port() {
    const std::string url = opened_url();
    const std::string host = "http://127.0.0.1:";
    EXPECT_EQ(url.rfind(host, 0), 0u) << url;
    return static_cast<std::uint16_t>(std::stoul(url.substr(host.size())));
  }

  std::future<fw::result<OAuthResult>> start(const std::string& url) {
    return std::async(std::launch::async, [url] { return oauth_loopback(url, 30); });
  }

  fs::path dir_;
};

TEST_F(OAuthLoopback, BrowserFollowsTheAddressWithThePortInIt) {
  // Browsers ask for an icon too; that must not end the wait.
  browser(R"(printf '%s' "$1" > "$DIR/url"
curl -s -o /dev/null "${1%%/callback*}/favicon.ico"
curl -s -D "$DIR/head" -o "$DIR/page" "$1"
touch "$DIR/done")");
  for (const char* placeholder : {"{port}", "%7Bport%7D"}) {
    SCOPED_TRACE(placeholder);
    const auto r =
        start(std::string("http://127.0.0.1:") + placeholder + "/callback?state=a%2Bb&code=x+y&scope=email").get();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->code, "x y");
    EXPECT_EQ(r->state, "a+b");
    EXPECT_EQ(r->error, std::nullopt);
    EXPECT_EQ(r->port, opened_port());
    written("done");
    expect_page(read_whole(dir_ / "head") + read_whole(dir_ / "page"), connected);
    for (const char* name : {"url", "head", "page", "done"}) fs::remove(dir_ / name);
  }
}

TEST_F(OAuthLoopback, OnlyTheRedirectEndsTheWait) {
  recording_browser();
  auto running = start("http://127.0.0.1:{port}/cb");
  const std::uint16_t port = opened_port();
  struct case_ {
    const char* name;
    std::string request;
  } others[] = {
      {"icon", get("/favicon.ico")},
      {"no query", get("/")},
      {"other keys", get("/cb?codes&xerror")},
      {"code only in a header", "GET /cb HTTP/1.1\r\nReferer: http://x/?code=1\r\n\r\n"},
      {"one word", "GET\r\n\r\n"},
      {"not UTF-8", std::string("\xFF\xFE\0 /?\xC3\r\n", 9)},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ask(port, c.request), not_found);
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  }
  // A connection closed before it says anything.
  ASSERT_EQ(ask(port, ""), not_found);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);

  // Code and error together: the failure page, and all three values.
  expect_page(ask(port, get("/cb?code=c1&error=access_denied&state=s1")), failed);
  const auto r = running.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->code, "c1");
  EXPECT_EQ(r->state, "s1");
  EXPECT_EQ(r->error, "access_denied");
  EXPECT_EQ(r->port, port);
}

TEST_F(OAuthLoopback, QueryValues) {
  recording_browser();
  const std::string long_prefix = "GET /cb?state=s&code=";
  struct case_ {
    const char* name;
    std::string request;
    std::optional<std::string> code, state, error;
  } cases[] = {
      {"decoded", get("/cb?state=a%2Bb&code=x+y"), "x y", "a+b", std::nullopt},
      {"later wins, no equals sign is empty", get("/cb?code=1&state=&code=2&state&other=9"), "2", "", std::nullopt},
      {"names are exact", get("/cb?Code=7&error=&STATE=s"), std::nullopt, std::nullopt, ""},
      {"UTF-8 and stray percent signs", get("/cb?code=%E2%9C%93&state=%ZZ%4"), "\u2713", "%ZZ%4", std::nullopt},
      {"invalid UTF-8 replaced", get("/cb?code=%FFok"), "\uFFFDok", std::nullopt, std::nullopt},
      {"runs of blanks, bare line feed", "GET   /cb?code=a%20b&state=s   HTTP/1.1\nHost: x\n\n", "a b", "s",
       std::nullopt},
      // Only the first 8192 bytes are read: the code is cut where the read stopped.
      {"request line cut", long_prefix + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n",
       std::string(8192 - long_prefix.size(), 'a'), "s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "url");
    auto running = start("http://127.0.0.1:{port}/cb");
    expect_page(ask(opened_port(), c.request), c.error ? failed : connected);
    const auto r = running.get();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->code, c.code);
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->error, c.error);
  }
}

// Refused before a port is taken or a program started.
TEST_F(OAuthLoopback, OnlyWebAddressesGoToTheBrowser) {
  recording_browser();
  struct case_ {
    const char* name;
    const char* url;
  } cases[] = {
      {"file", "file:///etc/passwd?port={port}"},
      {"javascript", "javascript:alert({port})"},
      {"data", "data:text/html,<a href=http://127.0.0.1:{port}/>"},
      {"mail", "mailto:me@example.com?port={port}"},
      {"no scheme", "127.0.0.1:{port}/cb"},
      {"scheme only", "http"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = oauth_loopback(c.url, 30);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Only web addresses (http or https) can be opened.");
  }
  EXPECT_FALSE(fs::exists(dir_ / "url"));
}

TEST_F(OAuthLoopback, NoProgramForTheAddress) {
  const auto r = oauth_loopback("https://127.0.0.1:{port}/cb", 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Couldn't open the browser: No web browser is set up on this computer.");
}

// The application closing ends the wait at once, wherever it is: for a connection, or for the
// request on one that says nothing (which then gets no 404: nothing is answered after the stop).
TEST_F(OAuthLoopback, StopEndsTheWait) {
  recording_browser();
  for (const bool silent_connection : {false, true}) {
    SCOPED_TRACE(silent_connection ? "reading a connection" : "waiting for a connection");
    fs::remove(dir_ / "url");
    fw::stop_signal stop;
    auto running = std::async(std::launch::async, [&stop] {
      const fw::stop_scope scope(stop);
      return oauth_loopback("http://127.0.0.1:{port}/cb", 900);
    });
    const std::uint16_t port = opened_port();
    int client = -1;
    if (silent_connection) {
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    std::this_thread::sleep_for(300ms);  // into the wait
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
    stop.request();
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "still waiting after the stop";
    const auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, fw::stopped_text);
    if (client >= 0) {
      // Closed (or reset, had the stop come before the accept), never a 404.
      char buf[64];
      EXPECT_LE(::recv(client, buf, sizeof buf, 0), 0) << "answered after the stop";
      ::close(client);
    }
  }
}

TEST(OAuth, WaitIsClamped) {
  struct case_ {
    std::uint64_t asked;
    std::int64_t waited;
  } cases[] = {{0, 30}, {5, 30}, {30, 30}, {31, 31}, {900, 900}, {3600, 900}, {UINT64_MAX, 900}};
  for (const auto& c : cases) EXPECT_EQ(oauth_wait(c.asked).count(), c.waited) << c.asked;
}

TEST(OAuth, PercentDecode) {
  struct case_ {
    const char* value;
    const char* decoded;
  } cases[] = {
      {"a%2Bb", "a+b"},     {"x+y", "x y"}, {"%2b%2B", "++"},  {"%c3%A9", "é"}, {"100%", "100%"},     {"%4", "%4"},
      {"%g1%1g", "%g1%1g"}, {"%%41", "%A"}, {"%ff", "\uFFFD"}, {"", ""},        {"a%20%2Fb", "a /b"}, {"%2", "%2"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.value), c.decoded) << c.value;
}

TEST(OAuth, KeysKeepTheirOrder) {
  const OAuthResult r{std::nullopt, "s", std::nullopt, 5};
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"code":null,"state":"s","error":null,"port":5})");
}

}  // namespace
}  // namespace vistrel::studio
