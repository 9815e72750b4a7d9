// Bytes → records through the streaming reader and keep. The first byte sets how many bytes each
// pull hands over, so the pieces end anywhere in the markup. Every kept record must satisfy what
// keep promises, and serialise as JSON (valid UTF-8, goods cut on a character boundary).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "leads/trademarks.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::size_t chars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = data[0] < 128 ? 1 + data[0] % 16 : 8192;
  const std::string_view xml(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t at = 0;
  const vistrel::leads::byte_pull pull = [&](char* buf, std::size_t room) -> fw::result<std::size_t> {
    const std::size_t n = std::min({room, chunk, xml.size() - at});
    std::copy_n(xml.data() + at, n, buf);
    at += n;
    return n;
  };
  constexpr std::string_view since = "20240101";
  auto r = vistrel::leads::read_trademarks(pull, "ny", since);
  if (!r) {
    require(r.error().text.starts_with("Couldn't read the USPTO file: "));
    return 0;
  }
  for (const auto& t : *r) {
    require(!t.serial.empty());
    require(t.filingDate >= since);
    require(t.state == "NY");
    require(chars(t.goods) <= 300);
    for (std::size_t i = 0; i < t.classes.size(); ++i)
      require(std::find(t.classes.begin() + static_cast<std::ptrdiff_t>(i) + 1, t.classes.end(), t.classes[i]) ==
              t.classes.end());
    (void)nlohmann::ordered_json(t).dump();  // throws, and so fails, on invalid UTF-8
  }
  return 0;
}
