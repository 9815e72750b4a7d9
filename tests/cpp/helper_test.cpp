// The helper process behind the photo, mail-reading and trademark commands: a helper that dies
// mid-job, the next one, ending it mid-job, its idle end, the folders it works in, and the
// keyring entries it gets from this process.

#include "helper/helper.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fw/paths.hpp"
#include "fw/stop.hpp"
#include "image_fixtures.hpp"
#include "keyring_hold.hpp"
#include "lib/dispatch.hpp"
#include "secrets/secrets.hpp"

namespace vistrel::helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Collects the events an emitter delivers, which may come from another thread, and signals the
// first one so a test can wait until the helper is mid-job.
struct recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  // Set only once, when the first event is stored; the size check below keeps later events from
  // setting it again, which std::promise would reject by throwing.
  std::promise<void> first;
  fw::emitter emitter() {
    return fw::emitter([this](std::string event, std::string payload) {
      std::lock_guard lock(mutex);
      // The payload is parsed into ordered_json so its keys keep the order the command wrote them,
      // which the dump comparison in the first test depends on.
      events.emplace_back(std::move(event), nlohmann::ordered_json::parse(payload));
      if (events.size() == 1) first.set_value();
    });
  }
};

// A process that is gone and reaped: signal 0 finds nothing.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Helper : public testing::Test {
 protected:
  // Each test gets a fresh folder named after this process id, and the cache root is pointed
  // inside it, so helper output lands under root/cache/<app id>.
  void SetUp() override {
    fixtures::start();
    root = fs::temp_directory_path() / ("vistrel-helper-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "in");
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    fw::set_app_id("com.vistrel.test");
  }
  void TearDown() override {
    // Puts back the idle time that AnIdleHelperEndsAndIsReaped shortens, so the next test starts
    // with the longer value.
    set_idle_time(30s);
    fs::remove_all(root);
  }

  static fw::result<lib::answer_json> run(const char* name, const json& args, const fw::emitter& events = {}) {
    const lib::command* c = lib::find_command(name);
    EXPECT_NE(c, nullptr) << name;
    return c->run(args, name, events);
  }

  // Lists the same source photo copies times, under keys k0, k1 and so on; for example, copies 2
  // gives keys k0 and k1 and a progress total of 2.
  json resize_args(const std::string& job, std::size_t copies) const {
    json items = json::array();
    for (std::size_t i = 0; i < copies; ++i) items.push_back({{"src", (root / "in" / "a.jpg").string()}, {"key", "k" + std::to_string(i)}});
    return {{"job", job}, {"items", items}, {"largePx", 2048}, {"thumbPx", 300}, {"full", false}, {"watermark", nullptr}};
  }

  fs::path root;
};

TEST_F(Helper, AHelperKilledMidJobFailsThatCommandAndTheNextCommandStartsANewOne) {
  fixtures::write_photo(root / "in" / "a.jpg", 4000, 3000);
  recorded progress;
  auto first = progress.first.get_future();
  std::optional<fw::result<lib::answer_json>> killed;
  // Sixty copies of a 4000x3000 photo keep the helper busy long enough for it to be killed after
  // its first progress event.
  std::thread job([&] { killed.emplace(run("resize_images", resize_args("long", 60), progress.emitter())); });
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "no progress from the helper";
  const pid_t pid = running_pid();
  ASSERT_GT(pid, 0);
  // Sends SIGKILL straight to the helper pid, outside the command's own control, so the running
  // command must notice the death itself.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  job.join();
  ASSERT_FALSE(*killed);
  EXPECT_EQ(killed->error().text, "The helper process stopped unexpectedly (Killed) before this was done. Try again.");
  // gone() requires ESRCH, which an unreaped zombie does not give, so this checks that the dead
  // helper was waited for.
  EXPECT_TRUE(gone(pid)) << "the killed helper was not reaped";

  recorded again;
  const auto made = run("resize_images", resize_args("short", 2), again.emitter());
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(made->size(), 2u);
  // The next command starts a new helper, so its pid is nonzero and differs from the killed one.
  EXPECT_NE(running_pid(), pid);
  EXPECT_NE(running_pid(), 0);
  // Events come through in order, their keys as the command wrote them.
  ASSERT_EQ(again.events.size(), 2u);
  EXPECT_EQ(again.events[1].first, "resize-progress");
  // Two copies produce two events, and the second one reports done 2 of total 2 for job short.
  EXPECT_EQ(again.events[1].second.dump(), R"({"job":"short","done":2,"total":2})");
}

// Ending the helper (as closing the window does) fails the call, and the helper stops its job
// before it goes: neither a half-written archive nor a temporary file is left.
TEST_F(Helper, EndingTheHelperMidZipLeavesNoFileBehind) {
  // Photos that must be converted, so the archive takes a while to make.
  fixtures::write_photo(root / "in" / "a.png", 1600, 1200);
  // Two hundred items that all point at one PNG, which must be converted, so the archive is still
  // in progress when stop() arrives.
  json items = json::array();
  for (int i = 0; i < 200; ++i)
    items.push_back({{"src", (root / "in" / "a.png").string()}, {"name", "p" + std::to_string(i)}});
  recorded progress;
  auto first = progress.first.get_future();
  std::optional<fw::result<lib::answer_json>> ended;
  std::thread job([&] {
    ended.emplace(run("zip_photos", {{"job", "z"}, {"items", items}, {"fileName", "all.zip"}}, progress.emitter()));
  });
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "no progress from the helper";
  const pid_t pid = running_pid();
  ASSERT_GT(pid, 0);
  // Ends the helper while the zip command is still waiting on it.
  stop();
  job.join();
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().text, fw::stopped_text);
  {
    std::lock_guard lock(progress.mutex);
    // Fewer events than items shows that the job was cut off rather than finished before the stop.
    EXPECT_LT(progress.events.size(), items.size()) << "the archive was finished before the helper was ended";
  }
  // Polls up to 100 times at 50 ms, so about 5 seconds, for the helper to exit and be reaped.
  for (int i = 0; i < 100 && !gone(pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone(pid));
  const fs::path folder = root / "cache" / "com.vistrel.test" / "galleries" / "z";
  // Any entry left in job folder z fails the test; directory_iterator throws if the folder itself
  // is missing.
  for (const auto& e : fs::directory_iterator(folder)) ADD_FAILURE() << "left " << e.path();
}

TEST_F(Helper, AnIdleHelperEndsAndIsReaped) {
  // A short idle time lets the helper end well inside the 5-second polling window below.
  set_idle_time(200ms);
  // An operation of the helper's own starts it as well as a command does.
  const auto missing = call("decodes", {{"path", (root / "in" / "none.jpg").string()}});
  ASSERT_FALSE(missing);
  // The error for a missing source file names that file.
  EXPECT_NE(missing.error().text.find("none.jpg"), std::string::npos) << missing.error().text;
  const pid_t pid = running_pid();
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && !gone(pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gone(pid));
  // Once the idle helper has gone, running_pid reports 0, meaning no helper is running.
  EXPECT_EQ(running_pid(), 0);
}

TEST_F(Helper, AChangedFolderOrApplicationIdGetsAHelperThatUsesIt) {
  fixtures::write_photo(root / "in" / "a.jpg", 40, 30);
  ASSERT_TRUE(run("resize_images", resize_args("j", 1)));
  const pid_t before = running_pid();
  // Output goes to cache root, then app id, then galleries, then job, then l- followed by the key
  // and .jpg.
  EXPECT_TRUE(fs::exists(root / "cache" / "com.vistrel.test" / "galleries" / "j" / "l-k0.jpg"));

  ::setenv("XDG_CACHE_HOME", (root / "other").c_str(), 1);
  ASSERT_TRUE(run("resize_images", resize_args("j", 1)));
  EXPECT_TRUE(fs::exists(root / "other" / "com.vistrel.test" / "galleries" / "j" / "l-k0.jpg"));
  // A changed XDG_CACHE_HOME makes the next command start a different helper, which writes under
  // the new root.
  EXPECT_NE(running_pid(), before);

  fw::set_app_id("com.vistrel.other");
  ASSERT_TRUE(run("resize_images", resize_args("j", 1)));
  EXPECT_TRUE(fs::exists(root / "other" / "com.vistrel.other" / "galleries" / "j" / "l-k0.jpg"));
}

TEST_F(Helper, BadArgumentsAreRefusedAsByALocalCommand) {
  const struct {
    json args;
    const char* text;
  } cases[] = {
      {{{"job", "j"}, {"items", 5}, {"fileName", "a.zip"}},
       "invalid args `items` for command `zip_photos`: expected a list, found a number"},
      {{{"job", "j"}, {"items", json::array()}}, "invalid args `fileName` for command `zip_photos`: missing required key `fileName`"},
  };
  // Each case must throw lib::bad_args; if run returns at all, the arguments were not refused.
  for (const auto& c : cases) {
    try {
      (void)run("zip_photos", c.args);
      ADD_FAILURE() << "not refused: " << c.args;
    } catch (const lib::bad_args& e) {
      EXPECT_EQ(e.text, c.text);
    }
  }
}

// The helper reads the keyring through this process: what this process saved (and cached) is
// what the helper sees.
TEST_F(Helper, KeyringEntriesComeFromTheWindowsProcess) {
  const json day = {{"day", "240103"}, {"state", "NY"}, {"since", "20240101"}};
  const vistrel::test::keyring_hold keyring{{"uspto_api_key", true}};
  // Stores a key the command cannot use; the error then mentions the USPTO API key but is not the
  // text shown when no key is saved.
  ASSERT_TRUE(secrets::secret_set("uspto_api_key", std::string("bad\x01key")));
  const auto bad = run("uspto_trademarks_day", day);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("USPTO API key"), std::string::npos) << bad.error().text;
  EXPECT_NE(bad.error().text, "Add your USPTO API key in Settings → Integrations first.");

  // Once this process deletes the entry, the helper gives the missing-key text, so it sees the
  // entry as this process now holds it.
  ASSERT_TRUE(secrets::secret_delete("uspto_api_key"));
  const auto none = run("uspto_trademarks_day", day);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "Add your USPTO API key in Settings → Integrations first.");
}

}  // namespace
}  // namespace vistrel::helper
