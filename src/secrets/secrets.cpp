#include "secrets/secrets.hpp"

namespace vistrel::secrets {

fw::result<std::optional<std::string>> read(const std::string&) { return fw::fail("not built yet"); }
fw::result<std::optional<std::string>> secret_get(const std::string&) { return fw::fail("not built yet"); }
fw::result<void> secret_set(const std::string&, const std::string&) { return fw::fail("not built yet"); }
fw::result<void> secret_delete(const std::string&) { return fw::fail("not built yet"); }

}  // namespace vistrel::secrets
