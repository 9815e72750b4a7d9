// Bytes → Instagram's HTML readers. The readers must finish on any text; a stripped text is
// trimmed and, from valid UTF-8, stays valid (character references make only real characters);
// captions have three words; sorting comments by owner loses none.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  strip_tags(bytes);  // raw bytes, any of them

  const auto content = parse("/your_instagram_activity/content/posts_1.html", bytes);
  require(content && std::holds_alternative<std::string>(*content));
  const std::string& html = std::get<std::string>(*content);
  const std::string text = strip_tags(html);
  require(valid(text) && trim(text) == text);

  for (const auto& c : html_captions(html)) require(word_count(c.text) >= 3 && valid(c.text));
  std::size_t last = 0;
  for (const auto& v : html_values(html, "Username")) {
    require(v.at >= last && v.at < html.size() && valid(v.text));
    last = v.at + 1;
  }
  const auto mine = html_comments(html, "bob");
  const auto all = html_comments(html, "");
  require(all.replies.empty() && all.comments.size() == mine.replies.size() + mine.comments.size());
  return 0;
}
