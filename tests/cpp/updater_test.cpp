// The self-updater against a loopback update server, with releases signed by the real minisign
// and a key made for the run: what a check accepts, that only a good signature replaces the file
// (and then keeps its mode), that every failure leaves the old file and nothing beside it, the
// bridge's progress events, and an executable that updates itself and starts again as the new one.

#include "fw/updater.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "calls.hpp"
#include "fw/app_bridge.hpp"
#include "fw/task_pool.hpp"
#include "fw/updater_bridge.hpp"
#include "loopback_http.hpp"
#include "test_paths.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Reads the file as raw bytes; a file that can't be opened reads as an empty string, because the
// stream iterator starts at its end.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates first, so a shorter payload never keeps the tail of an earlier write; sign reuses one
// file this way for every signature.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Wraps the text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen), so paths and the multi-line public key each pass as one argument.
// Example: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Exit status and everything the command wrote to stdout and stderr.
std::pair<int, std::string> run(const std::string& command) {
  std::string out;
  // The appended 2>&1 puts minisign's diagnostics into the text shown when an EXPECT on the result
  // fails. If popen itself fails, the result is -1 with no output.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the shell and returns its wait status; a child that didn't exit normally maps
  // to -1.
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// The shell builtin exits 0 only when minisign is on PATH.
bool have_minisign() { return run("command -v minisign").first == 0; }

// The secret key stays on disk in the suite's keys folder for later signing; public_text is what
// the updater receives as its public_key.
struct key_pair {
  fs::path secret;
  std::string public_text;  // the whole .pub file
};

// -G makes the pair, -W stores the secret key without a password so later signing never prompts,
// and -f overwrites files of the same name.
key_pair make_key(const fs::path& dir, const std::string& name) {
  key_pair k{dir / (name + ".key"), ""};
  const auto pub = dir / (name + ".pub");
  auto [rc, out] = run("minisign -G -W -f -p " + shell_quoted(pub) + " -s " + shell_quoted(k.secret));
  EXPECT_EQ(rc, 0) << out;
  k.public_text = read_file(pub);
  return k;
}

// The .minisig text for `bytes`, with `comment` as its trusted comment.
std::string sign(const fs::path& dir, const key_pair& key, std::string_view bytes, const std::string& comment,
                 bool legacy = false) {
  // Every signature goes through this one to-sign file, so calls to sign must not overlap.
  const auto file = dir / "to-sign";
  write_file(file, bytes);
  const auto sig = dir / "to-sign.minisig";
  // -l selects the legacy signature form that the LegacySignature case expects to be refused; -t
  // sets the trusted comment, which binds product, version and platform, as in "VISTREL 2.0.0
  // linux-x86_64".
  auto [rc, out] = run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quoted(key.secret) + " -m " +
                       shell_quoted(file) + " -x " + shell_quoted(sig) + " -t " + shell_quoted(comment));
  EXPECT_EQ(rc, 0) << out;
  return read_file(sig);
}

// A fixed seed gives the same bytes in every run, so signatures and failures reproduce.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// The one platform entry is keyed by platform name; the tests give its url either as a path on the
// same server, "/app", or as a full address.
json manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return {{"version", version},
          {"notes", "Faster maps."},
          {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
}

// A loopback update server whose answers the test sets by path.
class update_site {
 public:
  using route = std::function<void(loopback::exchange&)>;
  // The handler runs on the server's threads, so it copies the route under the lock and calls it
  // only after releasing the lock; a route that blocks, as in OneInstallAtATime, then doesn't hold
  // up set from the test thread.
  update_site()
      : server_([this](loopback::exchange& ex) {
          route r;
          {
            std::lock_guard lock(mutex_);
            // Only a target that exactly matches a path given to set finds a route; anything else
            // gets 404 with body "missing".
            if (auto it = routes_.find(ex.request.target); it != routes_.end()) r = it->second;
          }
          if (r)
            r(ex);
          else
            ex.respond({404, "Not Found", {}, "missing"});
        }) {}

  // Setting a path again replaces its route, which is how the cases swap the manifest or the
  // download published in SetUp.
  void set(const std::string& path, route r) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(r);
  }
  // The reason phrase is "OK" only for 200 and "Error" otherwise; the expected messages quote the
  // status number.
  void set(const std::string& path, int status, std::string body) {
    set(path, [status, body](loopback::exchange& ex) { ex.respond({status, status == 200 ? "OK" : "Error", {}, body}); });
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  std::mutex mutex_;
  std::map<std::string, route> routes_;
  // Declared last, the server is built after the mutex and the route map and destroyed before
  // them, so no handler outlives them.
  loopback::http_server server_;
};

// Public: the case tables below arrange the fixture from outside it.
class Updater : public testing::Test {
 public:
  // Static so that the two keys are made once per suite; public so that the case lambdas reach
  // them through Updater&.
  static inline fs::path keys;
  static inline key_pair release, other;

  static void SetUpTestSuite() {
    // Cleared for the whole process before any request, so none of these proxy variables is set
    // while the loopback requests run.
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(v);
    // Without minisign the keys stay empty, and SetUp then fails every test with the install hint.
    if (!have_minisign()) return;
    // The pid in the name keeps concurrent runs from sharing a keys folder.
    keys = fs::temp_directory_path() / ("vistrel-update-keys-" + std::to_string(::getpid()));
    fs::create_directories(keys);
    release = make_key(keys, "release");
    other = make_key(keys, "other");
  }
  static void TearDownTestSuite() { fs::remove_all(keys); }

  void SetUp() override {
    ASSERT_TRUE(have_minisign()) << "These tests sign releases with minisign: install it (apt-get install minisign).";
    dir = fs::temp_directory_path() / ("vistrel-update-" + std::to_string(::getpid()));
    // Removed first, in case an earlier run with the same pid left a folder behind.
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    // Others may pass through: the read-only case runs as another user when the tests run as root.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // The folder is listable and searchable by others so that the child running as another user in
    // the read-only case can reach the target.
    fs::permissions(dir / "bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    target = dir / "bin" / "app";
    write_file(target, "the old build");
    ::chmod(target.c_str(), 0751);
    // A successful install is expected to give the target a new inode (see
    // InstallsASignedBuildKeepingTheMode), so the same inode together with the old bytes shows the
    // file was never replaced.
    old_inode = inode();
    // 600 KiB: well past the 100 KiB caps of the size cases, and the chunked route cuts it into
    // six pieces of 100000 and one of 14400.
    build = random_bytes(600 * 1024, 7);
    // Signed for the product, version and platform that options() and the manifest below name.
    good_signature = sign(keys, release, build, "VISTREL 2.0.0 linux-x86_64");
    site.set("/app", 200, build);
    publish(manifest("2.0.0", "/app", good_signature));
  }
  void TearDown() override {
    ::chmod((dir / "bin").c_str(), 0755);
    fs::remove_all(dir);
  }

  void publish(const json& m) { site.set("/latest.json", 200, m.dump()); }

  // current_version 1.0.0 makes the published 2.0.0 newer; platform is fixed to match the manifest
  // key whatever the host is, and target points at the fixture's file.
  fw::updater_options options() {
    return {.manifest_url = site.url("/latest.json"),
            .public_key = release.public_text,
            .product_name = "VISTREL",
            .current_version = "1.0.0",
            .platform = "linux-x86_64",
            .target = target};
  }

  // If stat fails, st stays zeroed, so a missing target reads as inode 0 and differs from
  // old_inode.
  ino_t inode() const {
    struct stat st {};
    ::stat(target.c_str(), &st);
    return st.st_ino;
  }

  // The old file is there as it was, and nothing else is in its folder.
  void expect_untouched() {
    EXPECT_EQ(inode(), old_inode);
    EXPECT_EQ(read_file(target), "the old build");
    std::vector<std::string> names;
    // A listing with any other name catches a temporary or partial file left beside the target.
    for (const auto& e : fs::directory_iterator(dir / "bin")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"app"});
  }

  fs::path dir, target;
  ino_t old_inode = 0;
  std::string build, good_signature;
  update_site site;
};

TEST_F(Updater, InstallsASignedBuildKeepingTheMode) {
  fw::updater u(options());
  auto found = u.check();
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "2.0.0");
  EXPECT_EQ((*found)->notes, "Faster maps.");

  // announced starts at 1, not 0, so the later check shows started was really called with the
  // size.
  std::uint64_t announced = 1, received = 0;
  bool finished = false;
  auto done = u.install({.started = [&](std::uint64_t n) { announced = n; },
                         .progress = [&](std::uint64_t n) { received += n; },
                         .finished = [&] { finished = true; }});
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_file(target), build);
  EXPECT_NE(inode(), old_inode);
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The mask keeps the setuid, setgid and sticky bits too, so the whole 0751 mode from SetUp must
  // survive the replacement.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(announced, build.size());
  EXPECT_EQ(received, build.size());
  EXPECT_TRUE(finished);
  EXPECT_EQ(fs::directory_iterator(dir / "bin")->path().filename(), "app");
}

// What a check answers for manifests it must not take.
struct check_case {
  // Also the test's name suffix and what PrintTo shows.
  const char* name;
  std::function<void(Updater&)> serve;  // changes what the site publishes
  const char* error;                    // nullptr: no update, and nothing pending
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const check_case& c, std::ostream* os) { *os << c.name; }

class UpdaterCheck : public Updater, public testing::WithParamInterface<check_case> {};

TEST_P(UpdaterCheck, RefusesOrFindsNothing) {
  fw::updater u(options());
  // A check that found the good update first, so a later answer's effect on it shows.
  ASSERT_TRUE(u.check());
  ASSERT_TRUE(u.pending());
  GetParam().serve(*this);
  auto found = u.check();
  if (GetParam().error) {
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text, GetParam().error);
  } else {
    // A check that succeeds without an update clears the update found before, so install then
    // refuses.
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_FALSE(*found);
    EXPECT_FALSE(u.pending());
    EXPECT_EQ(u.install().error().text, fw::text_no_pending_update);
  }
  // Whatever the answer, nothing was downloaded, so the target and its folder are unchanged.
  expect_untouched();
}

// The last lambda names each instance after its case, as in
// Cases/UpdaterCheck.RefusesOrFindsNothing/OtherKey, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterCheck,
    testing::Values(
        check_case{"NotNewer",
                   [](Updater& t) { t.publish(manifest("1.0.0", "/app", sign(t.keys, t.release, t.build, "VISTREL 1.0.0 linux-x86_64"))); },
                   nullptr},
        check_case{"NoEntryForThisMachine",
                   [](Updater& t) {
                     // The update exists only for another platform, which counts as no update
                     // rather than an error.
                     t.publish({{"version", "2.0.0"}, {"platforms", {{"linux-aarch64", {{"url", "/app"}, {"signature", t.good_signature}}}}}});
                   },
                   nullptr},
        check_case{"OtherKey",
                   [](Updater& t) { t.publish(manifest("2.0.0", "/app", sign(t.keys, t.other, t.build, "VISTREL 2.0.0 linux-x86_64"))); },
                   "The update is signed with another key."},
        check_case{"LegacySignature",
                   [](Updater& t) {
                     t.publish(manifest("2.0.0", "/app", sign(t.keys, t.release, t.build, "VISTREL 2.0.0 linux-x86_64", true)));
                   },
                   "The update is signed in an old form that isn't accepted."},
        // An old release's genuine signature served as a newer version.
        check_case{"OtherVersionInTrustedComment",
                   [](Updater& t) { t.publish(manifest("2.0.0", "/app", sign(t.keys, t.release, t.build, "VISTREL 1.5.0 linux-x86_64"))); },
                   "The update's signature is for another version."},
        check_case{"ChangedTrustedComment",
                   [](Updater& t) {
                     // Base64 lines can't contain '.', so the first "2.0.0" in the .minisig text
                     // lies in the trusted comment line.
                     auto sig = t.good_signature;
                     sig.replace(sig.find("2.0.0"), 5, "3.0.0");
                     // The manifest's version matches the edited comment, so only the signature
                     // over that comment can catch the change.
                     t.publish(manifest("3.0.0", "/app", sig));
                   },
                   "The update's signature doesn't match."},
        check_case{"VersionNotDotted",
                   [](Updater& t) { t.publish(manifest("2.0.0-beta", "/app", t.good_signature)); },
                   "The update information isn't valid."},
        check_case{"BadJson", [](Updater& t) { t.site.set("/latest.json", 200, "{\"version\": \"2.0.0\","); },
                   "The update information isn't valid."},
        check_case{"NotFound", [](Updater& t) { t.site.set("/latest.json", 404, "gone"); },
                   "The update server answered with an error (404)."},
        check_case{"ServerError", [](Updater& t) { t.site.set("/latest.json", 500, "oops"); },
                   "The update server answered with an error (500)."},
        check_case{"ForeignPlainHttp",
                   [](Updater& t) { t.publish(manifest("2.0.0", "http://downloads.example.com/app", t.good_signature)); },
                   "The update's download address isn't secure."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Updater, AFailedCheckKeepsTheUpdateFoundBefore) {
  fw::updater u(options());
  ASSERT_TRUE(u.check());
  site.set("/latest.json", 500, "oops");
  EXPECT_FALSE(u.check());
  ASSERT_TRUE(u.pending());
  EXPECT_EQ(u.pending()->version, "2.0.0");
}

// Installs that fail after a good check: each replaces nothing and leaves nothing behind.
struct install_case {
  const char* name;
  std::function<void(Updater&, fw::updater_options&)> arrange;
  // The exact text that install must fail with.
  const char* error;
};

void PrintTo(const install_case& c, std::ostream* os) { *os << c.name; }

class UpdaterInstall : public Updater, public testing::WithParamInterface<install_case> {};

TEST_P(UpdaterInstall, ReplacesNothing) {
  auto o = options();
  // Runs before the updater is built, so changes to options such as max_bytes take effect; route
  // changes replace the /app served in SetUp.
  GetParam().arrange(*this, o);
  fw::updater u(o);
  ASSERT_TRUE(u.check());
  auto done = u.install();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, GetParam().error);
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterInstall,
    testing::Values(
        install_case{"FlippedByte",
                     [](Updater& t, fw::updater_options&) {
                       auto bad = t.build;
                       // Flipping the low bit of the middle byte keeps the length, so only the
                       // signature over the downloaded bytes can tell.
                       bad[bad.size() / 2] ^= 0x01;
                       t.site.set("/app", 200, bad);
                     },
                     "The update's signature doesn't match, so nothing was changed."},
        install_case{"CutOffBody",
                     [](Updater& t, fw::updater_options&) {
                       t.site.set("/app", [&t](loopback::exchange& ex) {
                         // Announces the full length but sends half and then closes, so only a
                         // comparison with Content-Length shows the body is short.
                         ex.send_raw("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(t.build.size()) + "\r\n\r\n" +
                                     t.build.substr(0, t.build.size() / 2));
                         ex.close_after();
                       });
                     },
                     "The download ended early, so nothing was changed."},
        install_case{"DownloadGone", [](Updater& t, fw::updater_options&) { t.site.set("/app", 404, "gone"); },
                     "The update server answered with an error (404)."},
        // By the announced length, before any byte is written.
        install_case{"LargerThanAnnounced",
                     [](Updater&, fw::updater_options& o) { o.max_bytes = 100 * 1024; },
                     "The update is larger than allowed."},
        // With no length announced, as soon as the bytes pass the cap.
        install_case{"LargerWhileStreaming",
                     [](Updater& t, fw::updater_options& o) {
                       o.max_bytes = 100 * 1024;
                       t.site.set("/app", [&t](loopback::exchange& ex) {
                         // With no Content-Length and Connection: close, the body ends only when
                         // the connection closes, so only a running count of bytes can pass the
                         // cap.
                         ex.send_raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + t.build);
                         ex.close_after();
                       });
                     },
                     "The update is larger than allowed."}),
    [](const auto& info) { return std::string(info.param.name); });

// An unwritable folder: what a system-wide installation looks like to its user. Root writes
// anywhere, so as root the install runs in a child that has become nobody.
TEST_F(Updater, UnwritableFolderSaysToUseThePackageManager) {
  ::chmod((dir / "bin").c_str(), 0555);
  fw::updater u(options());
  ASSERT_TRUE(u.check());
  std::string error;
  if (::geteuid() != 0) {
    error = u.install().error().text;
  } else {
    // The child's EXPECTs wouldn't reach the parent's results, so its message comes back through
    // this pipe.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The forked child works on its copy of u, which still holds the update found by the check
    // above.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      // Sent if dropping privileges fails, so the parent's comparison shows that instead of an
      // empty string.
      std::string text = "(could not become nobody)";
      // The group is dropped before the user, because once the process is no longer root setgid
      // would be refused.
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        auto done = u.install();
        text = done ? "(installed)" : done.error().text;
      }
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    // EOF comes only after the parent has closed its own write end and the child has exited.
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(error, "VISTREL was installed for all users; update it with your package manager.");
  expect_untouched();
}

TEST_F(Updater, OneInstallAtATime) {
  // asked tells the test the first install has reached the download; release_body holds that
  // response back until the second install has been refused.
  std::promise<void> asked, release_body;
  // Shared so that the route's copy of the future can wait on it.
  auto released = release_body.get_future().share();
  site.set("/app", [&, released](loopback::exchange& ex) {
    // A second download request would set this promise again and throw, so the second install must
    // fail before it downloads anything.
    asked.set_value();
    released.wait();
    ex.respond({200, "OK", {}, build});
  });
  fw::updater u(options());
  ASSERT_TRUE(u.check());
  auto first = std::async(std::launch::async, [&] { return u.install(); });
  asked.get_future().wait();
  EXPECT_EQ(u.install().error().text, "An update is already being installed.");
  release_body.set_value();
  auto done = first.get();
  EXPECT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_file(target), build);
}

struct events_seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> list;
  // The emitter captures this, so the events_seen must outlive every call that may emit; the mutex
  // guards against events arriving from pool threads.
  fw::emitter emitter() {
    return fw::emitter([this](std::string event, std::string payload) {
      std::lock_guard lock(mutex);
      list.emplace_back(std::move(event), json::parse(payload));
    });
  }
};

// Through the bridge, from a server that sends no length (chunked): started with 0, the chunks
// adding up to the whole file, then finished.
TEST_F(Updater, BridgeReportsAChunkedDownload) {
  site.set("/app", [this](loopback::exchange& ex) {
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each piece's size goes out in hex; the last one, 14400 bytes, is written as 3840.
    for (std::size_t at = 0; at < build.size(); at += 100'000) {
      const auto piece = build.substr(at, 100'000);
      std::ostringstream size;
      size << std::hex << piece.size();
      out += size.str() + "\r\n" + piece + "\r\n";
    }
    // The zero-size chunk ends the body.
    ex.send_raw(out + "0\r\n\r\n");
  });
  fw::task_pool pool(2);
  auto bridge = fw::make_updater_bridge(pool, std::make_shared<fw::updater>(options()));
  // Configured because options() carries a public key.
  EXPECT_EQ(calls::call(*bridge, "configured", json::object()).payload, "true");
  // Before any check there is nothing pending, so install is refused at once.
  EXPECT_EQ(calls::call(*bridge, "install", json::object()).payload, fw::text_no_pending_update);
  const auto found = calls::call(*bridge, "check", json::object());
  ASSERT_TRUE(found.ok) << found.payload;
  EXPECT_EQ(found.value(), (json{{"version", "2.0.0"}, {"notes", "Faster maps."}}));

  events_seen seen;
  auto [inv, answer] = calls::make("plugin:updater|install", json::object());
  inv.events = seen.emitter();
  ASSERT_TRUE(bridge->handle("install", inv));
  const auto done = calls::settle(answer);
  ASSERT_TRUE(done.ok) << done.payload;
  // At least started, one progress event and finished.
  ASSERT_GE(seen.list.size(), 3u);
  // Without an announced length the total is reported as 0.
  EXPECT_EQ(seen.list.front(), (std::pair<std::string, json>{"updater:started", {{"contentLength", 0}}}));
  EXPECT_EQ(seen.list.back().first, "updater:finished");
  std::uint64_t sum = 0;
  // Every event between the first and the last must be progress.
  for (std::size_t i = 1; i + 1 < seen.list.size(); ++i) {
    EXPECT_EQ(seen.list[i].first, "updater:progress");
    sum += seen.list[i].second["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(sum, build.size());
  EXPECT_EQ(read_file(target), build);
}

TEST(UpdaterSetUp, ABuildWithoutAKeyNeverChecks) {
  loopback::http_server site([](loopback::exchange& ex) { ex.respond({200, "OK", {}, "{}"}); });
  // No public_key is set, which leaves the updater unconfigured.
  fw::updater u({.manifest_url = site.url("/latest.json"), .product_name = "VISTREL", .current_version = "1.0.0"});
  EXPECT_FALSE(u.configured());
  EXPECT_EQ(u.check().error().text, "Updates aren't set up in this build.");
  // Not configured means the check fails before any request is made.
  EXPECT_TRUE(site.requests().empty());
}

TEST(AppBridge, AnswersTheVersion) {
  fw::app application;
  auto bridge = fw::make_app_bridge(application, "1.4.2");
  EXPECT_EQ(calls::call(*bridge, "version", json::object()).value(), "1.4.2");
}

TEST(UpdaterVersions, CompareByDottedNumbers) {
  using std::strong_ordering;
  // Parts compare as numbers, not text: 10 is greater than 9.
  EXPECT_EQ(fw::compare_versions("1.10.0", "1.9.9"), strong_ordering::greater);
  // Missing trailing parts count as zero.
  EXPECT_EQ(fw::compare_versions("1.2", "1.2.0"), strong_ordering::equal);
  EXPECT_EQ(fw::compare_versions("1.2.0", "1.2.1"), strong_ordering::less);
  // Each malformed string yields a result that tests false.
  for (const char* bad : {"", "1..2", "1.2.", "v1.2", "1.2-rc1", " 1.2", "1.+2"})
    EXPECT_FALSE(fw::compare_versions(bad, "1.0.0")) << bad;
}

// A small program built twice, as 1.0.0 and 2.0.0: started as 1.0.0 through a link, it updates its
// own file and starts again through the path it took at start, and then it is 2.0.0.
TEST_F(Updater, AnExecutableUpdatesItselfAndRestartsAsTheNewBuild) {
  const std::string v2 = read_file(test_paths::update_helper_v2());
  // Version 1.0.0 takes the place of the fixture's old build at the target.
  fs::copy_file(test_paths::update_helper_v1(), target, fs::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
  const auto link = dir / "app-link";
  // Started through this link, the helper exercises restarting through the path it took at start
  // rather than through the target's own path.
  fs::create_symlink(target, link);
  site.set("/app", 200, v2);
  publish(manifest("2.0.0", "/app", sign(keys, release, v2, "HELPER 2.0.0 linux-x86_64")));

  auto [rc, out] = run(shell_quoted(link) + " update " + shell_quoted(site.url("/latest.json")) + " " + shell_quoted(release.public_text));
  EXPECT_EQ(rc, 0) << out;
  // Version 1.0.0 prints, installs and execs with "updated", so the 2.0.0 build prints its version
  // and then, seeing no "update" argument, exits 0.
  EXPECT_EQ(out, "version 1.0.0\nversion 2.0.0\n");
  // The link is still a link, so the install replaced the file it points to, not the link itself.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), v2);
}

}  // namespace
