// A program that updates itself: "update MANIFEST KEY" checks, installs over its own file and
// starts again through the path it took at start. Each build prints its version first.

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "fw/paths.hpp"
#include "fw/updater.hpp"

int main(int argc, char** argv) {
  const auto& self = fw::executable_path();
  std::printf("version %s\n", HELPER_VERSION);
  std::fflush(stdout);
  if (argc < 4 || std::string_view(argv[1]) != "update") return 0;
  fw::updater u({.manifest_url = argv[2], .public_key = argv[3], .product_name = "HELPER", .current_version = HELPER_VERSION});
  auto found = u.check();
  if (!found || !*found) {
    std::printf("no update: %s\n", found ? "none" : found.error().text.c_str());
    return 1;
  }
  if (auto done = u.install(); !done) {
    std::printf("install failed: %s\n", done.error().text.c_str());
    return 1;
  }
  char updated[] = "updated";
  char* args[] = {argv[0], updated, nullptr};
  ::execv(self.c_str(), args);
  std::printf("restart failed\n");
  return 1;
}
