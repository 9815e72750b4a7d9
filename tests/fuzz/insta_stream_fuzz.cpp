// Bytes → the streaming JSON reader the command uses. It must take exactly what parses, and find
// what the readers find walking the parsed tree: the same texts, times, owners and name, in the
// same order.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "insta/insta.hpp"

namespace {

using namespace vistrel::insta;

void require(bool ok) {
  if (!ok) std::abort();
}

bool same(const InstaItem& a, const InstaItem& b) { return a.text == b.text && a.at == b.at; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto streamed = read_json(bytes, want_captions | want_comments | want_username);
  const auto tree = nlohmann::json::parse(bytes, nullptr, false);
  require(tree.is_discarded() == !streamed);
  if (!streamed) return 0;

  const auto found = captions(tree);
  require(found.size() == streamed->captions.size());
  for (std::size_t i = 0; i < found.size(); ++i) require(same(found[i], streamed->captions[i]));
  const auto owned = owned_comments(tree);
  require(owned.size() == streamed->comments.size());
  for (std::size_t i = 0; i < owned.size(); ++i)
    require(same(owned[i].item, streamed->comments[i].item) && owned[i].owner == streamed->comments[i].owner);
  require(find_username(tree) == streamed->username);

  // Asking for less finds the same of what was asked.
  const auto only = read_json(bytes, want_comments);
  require(only && only->captions.empty() && !only->username && only->comments.size() == owned.size());
  return 0;
}
