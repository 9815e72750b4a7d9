// Runs one core command through the command table, as the page would, and prints its answer:
//   command_driver NAME [JSON-ARGS]
// "ok JSON" on stdout and status 0, or "error TEXT" on stderr and status 1; 2 for an unknown name
// or arguments that aren't JSON. The folders come from the environment (XDG_CONFIG_HOME, HOME),
// under the test app id. For tests that stop the process part-way (tests/faults).

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "fw/paths.hpp"
#include "lib/dispatch.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s NAME [JSON-ARGS]\n", argv[0]);
    return 2;
  }
  fw::set_app_id("com.vistrel.test");
  const vistrel::lib::command* c = vistrel::lib::find_command(argv[1]);
  if (!c) {
    std::fprintf(stderr, "no command %s\n", argv[1]);
    return 2;
  }
  nlohmann::json args = nlohmann::json::object();
  if (argc == 3) {
    args = nlohmann::json::parse(argv[2], nullptr, false);
    if (args.is_discarded()) {
      std::fprintf(stderr, "the arguments aren't JSON\n");
      return 2;
    }
  }
  int status = 1;
  // The answer comes inside the call: the command runs on this thread.
  vistrel::lib::run_command(*c, fw::invocation{argv[1], std::move(args),
                                               fw::responder([&](bool ok, std::string payload) {
                                                 std::fprintf(ok ? stdout : stderr, "%s %s\n", ok ? "ok" : "error",
                                                              payload.c_str());
                                                 status = ok ? 0 : 1;
                                               }),
                                               {}});
  return status;
}
