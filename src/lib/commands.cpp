// The command table.

#include "lib/dispatch.hpp"
#include "secrets/secrets.hpp"

namespace vistrel::lib {
namespace {

constexpr command table[] = {
    {"secret_get", kind::call, bound<&secrets::secret_get, "key">},
    {"secret_set", kind::call, bound<&secrets::secret_set, "key", "value">},
    {"secret_delete", kind::call, bound<&secrets::secret_delete, "key">},
};

}  // namespace

std::span<const command> commands() { return table; }

}  // namespace vistrel::lib
