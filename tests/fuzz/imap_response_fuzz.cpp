// Any bytes as one IMAP response: the parser must refuse or read them, never crash or trust a
// size it was told.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inbox/imap_response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::inbox::imap;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)literal_size(bytes.substr(0, bytes.find('\n')));
  if (auto r = parse_response(bytes)) (void)code_number(*r);
  return 0;
}
