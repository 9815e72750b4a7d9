#pragma once
// The keyring: every password, API key and token, under the application id as service.
// All functions may run on any thread.

#include <functional>
#include <optional>
#include <string>

#include "fw/result.hpp"

namespace vistrel::secrets {

// The entry's value, or nullopt when the keyring has no such entry. Found values and
// absences are cached for the life of the process; failures are not.
fw::result<std::optional<std::string>> read(const std::string& name);

// In the helper process read() asks the window's process instead, so the app has one keyring
// cache. Set once, before the first read.
using reader = fw::result<std::optional<std::string>> (*)(const std::string& name);
void read_through(reader r);

// For tests: runs after each keyring read, before its answer is cached; a text it returns makes
// the read fail with it. Set it while no read runs.
using lookup_hook_fn = std::function<std::optional<std::string>(const std::string& name)>;
void set_lookup_hook(lookup_hook_fn hook);

// Commands. secret_get never hands out the core's own four passwords: for those it answers
// a fixed mask when one is saved.
fw::result<std::optional<std::string>> secret_get(const std::string& key);
fw::result<void> secret_set(const std::string& key, const std::string& value);
fw::result<void> secret_delete(const std::string& key);

}  // namespace vistrel::secrets
