// The inbox watcher against the dovecot peers (VISTREL_MAIL_PEERS): 10993 offers IDLE, 10994
// does not. Waits are shortened so that back-offs and renewals take moments.

#include "inbox/inbox.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dovecot_peer.hpp"
#include "imap_fake.hpp"
#include "keyring_hold.hpp"
#include "lib/dispatch.hpp"
#include "loopback_http.hpp"
#include "peak_memory.hpp"
#include "secrets/secrets.hpp"

namespace vistrel::inbox {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string live = R"(inbox-watch {"state":"live","detail":""})";
const std::string unsupported = R"(inbox-watch {"state":"unsupported","detail":""})";
const std::string changed = "inbox-changed null";

// The events one arm sends, as "name payload", with their arrival times. The state is shared
// with the emitter, so a late event from a replaced thread still has somewhere to go.
class recorder {
 public:
  fw::emitter emitter() const {
    return fw::emitter([s = state_](std::string event, std::string payload) {
      std::lock_guard lock(s->m);
      s->events.push_back({clock_type::now(), event + " " + payload});
      s->cv.notify_all();
    });
  }

  // Waits until `n` events start with `prefix`.
  bool wait_for(const std::string& prefix, std::size_t n = 1, clock_type::duration timeout = 30s) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, timeout, [&] { return count_locked(prefix) >= n; });
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(state_->m);
    return count_locked(prefix);
  }
  std::vector<std::string> texts() const {
    std::lock_guard lock(state_->m);
    std::vector<std::string> out;
    for (const auto& e : state_->events) out.push_back(e.text);
    return out;
  }
  std::vector<clock_type::time_point> times_of(const std::string& prefix) const {
    std::lock_guard lock(state_->m);
    std::vector<clock_type::time_point> out;
    for (const auto& e : state_->events)
      if (e.text.rfind(prefix, 0) == 0) out.push_back(e.at);
    return out;
  }

 private:
  struct event {
    clock_type::time_point at;
    std::string text;
  };
  struct shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<event> events;
  };
  std::size_t count_locked(const std::string& prefix) const {
    return std::count_if(state_->events.begin(), state_->events.end(),
                         [&](const event& e) { return e.text.rfind(prefix, 0) == 0; });
  }
  std::shared_ptr<shared> state_ = std::make_shared<shared>();
};

bool no_watcher_within(clock_type::duration timeout) {
  const auto until = clock_type::now() + timeout;
  while (running_watchers() > 0 && clock_type::now() < until) std::this_thread::sleep_for(20ms);
  return running_watchers() == 0;
}

class InboxWatch : public testing::Test {
 protected:
  vistrel::test::keyring_hold keyring_{{"imap_password"}};
  void SetUp() override {
    if (!dovecot_peer::folder()) GTEST_SKIP() << "VISTREL_MAIL_PEERS is not set: start tests/peers/dovecot.sh to run this";
    ASSERT_TRUE(secrets::secret_set("imap_password", "vtest-pw"));
    timing t;
    // Dovecot delays every login from an address that recently failed one (up to 15 s), and the
    // tests share 127.0.0.1.
    t.connect = 5s;
    t.wait = 30s;
    t.backoff = 300ms;
    t.max_backoff = 1200ms;
    t.slice = 50ms;
    t.idle = 1s;
    t.connection_life = 60s;
    set_timing(t);
  }
  void TearDown() override {
    (void)imap_watch(std::nullopt, {});
    EXPECT_TRUE(no_watcher_within(5s)) << "a watcher thread outlived its test";
    set_timing(timing{});
  }

  static ImapConfig config(const std::string& user, std::uint16_t port = 10993) { return {"127.0.0.1", port, user}; }
  static std::string offline(const std::string& detail) {
    return R"(inbox-watch {"state":"offline","detail":")" + detail + R"("})";
  }
};

std::string note(const std::string& subject) { return dovecot_peer::crlf("From: a@b.test\nSubject: " + subject + "\n\nHi\n"); }

TEST_F(InboxWatch, NewMailIsToldAFlagChangeIsNotAndConnectionsAreRenewed) {
  timing t = current_timing();
  t.connection_life = 3s;
  set_timing(t);
  const std::string user = dovecot_peer::unique_user("watch");
  ASSERT_TRUE(dovecot_peer::deliver(user, note("old")));
  recorder heard;
  ASSERT_TRUE(imap_watch(config(user), heard.emitter()));
  ASSERT_TRUE(heard.wait_for(live)) << testing::PrintToString(heard.texts());

  const auto delivered = clock_type::now();
  ASSERT_TRUE(dovecot_peer::deliver(user, note("new")));
  ASSERT_TRUE(heard.wait_for(changed, 1, 5s)) << testing::PrintToString(heard.texts());
  EXPECT_LT(clock_type::now() - delivered, 3s);

  ASSERT_TRUE(dovecot_peer::doveadm("flags add -u " + user + " '\\Seen' mailbox INBOX uid 1"));
  // The renewed connection says "live" again, with no catch-up event: nothing failed.
  ASSERT_TRUE(heard.wait_for(live, 2)) << testing::PrintToString(heard.texts());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(heard.count(changed), 1u) << testing::PrintToString(heard.texts());

  ASSERT_TRUE(imap_watch(std::nullopt, {}));
  EXPECT_TRUE(no_watcher_within(3s));
}

TEST_F(InboxWatch, AServerWithoutIdleEndsTheWatcher) {
  recorder heard;
  ASSERT_TRUE(imap_watch(config(dovecot_peer::unique_user("noidle"), 10994), heard.emitter()));
  ASSERT_TRUE(heard.wait_for(unsupported));
  EXPECT_TRUE(no_watcher_within(3s));
  EXPECT_EQ(heard.texts(), std::vector<std::string>{unsupported});
}

TEST_F(InboxWatch, FailuresBackOffAndARecoveryCatchesUp) {
  // A closed port fails at once, so the gaps between attempts are the back-off alone:
  // 300 ms, doubling, at most 1200 ms.
  const std::uint16_t closed = loopback::closed_port();
  recorder refused;
  ASSERT_TRUE(imap_watch(config("nobody", closed), refused.emitter()));
  ASSERT_TRUE(refused.wait_for(offline("Couldn't reach 127.0.0.1:" + std::to_string(closed) + ": Connection refused"), 5));
  const auto at = refused.times_of("inbox-watch");
  const std::chrono::milliseconds gaps[] = {300ms, 600ms, 1200ms, 1200ms};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]);
    EXPECT_GE(gap, gaps[i]) << "gap " << i;
    EXPECT_LT(gap, gaps[i] + 400ms) << "gap " << i;
  }

  // A wrong password: offline with the server's text; once it is fixed, the next attempt goes
  // live and sends one "inbox-changed" for the mail that came meanwhile.
  const std::string user = dovecot_peer::unique_user("recover");
  keyring_.alone("imap_password");
  ASSERT_TRUE(secrets::secret_set("imap_password", "wrong-pw"));
  recorder heard;
  ASSERT_TRUE(imap_watch(config(user), heard.emitter()));
  ASSERT_TRUE(heard.wait_for(offline("The mailbox refused the login: Authentication failed.")))
      << testing::PrintToString(heard.texts());
  ASSERT_TRUE(secrets::secret_set("imap_password", "vtest-pw"));
  ASSERT_TRUE(heard.wait_for(changed)) << testing::PrintToString(heard.texts());
  auto texts = heard.texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[texts.size() - 2], live);
  EXPECT_EQ(texts.back(), changed);
}

using conn = imap_fake::server::conn;

// A server that logs in, offers IDLE, selects a one-message inbox and, once IDLE starts, leaves
// the connection to on_idle; the connection ends when it returns.
template <typename F>
auto idle_script(F on_idle) {
  return [on_idle](conn& s) {
    s.send("* OK fake ready\r\n");
    while (auto line = s.line()) {
      const std::string tag = conn::tag(*line);
      if (line->find(" LOGIN ") != std::string::npos) {
        s.send(tag + " OK Logged in\r\n");
      } else if (line->find(" CAPABILITY") != std::string::npos) {
        s.send("* CAPABILITY IMAP4rev1 IDLE\r\n" + tag + " OK done\r\n");
      } else if (line->find(" SELECT ") != std::string::npos) {
        s.send("* 1 EXISTS\r\n* OK [UIDNEXT 2] next\r\n" + tag + " OK done\r\n");
      } else if (line->find(" IDLE") != std::string::npos) {
        s.send("+ idling\r\n");
        on_idle(s);
        return;
      }
    }
  };
}

// A server that stops answering in the middle of IDLE: the watcher notices by the end of the
// cycle (when DONE gets no answer) and goes offline to back off.
TEST_F(InboxWatch, ADeadIdleConnectionGoesOffline) {
  timing t = current_timing();
  t.idle = 300ms;
  t.wait = 1s;
  set_timing(t);
  imap_fake::server server(idle_script([](conn& s) { s.hold(); }));
  recorder heard;
  ASSERT_TRUE(imap_watch(ImapConfig{"localhost", server.port(), "u"}, heard.emitter()));
  ASSERT_TRUE(heard.wait_for(live));
  const auto went_live = clock_type::now();
  ASSERT_TRUE(heard.wait_for(offline("The server did not answer within 1 second."), 1, 5s))
      << testing::PrintToString(heard.texts());
  EXPECT_LT(clock_type::now() - went_live, 3s);
}

// A server that answers IDLE with lines for ever, fast or now and then, and never ends it:
// the watcher stops at a limit, goes offline and backs off, as for any failure.
TEST_F(InboxWatch, AServerThatNeverEndsIdleGoesOffline) {
  timing t = current_timing();
  t.idle = 300ms;
  t.wait = 1s;
  t.command = 1s;
  t.untagged = 1000;
  set_timing(t);
  struct case_ {
    const char* name;
    std::chrono::milliseconds pause;  // between lines
    std::string detail;
  } cases[] = {
      {"a flood", 0ms, "The mail server sent more than 1000 answers to one command, so the check stopped."},
      // The cycle's 300 ms and the second a command has.
      {"a trickle", 100ms, "The mail server kept sending without finishing, so the check stopped after 2 seconds."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    imap_fake::server server(idle_script([&](conn& s) {
      while (s.send("* OK still here\r\n")) std::this_thread::sleep_for(k.pause);
    }));
    recorder heard;
    ASSERT_TRUE(imap_watch(ImapConfig{"localhost", server.port(), "u"}, heard.emitter()));
    EXPECT_TRUE(heard.wait_for(offline(k.detail), 1, 60s)) << testing::PrintToString(heard.texts());
    ASSERT_TRUE(imap_watch(std::nullopt, {}));
  }
}

// A CAPABILITY answer as long as a response may be, of two-byte words or of one long word: the
// watcher goes offline with a clear text; and however many answers of words come, none is kept.
// The process grows by no more than it does for an answer of the same size passed over unread.
TEST_F(InboxWatch, AHugeCapabilityAnswerGoesOfflineWithinItsOwnSize) {
  timing t = current_timing();
  t.backoff = 60s;  // one attempt per case
  set_timing(t);
  std::string answers = "\r\n* CAPABILITY";
  for (int i = 0; i < 1000; ++i) answers += " A";
  struct case_ {
    const char* name;
    std::string head, word, tail;
    std::string state;
  } cases[] = {
      {"passed over", "* FLAGS (", " A", ")\r\n* CAPABILITY IMAP4rev1", unsupported},
      {"two-byte words", "* CAPABILITY IMAP4rev1 IDLE", " A", "",
       offline("The mail server sent more than 10000 words in one answer, so the check stopped.")},
      {"one long word", "* CAPABILITY IMAP4rev1 IDLE ", "A", "",
       offline("The mail server sent more than 64 KiB of capabilities, so the check stopped.")},
      {"many answers of two-byte words", "* CAPABILITY A", answers, "", unsupported},
  };
  double passed_over = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    imap_fake::server server([&](conn& s) {
      s.send("* OK fake ready\r\n");
      while (auto line = s.line()) {
        const std::string tag = conn::tag(*line);
        if (line->find(" LOGIN ") != std::string::npos) {
          s.send(tag + " OK Logged in\r\n");
        } else if (line->find(" CAPABILITY") != std::string::npos) {
          if (!imap_fake::send_huge(s, k.head, k.word, k.tail) || !s.send(tag + " OK done\r\n")) return;
        } else {
          s.send("* BYE bye\r\n" + tag + " OK done\r\n");
          return;
        }
      }
    });
    recorder heard;
    const auto start = peak_memory::reset();
    ASSERT_TRUE(imap_watch(ImapConfig{"localhost", server.port(), "u"}, heard.emitter()));
    EXPECT_TRUE(heard.wait_for(k.state)) << testing::PrintToString(heard.texts());
    const double grew = peak_memory::growth_mib(start);
    ASSERT_TRUE(imap_watch(std::nullopt, {}));
    ASSERT_TRUE(no_watcher_within(5s));
    if (&k == &cases[0]) passed_over = grew;
    EXPECT_LT(grew, passed_over + 8) << "MiB";
  }
}

TEST_F(InboxWatch, OnlyTheLastArmKeepsRunning) {
  // Stopping when nothing runs only moves the counter.
  const auto before = WATCH_GEN.load();
  recorder idle;
  ASSERT_TRUE(imap_watch(std::nullopt, idle.emitter()));
  EXPECT_EQ(WATCH_GEN.load(), before + 1);
  EXPECT_EQ(running_watchers(), 0u);

  const std::string first_user = dovecot_peer::unique_user("first");
  const std::string second_user = dovecot_peer::unique_user("second");
  recorder first, second;
  ASSERT_TRUE(imap_watch(config(first_user), first.emitter()));
  ASSERT_TRUE(first.wait_for(live));
  ASSERT_TRUE(imap_watch(config(second_user), second.emitter()));
  ASSERT_TRUE(second.wait_for(live));
  const auto until = clock_type::now() + 3s;
  while (running_watchers() > 1 && clock_type::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(running_watchers(), 1u);

  ASSERT_TRUE(dovecot_peer::deliver(first_user, note("to the replaced watcher")));
  ASSERT_TRUE(dovecot_peer::deliver(second_user, note("to the current watcher")));
  ASSERT_TRUE(second.wait_for(changed, 1, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(first.texts(), std::vector<std::string>{live});
  EXPECT_TRUE(idle.texts().empty());
}

// The page reaches the watcher through the command table: answered inside the call, null (or
// a missing config) stops it.
TEST(InboxCommandTable, FourCommandsOfTheRightKind) {
  for (const char* task : {"imap_test", "imap_fetch", "imap_search_from"}) {
    const auto* c = lib::find_command(task);
    ASSERT_NE(c, nullptr) << task;
    EXPECT_EQ(c->how, lib::kind::task) << task;
  }
  const auto* watch = lib::find_command("imap_watch");
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->how, lib::kind::call);
  for (const char* args : {R"({"config":null})", "{}"}) {
    const auto before = WATCH_GEN.load();
    auto r = watch->run(nlohmann::json::parse(args), "imap_watch", {});
    ASSERT_TRUE(r) << args;
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(WATCH_GEN.load(), before + 1);
  }
  EXPECT_THROW((void)watch->run(nlohmann::json::parse(R"({"config":{"host":"h","port":70000,"username":"u"}})"),
                                "imap_watch", {}),
               lib::bad_args);
}

}  // namespace
}  // namespace vistrel::inbox
