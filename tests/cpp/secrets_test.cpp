// The keychain against a real gnome-keyring on a private session bus (see the test script).
// secret-tool stands in for "another program": it reads and changes the same items without
// going through our cache.

#include "secrets/secrets.hpp"

#include "keyring_hold.hpp"
#include "lib/config.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

// Fault injection for the poisoning test: the next allocation of exactly this many bytes, after
// `allocations_to_pass` others of that size, throws. Zero means disarmed.
static std::atomic<std::size_t> fail_allocation_of{0};
static std::atomic<int> allocations_to_pass{0};

void* operator new(std::size_t n) {
  if (n != 0 && fail_allocation_of.load(std::memory_order_relaxed) == n &&
      allocations_to_pass.fetch_sub(1, std::memory_order_relaxed) <= 0) {
    std::size_t expected = n;
    if (fail_allocation_of.compare_exchange_strong(expected, 0)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Out of line: once inlined, g++ 12 takes this free() for a mismatch with operator new.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vistrel::secrets;

const std::string absent = "<absent>";
const std::string mask = "••••••••";

// What a call answered, as one comparable string.
std::string said(const fw::result<std::optional<std::string>>& r) {
  if (!r) return "<failed: " + r.error().text + ">";
  return *r ? **r : absent;
}
std::string said(const fw::result<void>& r) { return r ? "<done>" : "<failed: " + r.error().text + ">"; }

// A name no other test (or earlier run against the same keyring) has used.
std::string fresh(const std::string& base) {
  static int counter = 0;
  return base + "." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

std::string tool_args(const std::string& name) {
  return std::string(" service '") + vistrel::config::app_id + "' account '" + name + "'";
}

void tool_store(const std::string& name, const std::string& value) {
  FILE* p = popen(("secret-tool store --label=outside" + tool_args(name)).c_str(), "w");
  ASSERT_NE(p, nullptr);
  std::fwrite(value.data(), 1, value.size(), p);
  ASSERT_EQ(pclose(p), 0) << "secret-tool store " << name;
}

void tool_clear(const std::string& name) {
  ASSERT_EQ(std::system(("secret-tool clear" + tool_args(name)).c_str()), 0) << "secret-tool clear " << name;
}

// What the keyring itself holds, bypassing the cache.
std::string tool_lookup(const std::string& name) {
  FILE* p = popen(("secret-tool lookup" + tool_args(name) + " 2>/dev/null").c_str(), "r");
  if (!p) return "<popen failed>";
  std::string out;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : absent;
}

// Values that must survive the round trip byte for byte.
struct odd_value {
  const char* name;
  std::string value;
};
const odd_value odd_values[] = {
    {"empty", ""},
    {"surrounding blanks", "  pass word \t"},
    {"newlines", "\nline one\r\nline two\n"},
    {"non-ASCII", "pässwörd ✓ 鍵 🔑"},
    {"quotes and backslashes", R"(a"b'c\d)"},
};

TEST(Keychain, NeverStoredIsAbsentAndTheAbsenceIsCached) {
  const auto name = fresh("never");
  EXPECT_EQ(said(read(name)), absent);

  tool_store(name, "appeared later");
  EXPECT_EQ(said(read(name)), absent);
  EXPECT_EQ(said(secret_get(name)), absent);
}

TEST(Keychain, SetReplaceAndDeleteReachTheKeyringAndTheCache) {
  const auto name = fresh("lifecycle");

  ASSERT_EQ(said(secret_set(name, "first")), "<done>");
  EXPECT_EQ(said(read(name)), "first");
  EXPECT_EQ(tool_lookup(name), "first");

  ASSERT_EQ(said(secret_set(name, "second")), "<done>");
  EXPECT_EQ(said(read(name)), "second");
  EXPECT_EQ(tool_lookup(name), "second");

  ASSERT_EQ(said(secret_delete(name)), "<done>");
  EXPECT_EQ(said(read(name)), absent);
  EXPECT_EQ(tool_lookup(name), absent);

  // Deleting again, and deleting what was never there, are both done.
  EXPECT_EQ(said(secret_delete(name)), "<done>");
  const auto never = fresh("delete-never");
  EXPECT_EQ(said(secret_delete(never)), "<done>");
  EXPECT_EQ(said(read(never)), absent);
}

TEST(Keychain, DeleteOfAnUncachedItemRemovesIt) {
  // The item exists only in the keyring; the delete must still clear it and cache absent.
  const auto name = fresh("delete-uncached");
  tool_store(name, "from outside");
  ASSERT_EQ(said(secret_delete(name)), "<done>");
  EXPECT_EQ(tool_lookup(name), absent);
  EXPECT_EQ(said(read(name)), absent);
}

TEST(Keychain, ADeleteRacingAnotherProgramsDeleteIsDone) {
  // Another program clears the same item over and over while this one saves and deletes it: a
  // delete whose item vanished between finding and deleting it is still done.
  const auto name = fresh("delete-race");
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop) std::system(("secret-tool clear" + tool_args(name) + " 2>/dev/null").c_str());
  });
  int failed = 0;
  std::string first;
  for (int i = 0; i < 150; ++i) {
    if (!secret_set(name, "v" + std::to_string(i))) continue;  // may meet the other's clear too
    const auto r = secret_delete(name);
    if (!r && !failed++) first = r.error().text;
  }
  stop = true;
  other.join();
  EXPECT_EQ(failed, 0) << first;
}

TEST(Keychain, ValuesAreStoredExactlyBothWays) {
  for (const auto& c : odd_values) {
    SCOPED_TRACE(c.name);
    // Ours to the keyring.
    const auto written = fresh("exact-write");
    ASSERT_EQ(said(secret_set(written, c.value)), "<done>");
    EXPECT_EQ(tool_lookup(written), c.value);
    EXPECT_EQ(said(read(written)), c.value);

    // The keyring to ours: an item another client wrote with the same two attributes.
    const auto found = fresh("exact-read");
    tool_store(found, c.value);
    EXPECT_EQ(said(read(found)), c.value);
  }
}

TEST(Keychain, AValueHoldingNulReachesTheKeyringWhole) {
  // What a later run reads comes from the keyring, not from this run's cache.
  const auto name = fresh("nul");
  const std::string value("before\0after", 12);
  ASSERT_EQ(said(secret_set(name, value)), "<done>");
  const SecretSchema any = {vistrel::config::app_id, SECRET_SCHEMA_DONT_MATCH_NAME,
                            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                             {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                             {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  SecretValue* stored = secret_password_lookup_binary_sync(&any, nullptr, nullptr, "service", vistrel::config::app_id,
                                                           "account", name.c_str(), nullptr);
  ASSERT_NE(stored, nullptr);
  gsize length = 0;
  const gchar* bytes = secret_value_get(stored, &length);
  EXPECT_EQ(std::string(bytes, length), value);
  secret_value_unref(stored);
}

TEST(Keychain, RepeatedReadsAreServedFromTheCache) {
  const auto name = fresh("cached");
  tool_store(name, "original");
  ASSERT_EQ(said(read(name)), "original");

  // Changed and then removed behind the cache's back: the cache still answers.
  tool_store(name, "changed outside");
  EXPECT_EQ(said(read(name)), "original");
  tool_clear(name);
  ASSERT_EQ(tool_lookup(name), absent);
  EXPECT_EQ(said(read(name)), "original");

  // Our own write refreshes the cache.
  ASSERT_EQ(said(secret_set(name, "rewritten")), "<done>");
  EXPECT_EQ(said(read(name)), "rewritten");
  EXPECT_EQ(tool_lookup(name), "rewritten");
}

TEST(Keychain, CoreEntriesNeverLeaveTheCoreThroughSecretGet) {
  // The app's own names: the mail and hosting tests of other programs save them too, side by side.
  const vistrel::test::keyring_hold keyring{
      {"smtp_password", true}, {"imap_password", true}, {"sftp_password", true}, {"uspto_api_key", true}};
  struct case_ {
    const char* name;
    std::optional<std::string> saved;
    std::string from_secret_get;
  };
  const case_ cases[] = {
      {"smtp_password", " smtp pw ", mask},
      {"imap_password", "", ""},
      {"sftp_password", std::nullopt, absent},
      {"uspto_api_key", "k", mask},  // one character is still the full mask
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(said(c.saved ? secret_set(c.name, *c.saved) : secret_delete(c.name)), "<done>");
    EXPECT_EQ(said(secret_get(c.name)), c.from_secret_get);
    EXPECT_EQ(said(read(c.name)), c.saved.value_or(absent));
  }

  // Only the exact names are masked.
  for (const char* name : {"SMTP_PASSWORD", "smtp_password ", "smtp_password2"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(said(secret_set(name, "plain")), "<done>");
    EXPECT_EQ(said(secret_get(name)), "plain");
  }

  // The keyring outlives this test: leave the fixed names as a fresh profile has them.
  for (const auto& c : cases) EXPECT_EQ(said(secret_delete(c.name)), "<done>");
}

// Another test program that stores or deletes an entry this one holds alone waits until it lets
// go: here secret-tool, under flock(1) on the same file. The entry is this run's own: with a name
// the core reads, another test program may take it in between and leave nothing to clear.
TEST(KeyringHold, AnotherProgramWaitsForAnEntryHeldAlone) {
  const auto name = fresh("held");
  auto keyring = std::make_unique<vistrel::test::keyring_hold>(
      std::initializer_list<vistrel::test::keyring_entry>{{name, true}});
  ASSERT_EQ(said(secret_set(name, "mine")), "<done>");
  const auto lock = vistrel::test::keyring_hold::lock_file(name);
  const std::string clear = "flock '" + lock.string() + "' secret-tool clear" + tool_args(name);
  auto other = std::async(std::launch::async, [&] { return std::system(clear.c_str()); });
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(tool_lookup(name), "mine");
  keyring.reset();
  EXPECT_EQ(other.get(), 0);
  EXPECT_EQ(tool_lookup(name), absent);
  std::filesystem::remove(lock);
  std::filesystem::remove(vistrel::test::keyring_hold::lock_file(name + ".turn"));
}

// A read that began before a write must not put the value it found over the written one. The
// hook holds the reader between its keyring answer and the cache while the write runs.
TEST(Keychain, AWriteWinsOverEveryReadStartedBeforeIt) {
  struct case_ {
    const char* what;
    std::optional<std::string> written;  // nullopt: deleted
    bool read_fails;
  } cases[] = {
      {"set while a read is under way", "new", false},
      {"delete while a read is under way", std::nullopt, false},
      {"set while a read is under way that then fails", "new", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto name = fresh("race");
    tool_store(name, "old");
    std::promise<void> reached, release;
    auto release_future = release.get_future().share();
    std::atomic<bool> held{false};
    set_lookup_hook([&, release_future](const std::string& n) -> std::optional<std::string> {
      if (n != name || held.exchange(true)) return std::nullopt;
      reached.set_value();
      release_future.wait();
      if (c.read_fails) return "the keyring went away";
      return std::nullopt;
    });
    auto reader = std::async(std::launch::async, [&] { return said(read(name)); });
    reached.get_future().wait();
    ASSERT_EQ(said(c.written ? secret_set(name, *c.written) : secret_delete(name)), "<done>");
    release.set_value();
    EXPECT_EQ(reader.get(), c.read_fails ? "<failed: the keyring went away>" : "old");
    set_lookup_hook(nullptr);

    EXPECT_EQ(said(read(name)), c.written.value_or(absent));
    EXPECT_EQ(said(secret_delete(name)), "<done>");
  }
}

// A failed read is not remembered: the next one asks the keyring again.
TEST(Keychain, AFailedReadLeavesNothingBehind) {
  const auto name = fresh("failed-read");
  tool_store(name, "first");
  set_lookup_hook([&](const std::string& n) -> std::optional<std::string> {
    if (n == name) return "the keyring went away";
    return std::nullopt;
  });
  EXPECT_EQ(said(read(name)), "<failed: the keyring went away>");
  set_lookup_hook(nullptr);
  tool_store(name, "second");
  EXPECT_EQ(said(read(name)), "second");
  tool_clear(name);
}

// The two tests below change process-wide state that cannot be undone (the bus the first
// keyring access connects to, a poisoned cache), so each runs in a freshly started copy of
// this binary.
class KeychainFreshProcess : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits 0 when check() returns an empty text, else prints it and exits 1.
template <class F>
[[noreturn]] void exit_with(F check) {
  const std::string problem = check();
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  std::_Exit(problem.empty() ? 0 : 1);
}

TEST_F(KeychainFreshProcess, AKeyringFailureIsNotCached) {
  const auto name = fresh("after-failure");
  tool_store(name, "reachable");  // secret-tool, so this process has not touched the bus yet
  EXPECT_EXIT(exit_with([&]() -> std::string {
                const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
                if (!bus) return "no session bus";
                const std::string real = bus;
                setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vistrel-test-bus", 1);
                const auto failed = read(name);
                setenv("DBUS_SESSION_BUS_ADDRESS", real.c_str(), 1);
                if (failed || failed.error().text.empty()) return "unreachable keyring: " + said(failed);
                // GLib hands out the failed bus connection, with its error, until its last
                // reference is dropped on another thread; a later read must reach the keyring.
                std::string again;
                for (int i = 0; i < 100; ++i) {
                  again = said(read(name));
                  if (again == "reachable") return "";
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                return "after failure: " + again;
              }),
              testing::ExitedWithCode(0), "");
}

TEST_F(KeychainFreshProcess, AnExceptionUnderTheLockPoisonsTheCache) {
  EXPECT_EXIT(exit_with([]() -> std::string {
                // A name long enough that its copies are the only allocations of this size: the
                // two the keyring call takes for its own thread, then the cache's, whose insert
                // after the lookup throws while the lock is held.
                const std::string name = fresh(std::string(300, 'p'));
                allocations_to_pass = 2;
                fail_allocation_of = name.size() + 1;
                try {
                  const auto r = read(name);
                  return "no exception escaped: " + said(r);
                } catch (const std::bad_alloc&) {
                }
                if (fail_allocation_of != 0) return "the injected failure did not fire";

                const std::string poisoned = "<failed: poisoned lock: another task failed inside>";
                const std::string other = fresh("other");
                for (const auto& got : {said(read(other)), said(secret_get(other)), said(secret_set(other, "v")),
                                        said(secret_delete(other))})
                  if (got != poisoned) return "after poisoning: " + got;
                return "";
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
