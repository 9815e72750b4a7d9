#pragma once
// The command dispatcher: the one table of command names, their kinds and their functions.

#include <span>
#include <string_view>

#include "fw/call.hpp"
#include "lib/args.hpp"

namespace vistrel::lib {

// call: answers as soon as it has done its work.
// task: long work that answers when it ends.
// Both run on the task pool, so nothing that waits on the disk, the keyring or D-Bus holds the
// window still; only a command marked `at_once` runs inside the dispatcher call, on the main
// thread, in the order the calls arrive.
enum class kind { call, task };
enum class where { pool, at_once };

struct command {
  std::string_view name;
  kind how;
  fw::result<answer_json> (*run)(const json& args, std::string_view name, const fw::emitter& events);
  where runs = where::pool;
};

std::span<const command> commands();

// The command named exactly so (case matters), or null.
const command* find_command(std::string_view name);

// Takes one call from the page. False when no command has that name.
bool dispatch(fw::invocation& inv);

// Runs a command and sends its answer: the result, its error text unchanged, or the
// "invalid args" text. Any thread.
void run_command(const command& c, const fw::invocation& inv);

}  // namespace vistrel::lib
