// The dispatcher: name matching and argument conversion.

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "calls.hpp"
#include "lib/dispatch.hpp"

namespace vistrel::lib {
namespace {

// A record with two text fields; the macro below gives it JSON conversion both ways, so a list of
// Pairs can be read from arguments, and an element lacking either key fails to convert, as the
// last check of ArgumentConversion expects.
struct Pair {
  std::string local;
  std::string remote;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Pair, local, remote)

fw::result<std::string> echo_text(const std::string& s) { return s; }
// Each echo function returns its argument unchanged, so a case's payload shows exactly the value
// the dispatcher converted from JSON.
fw::result<std::uint32_t> echo_u32(std::uint32_t n) { return n; }
fw::result<std::uint64_t> echo_u64(std::uint64_t n) { return n; }
fw::result<std::size_t> echo_word(std::size_t n) { return n; }
fw::result<bool> echo_bool(bool b) { return b; }
fw::result<std::optional<std::string>> echo_opt(std::optional<std::string> s) { return s; }
fw::result<std::size_t> count_pairs(const std::vector<Pair>& v) { return v.size(); }
fw::result<json> echo_any(const json& v) { return v; }
fw::result<std::string> no_args() { return std::string("done"); }

// A record whose keys are not in alphabetical order.
struct Backwards {
  int zeta = 1;
  int alpha = 2;
};
// Writes zeta before alpha; RecordsKeepTheirKeyOrder expects the answer in that order, so the
// answer's serialization must keep the order keys were set in rather than sorting them.
template <class J>
void to_json(J& j, const Backwards& b) {
  // Start from an empty object so the two assignments below set the only keys, in this order.
  j = J::object();
  j["zeta"] = b.zeta;
  j["alpha"] = b.alpha;
}
// One default record, so the expected payload is a list holding zeta 1 then alpha 2.
fw::result<std::vector<Backwards>> backwards() { return std::vector<Backwards>(1); }
// Emits one "progress" event per step through the emitter the dispatcher hands in, with done
// running from 1 to n; for n = 2 that is two events, then the answer 2.
fw::result<std::size_t> counts_up(std::size_t n, const fw::emitter& events) {
  for (std::size_t i = 1; i <= n; ++i) events.emit("progress", {{"done", i}, {"total", n}});
  return n;
}
// The text must reach the caller exactly as written, with no "invalid args" prefix, as
// AFailingCommandRejectsWithExactlyItsOwnText checks.
fw::result<void> fails(const std::string&) { return fw::fail("No mailbox password saved yet. Add it in Settings → Sending."); }

using calls::answer;

// Runs the given command directly, without looking its name up, and returns the ok flag and
// payload that calls::settle reads from the responder paired with the invocation.
answer call(const command& c, json args) {
  auto [inv, answered] = calls::make(std::string(c.name), std::move(args));
  run_command(c, inv);
  return calls::settle(answered);
}

// Lookup is exact: a change of case, one letter short or long, a trailing blank, or an empty name
// all find nothing.
TEST(Dispatch, NamesMatchExactlyAndCaseSensitively) {
  EXPECT_NE(find_command("secret_get"), nullptr);
  for (const char* name : {"Secret_get", "SECRET_GET", "secret_ge", "secret_gett", "secret_get ", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(find_command(name), nullptr);
  }
  json args = json::object();
  // An invocation whose name matches no command: dispatch answers false rather than running
  // anything, and the responder's callback ignores whatever it might receive.
  fw::invocation inv{"Secret_get", args, fw::responder([](bool, std::string) {}), {}};
  EXPECT_FALSE(dispatch(inv));
}

// Every name in the command table occurs once, and each is 8 to 21 characters long, both bounds
// included.
TEST(Dispatch, EveryTableNameIsUniqueAndInRange) {
  std::set<std::string_view> seen;
  for (const auto& c : commands()) {
    EXPECT_TRUE(seen.insert(c.name).second) << c.name;
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 21u);
  }
}

// bound<&f, "key"> reads the named key from the argument object and converts it to f's parameter
// type; a refusal names the key and the command.
TEST(Dispatch, ArgumentConversion) {
  const command text{"t_text", kind::call, bound<&echo_text, "key">};
  const command u32{"t_u32", kind::call, bound<&echo_u32, "uid">};
  const command u64{"t_u64", kind::call, bound<&echo_u64, "offset">};
  const command word{"t_word", kind::call, bound<&echo_word, "keep">};
  const command flag{"t_bool", kind::call, bound<&echo_bool, "full">};
  const command opt{"t_opt", kind::call, bound<&echo_opt, "config">};
  const command list{"t_list", kind::call, bound<&count_pairs, "files">};
  const command any{"t_any", kind::call, bound<&echo_any, "args">};

  // cmd refers to one of the commands above; payload is the whole answer text, the JSON of the
  // result when ok and the error message otherwise.
  struct case_ {
    const char* name;
    const command& cmd;
    const char* args;
    bool ok;
    const char* payload;
  } cases[] = {
      // accepted
      {"text", text, R"({"key":"héllo"})", true, R"("héllo")"},
      {"u32 max", u32, R"({"uid":4294967295})", true, "4294967295"},
      {"u32 zero", u32, R"({"uid":0})", true, "0"},
      {"u64 max", u64, R"({"offset":18446744073709551615})", true, "18446744073709551615"},
      {"machine word", word, R"({"keep":7})", true, "7"},
      {"bool", flag, R"({"full":false})", true, "false"},
      {"optional null", opt, R"({"config":null})", true, "null"},
      {"optional missing", opt, R"({})", true, "null"},
      {"optional value", opt, R"({"config":"x"})", true, R"("x")"},
      {"list of records", list, R"({"files":[{"local":"a","remote":"b"}]})", true, "1"},
      {"empty list", list, R"({"files":[]})", true, "0"},
      {"any value", any, R"({"args":{"action":"list"}})", true, R"({"action":"list"})"},
      {"any null", any, R"({"args":null})", true, "null"},
      {"extra keys ignored", text, R"({"key":"a","other":1})", true, R"("a")"},
      // refused
      {"missing key", text, R"({})", false, "invalid args `key` for command `t_text`: missing required key `key`"},
      {"null text", text, R"({"key":null})", false, "invalid args `key` for command `t_text`: expected text, found null"},
      {"number for text", text, R"({"key":5})", false,
       "invalid args `key` for command `t_text`: expected text, found a number"},
      {"negative u32", u32, R"({"uid":-1})", false,
       "invalid args `uid` for command `t_u32`: expected an unsigned 32-bit integer, found a negative number"},
      {"fractional u32", u32, R"({"uid":1.5})", false,
       "invalid args `uid` for command `t_u32`: expected an unsigned 32-bit integer, found a fractional number"},
      {"u32 too large", u32, R"({"uid":4294967296})", false,
       "invalid args `uid` for command `t_u32`: expected an unsigned 32-bit integer, found a number too large"},
      {"text for u64", u64, R"({"offset":"12"})", false,
       "invalid args `offset` for command `t_u64`: expected an unsigned 64-bit integer, found text"},
      {"number for bool", flag, R"({"full":1})", false,
       "invalid args `full` for command `t_bool`: expected a boolean, found a number"},
      {"object for list", list, R"({"files":{}})", false,
       "invalid args `files` for command `t_list`: expected a list, found an object"},
      {"bad list element", list, R"({"files":[{"local":"a","remote":"b"},3]})", false,
       "invalid args `files[1]` for command `t_list`: expected an object, found a number"},
      {"args not an object", text, R"(["key"])", false,
       "invalid args for command `t_text`: expected an object of arguments, found a list"},
  };
  // Boundaries traced: 4294967295 (2^32 − 1) fits u32 and echoes back, 4294967296 is refused as
  // too large, −1 as negative, 1.5 as fractional; a missing optional key and null both give null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const answer a = call(c.cmd, json::parse(c.args));
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.payload, c.payload);
  }

  // A record with a missing field names the list entry and the reason.
  const answer a = call(list, json::parse(R"({"files":[{"local":"a"}]})"));
  EXPECT_FALSE(a.ok);
  // rfind at position 0 tests for the prefix only; the rest of the message comes from the record's
  // own conversion, so it is checked only for naming the missing field.
  EXPECT_EQ(a.payload.rfind("invalid args `files[0]` for command `t_list`: ", 0), 0u) << a.payload;
  EXPECT_NE(a.payload.find("remote"), std::string::npos) << a.payload;
}

TEST(Dispatch, RecordsKeepTheirKeyOrder) {
  const command c{"t_order", kind::call, bound<&backwards>};
  auto a = call(c, json::object());
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"([{"zeta":1,"alpha":2}])");
}

// The same command is given an empty object and one with an unused key; both must succeed, since
// keys a command doesn't read are ignored.
TEST(Dispatch, CommandsWithoutArgumentsAcceptMissingOrEmptyObject) {
  const command c{"t_none", kind::call, bound<&no_args>};
  // The framework hands a missing argument object over as {}.
  for (const char* args : {"{}", R"({"unused":1})"}) {
    SCOPED_TRACE(args);
    const answer a = call(c, json::parse(args));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.payload, R"("done")");
  }
}

TEST(Dispatch, ACommandThatReportsProgressGetsTheCallersEvents) {
  const command c{"t_progress", kind::call, bound<&counts_up, "n">};
  auto [inv, answered] = calls::make("t_progress", json::parse(R"({"n":2})"));
  std::vector<std::string> heard;
  // Replacing the invocation's emitter before running it makes the command's events land here,
  // each as the event name and its JSON payload.
  inv.events = fw::emitter([&](std::string event, std::string payload) { heard.push_back(event + " " + payload); });
  run_command(c, inv);
  EXPECT_EQ(calls::settle(answered).payload, "2");
  EXPECT_EQ(heard, (std::vector<std::string>{R"(progress {"done":1,"total":2})", R"(progress {"done":2,"total":2})"}));
}

TEST(Dispatch, AFailingCommandRejectsWithExactlyItsOwnText) {
  const command c{"t_fail", kind::call, bound<&fails, "key">};
  const answer a = call(c, json::parse(R"({"key":"x"})"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "No mailbox password saved yet. Add it in Settings → Sending.");
}

// Real commands from the table, reached by name through dispatch; a missing or null argument is
// refused with the usual message, and dispatch still returns true because the name was found.
TEST(Dispatch, KeychainCommandsRefuseBadArgumentsBeforeRunning) {
  struct case_ {
    const char* name;
    const char* args;
    const char* text;
  } cases[] = {
      {"secret_get", "{}", "invalid args `key` for command `secret_get`: missing required key `key`"},
      {"secret_set", R"({"key":"k"})", "invalid args `value` for command `secret_set`: missing required key `value`"},
      {"secret_set", R"({"value":"v"})", "invalid args `key` for command `secret_set`: missing required key `key`"},
      {"secret_delete", R"({"key":null})", "invalid args `key` for command `secret_delete`: expected text, found null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto [inv, answered] = calls::make(c.name, json::parse(c.args));
    ASSERT_TRUE(dispatch(inv));
    const answer a = calls::settle(answered);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.payload, c.text);
  }
}

// The first answer wins: resolve(1) sends "1" and the later reject is dropped; a responder
// destroyed unanswered rejects with a fixed text, so exactly two answers are collected.
TEST(Responder, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<answer> got;
  {
    fw::responder r([&](bool ok, std::string s) { got.push_back({ok, std::move(s)}); });
    r.resolve(1);
    r.reject("late");
  }
  {
    // Leaves scope without resolve or reject, which must still produce one answer.
    fw::responder r([&](bool ok, std::string s) { got.push_back({ok, std::move(s)}); });
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].payload, "1");
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].payload, "The command ended without an answer.");
}

}  // namespace
}  // namespace vistrel::lib
