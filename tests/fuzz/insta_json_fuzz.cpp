// Bytes → Instagram's JSON readers. Whatever parses must be walked without a crash, and every
// text that comes out must be valid UTF-8: fix either hands back what it was given or decodes it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fw/utf8.hpp"
#include "insta/insta.hpp"
#include "insta/text.hpp"

namespace {

using namespace vistrel::insta;

void require(bool ok) {
  if (!ok) std::abort();
}

bool valid(const std::string& s) { return fw::lenient_utf8(s) == s; }

void require_items(const std::vector<InstaItem>& items) {
  for (const auto& i : items) require(valid(i.text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string fixed = fix(bytes);
  require(fixed == bytes || valid(fixed));

  const auto content = parse("/your_instagram_activity/content/posts_1.json", bytes);
  if (!content) return 0;
  const auto& value = std::get<nlohmann::json>(*content);
  require_items(captions(value));
  const auto mine = comments(value, "bob");
  const auto all = comments(value, "");
  require(all.replies.empty() && all.comments.size() == mine.replies.size() + mine.comments.size());
  require_items(all.comments);
  if (const auto name = find_username(value)) require(valid(*name) && !is_blank(*name));
  return 0;
}
