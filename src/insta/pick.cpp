// The chooser for the archive, apart from the reader so the reader needs no desktop.

#include "insta/insta.hpp"
#include "studio/choose.hpp"

namespace vistrel::insta {

fw::result<std::optional<std::string>> pick_zip(const std::string& prompt) {
  return studio::choose_file(prompt, {"*.zip"});
}

}  // namespace vistrel::insta
