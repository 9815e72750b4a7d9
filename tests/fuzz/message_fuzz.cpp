// Any bytes as a message source: to_message and the header pass must not crash, and every text
// they give must be valid UTF-8 (the JSON dump throws otherwise).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fw/utf8.hpp"
#include "inbox/inbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::inbox;
  static const mime_parser parser;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto m = to_message(parser, 1, bytes, 7)) (void)nlohmann::ordered_json(*m).dump();
  if (auto h = read_header(parser, bytes)) {
    nlohmann::json j = h->ids;
    j.push_back(h->from);
    for (const auto& r : h->recipients) j.push_back(r);
    (void)j.dump();
  }
  // Bodies reach the HTML conversion as UTF-8 already.
  (void)nlohmann::json(html_to_text(fw::lenient_utf8(bytes))).dump();
  return 0;
}
