#include "secrets/secrets.hpp"

#include "fw/handle.hpp"
#include "fw/stop.hpp"
#include "lib/config.hpp"

#include <libsecret/secret.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

// Runs a keyring call on a thread of its own; the caller waits for it until its work is stopped.
// Cancelling alone is not enough: a call waiting on an unlock prompt then waits for the prompt to
// be dismissed, which may never come, and would hold the app open after its window closed. An
// abandoned call is cancelled and ends on its own, or with the process.
template <class T>
fw::result<T> until_stopped(std::function<fw::result<T>(GCancellable*)> call) {
  struct state {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<fw::result<T>> out;
  };
  auto shared = std::make_shared<state>();
  std::shared_ptr<GCancellable> cancellable(g_cancellable_new(), g_object_unref);
  std::thread([shared, cancellable, call = std::move(call)] {
    auto out = call(cancellable.get());
    std::lock_guard lock(shared->mutex);
    shared->out.emplace(std::move(out));
    shared->done.notify_all();
  }).detach();
  std::unique_lock lock(shared->mutex);
  shared->done.wait(lock, fw::this_thread_stop().token(), [&] { return shared->out.has_value(); });
  if (!shared->out) {
    g_cancellable_cancel(cancellable.get());
    return fw::fail(fw::stopped_text);
  }
  return std::move(*shared->out);
}

std::string keyring_error(const GError* e) { return e->message; }

fw::result<outcome> keyring_lookup(const std::string& name) {
  return until_stopped<outcome>([name](GCancellable* cancel) -> fw::result<outcome> {
    GError* raw = nullptr;
    // The binary calls keep a value whole even when it holds a NUL character.
    value_ptr value(secret_password_lookup_binary_sync(&schema, cancel, &raw, "service", config::app_id, "account",
                                                       name.c_str(), nullptr));
    error_ptr error(raw);
    if (error) return fw::fail(keyring_error(error.get()));
    if (!value) return outcome{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return outcome{std::string(bytes, length)};
  });
}

fw::result<void> keyring_store(const std::string& name, const std::string& value) {
  return until_stopped<void>([name, value](GCancellable* cancel) -> fw::result<void> {
    const std::string label = std::string(config::product_name) + ": " + name;
    value_ptr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    GError* raw = nullptr;
    const gboolean ok =
        secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), cancel,
                                          &raw, "service", config::app_id, "account", name.c_str(), nullptr);
    error_ptr error(raw);
    if (error) return fw::fail(keyring_error(error.get()));
    if (!ok) return fw::fail("The keyring did not save " + name + ".");
    return {};
  });
}

fw::result<void> keyring_clear(const std::string& name) {
  return until_stopped<void>([name](GCancellable* cancel) -> fw::result<void> {
    // The clear finds the items, then deletes each: one that another program (another profile's
    // window) removed in between fails its delete although it is gone. A second clear finds what
    // is left, if anything.
    for (int attempt = 0;; ++attempt) {
      GError* raw = nullptr;
      // FALSE without an error means there was nothing to delete: that is still done.
      secret_password_clear_sync(&schema, cancel, &raw, "service", config::app_id, "account", name.c_str(), nullptr);
      error_ptr error(raw);
      if (!error) return {};
      if (attempt == 1 || g_cancellable_is_cancelled(cancel)) return fw::fail(keyring_error(error.get()));
    }
  });
}

// ---- the process-wide cache ----

constexpr const char* poisoned_text = "poisoned lock: another task failed inside";

struct cache_state {
  std::mutex lock;
  // Set when an exception left the lock mid-update: the map may be half-changed, so it is
  // never trusted again.
  bool poisoned = false;
  std::unordered_map<std::string, outcome> entries;
  // Moves on at the start and the end of every write of a name. A read remembers what the
  // keyring told it only when the generation it started in still holds, so a write wins over
  // every read that began before the write ended.
  std::unordered_map<std::string, std::uint64_t> generations;
  // One write at a time, so the cache ends with the value the keyring ended with.
  std::mutex writing;
};

cache_state& cache() {
  // Never destroyed: pool workers may still read secrets while statics are torn down.
  static auto* state = new cache_state;
  return *state;
}

template <class F>
auto with_cache(F f) -> fw::result<std::invoke_result_t<F&, cache_state&>> {
  auto& c = cache();
  std::lock_guard guard(c.lock);
  if (c.poisoned) return fw::fail(poisoned_text);
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, cache_state&>>) {
      f(c);
      return {};
    } else {
      return f(c);
    }
  } catch (...) {
    c.poisoned = true;
    throw;
  }
}

struct lookup_start {
  std::optional<outcome> hit;
  std::uint64_t generation = 0;
};

// The cached outcome for name, or on a miss the generation the keyring read starts in.
fw::result<lookup_start> cached(const std::string& name) {
  return with_cache([&](cache_state& c) -> lookup_start {
    if (auto it = c.entries.find(name); it != c.entries.end()) return {it->second, 0};
    const auto g = c.generations.find(name);
    return {std::nullopt, g == c.generations.end() ? 0 : g->second};
  });
}

// Keeps what a read found unless a write of the name began since the read did.
fw::result<void> remember_read(const std::string& name, std::uint64_t generation, const outcome& value) {
  return with_cache([&](cache_state& c) {
    const auto g = c.generations.find(name);
    if ((g == c.generations.end() ? 0 : g->second) == generation) c.entries.insert_or_assign(name, value);
  });
}

fw::result<void> begin_write(const std::string& name) {
  return with_cache([&](cache_state& c) { ++c.generations[name]; });
}

// After the keyring took the write: its value, or a miss when the keyring failed and may hold
// either value.
fw::result<void> end_write(const std::string& name, std::optional<outcome> value) {
  return with_cache([&](cache_state& c) {
    ++c.generations[name];
    if (value)
      c.entries.insert_or_assign(name, std::move(*value));
    else
      c.entries.erase(name);
  });
}

// Runs one keyring write of name with the cache kept in step.
fw::result<void> write_entry(const std::string& name, const outcome& value, fw::result<void> (*store)(const std::string&, const outcome&)) {
  std::lock_guard one_at_a_time(cache().writing);
  if (auto r = begin_write(name); !r) return r;
  auto stored = store(name, value);
  if (auto r = end_write(name, stored ? std::optional<outcome>(value) : std::nullopt); !r) return r;
  return stored;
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
lookup_hook_fn lookup_hook;

}  // namespace

void read_through(reader r) { elsewhere = r; }

fw::result<std::optional<std::string>> read(const std::string& name) {
  if (elsewhere) return elsewhere(name);
  auto start = cached(name);
  if (!start) return start.error();
  if (start->hit) return std::move(*start->hit);

  // Two first reads may both reach the keyring; they store the same answer.
  auto found = keyring_lookup(name);
  if (lookup_hook) {
    if (auto failure = lookup_hook(name)) found = fw::fail(std::move(*failure));
  }
  if (!found) return found.error();
  if (auto r = remember_read(name, start->generation, *found); !r) return r.error();
  return std::move(*found);
}

fw::result<std::optional<std::string>> secret_get(const std::string& key) {
  auto value = read(key);
  if (!value || !is_core_entry(key) || !*value) return value;
  return std::optional<std::string>((*value)->empty() ? "" : mask);
}

fw::result<void> secret_set(const std::string& key, const std::string& value) {
  return write_entry(key, value, [](const std::string& name, const outcome& v) { return keyring_store(name, *v); });
}

fw::result<void> secret_delete(const std::string& key) {
  return write_entry(key, std::nullopt, [](const std::string& name, const outcome&) { return keyring_clear(name); });
}

void set_lookup_hook(lookup_hook_fn hook) { lookup_hook = std::move(hook); }

}  // namespace vistrel::secrets
