#include "secrets/secrets.hpp"

#include "fw/handle.hpp"
#include "lib/config.hpp"

#include <libsecret/secret.h>

#include <array>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vistrel::secrets {
namespace {

using fw::c_free;
using error_ptr = std::unique_ptr<GError, c_free<g_error_free>>;
using value_ptr = std::unique_ptr<SecretValue, c_free<secret_value_unref>>;

// Items match on service and account alone, so an entry written by another Secret Service
// client (secret-tool, an earlier build) with the same two attributes is still found.
const SecretSchema schema = {
    config::app_id,
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
};

// An entry's value, or nullopt when the keyring has none.
using outcome = std::optional<std::string>;

// ---- keyring access (never under the cache lock) ----

fw::result<outcome> keyring_lookup(const std::string& name) {
  GError* raw = nullptr;
  // The binary calls keep a value whole even when it holds a NUL character.
  value_ptr value(secret_password_lookup_binary_sync(&schema, nullptr, &raw, "service", config::app_id, "account",
                                                     name.c_str(), nullptr));
  error_ptr error(raw);
  if (error) return fw::fail(error->message);
  if (!value) return outcome{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return outcome{std::string(bytes, length)};
}

fw::result<void> keyring_store(const std::string& name, const std::string& value) {
  const std::string label = std::string(config::product_name) + ": " + name;
  value_ptr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  GError* raw = nullptr;
  const gboolean ok =
      secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
                                        &raw, "service", config::app_id, "account", name.c_str(), nullptr);
  error_ptr error(raw);
  if (error) return fw::fail(error->message);
  if (!ok) return fw::fail("The keyring did not save " + name + ".");
  return {};
}

fw::result<void> keyring_clear(const std::string& name) {
  GError* raw = nullptr;
  // FALSE without an error means there was nothing to delete: that is still done.
  secret_password_clear_sync(&schema, nullptr, &raw, "service", config::app_id, "account", name.c_str(),
                             nullptr);
  error_ptr error(raw);
  if (error) return fw::fail(error->message);
  return {};
}

// ---- the process-wide cache ----

constexpr const char* poisoned_text = "poisoned lock: another task failed inside";

struct cache_state {
  std::mutex lock;
  // Set when an exception left the lock mid-update: the map may be half-changed, so it is
  // never trusted again.
  bool poisoned = false;
  std::unordered_map<std::string, outcome> entries;
};

cache_state& cache() {
  // Never destroyed: pool workers may still read secrets while statics are torn down.
  static auto* state = new cache_state;
  return *state;
}

template <class F>
auto with_entries(F f) -> fw::result<std::invoke_result_t<F&, std::unordered_map<std::string, outcome>&>> {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  if (c.poisoned) return fw::fail(poisoned_text);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, std::unordered_map<std::string, outcome>&>>) {
      f(c.entries);
      return {};
    } else {
      return f(c.entries);
    }
  } catch (...) {
    c.poisoned = true;
    throw;
  }
}

// The cached outcome for name, or nullopt on a miss.
fw::result<std::optional<outcome>> cached(const std::string& name) {
  return with_entries([&](auto& entries) -> std::optional<outcome> {
    if (auto it = entries.find(name); it != entries.end()) return it->second;
    return std::nullopt;
  });
}

fw::result<void> remember(const std::string& name, outcome value) {
  return with_entries([&](auto& entries) { entries.insert_or_assign(name, std::move(value)); });
}

// The core's own credentials: their values never leave the core.
constexpr std::array<const char*, 4> core_entries = {"smtp_password", "imap_password", "sftp_password",
                                                     "uspto_api_key"};
constexpr const char* mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

bool is_core_entry(const std::string& name) {
  for (const char* core : core_entries)
    if (name == core) return true;
  return false;
}

reader elsewhere = nullptr;

}  // namespace

void read_through(reader r) { elsewhere = r; }

fw::result<std::optional<std::string>> read(const std::string& name) {
  if (elsewhere) return elsewhere(name);
  auto hit = cached(name);
  if (!hit) return hit.error();
  if (*hit) return std::move(**hit);

  // Two first reads may both reach the keyring; they store the same answer.
  auto found = keyring_lookup(name);
  if (!found) return found.error();
  if (auto r = remember(name, *found); !r) return r.error();
  return std::move(*found);
}

fw::result<std::optional<std::string>> secret_get(const std::string& key) {
  auto value = read(key);
  if (!value || !is_core_entry(key) || !*value) return value;
  return std::optional<std::string>((*value)->empty() ? "" : mask);
}

fw::result<void> secret_set(const std::string& key, const std::string& value) {
  if (auto r = keyring_store(key, value); !r) return r;
  return remember(key, value);
}

fw::result<void> secret_delete(const std::string& key) {
  if (auto r = keyring_clear(key); !r) return r;
  return remember(key, std::nullopt);
}

}  // namespace vistrel::secrets
