// vistrel-helper: the child process that runs the window's commands which need the image,
// mail-parsing, XML and archive libraries. Its descriptor 3 is the socket to the window's
// process; it ends when that closes.

#include <malloc.h>

#include <csignal>
#include <cstring>
#include <string>

#include <curl/curl.h>

#include "fw/paths.hpp"
#include "helper/helper.hpp"
#include "secrets/secrets.hpp"

int main(int argc, char** argv) {
  using namespace vistrel;
  // glibc gives each new thread an arena of its own, up to 8 per core, and each of a photo job's
  // threads (ours and libvips') kept tens of MB freed but held in its arena: 50 photos peaked at
  // 350 MiB while the allocations in use never passed 125 MB. With two arenas they peak at about
  // 250 MiB, no slower, and the Instagram reader is no slower either. Fixed mapping and trimming
  // thresholds instead gave the memory back but cost 40% more time.
  ::mallopt(M_ARENA_MAX, 2);
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--app-id") == 0) fw::set_app_id(argv[i + 1]);
  // As in the window's process: a server that hangs up fails the write instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  secrets::read_through([](const std::string& name) -> fw::result<std::optional<std::string>> {
    auto answer = helper::ask("secret", {{"key", name}});
    if (!answer) return answer.error();
    if (answer->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(answer->get<std::string>());
  });
  helper::serve(3, helper::work_commands());
}
