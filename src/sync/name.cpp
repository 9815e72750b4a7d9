#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "fw/handle.hpp"
#include "studio/photos.hpp"
#include "sync/sync.hpp"

namespace vistrel::sync {
namespace {

using studio::trim;


using error_ptr = std::unique_ptr<GError, fw::c_free<g_error_free>>;
using object_ptr = std::unique_ptr<GDBusConnection, fw::c_free<g_object_unref>>;
using variant_ptr = std::unique_ptr<GVariant, fw::c_free<g_variant_unref>>;

// hostnamed's PrettyHostname, the name the desktop's settings show. The service may be started
// on demand by the bus; the one-second limit covers that wait too.
std::string hostnamed_pretty_name() {
  GError* raw = nullptr;
  const object_ptr bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
  const error_ptr error(raw);
  if (!bus) return {};
  raw = nullptr;
  const variant_ptr reply(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.hostname1", "/org/freedesktop/hostname1", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.hostname1", "PrettyHostname"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &raw));
  const error_ptr call_error(raw);
  if (!reply) return {};
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  const variant_ptr value(boxed);
  if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) return {};
  return g_variant_get_string(value.get(), nullptr);
}

// A value as a shell reads it: quotes removed, backslash escapes undone.
std::string unquote(const std::string& v) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (c == '\\' && i + 1 < v.size()) {
      const char next = v[i + 1];
      // Inside double quotes a backslash escapes only these; elsewhere it stays.
      if (quote == '"' && std::string_view("\"\\$`").find(next) == std::string_view::npos) {
        out += c;
      } else {
        out += next;
        ++i;
      }
    } else if (c == '"') {
      quote = quote ? 0 : '"';
    } else if (c == '\'' && !quote) {
      quote = '\'';
    } else {
      out += c;
    }
  }
  return out;
}

// PRETTY_HOSTNAME of a file in /etc/machine-info's form; the last one counts, as in a shell.
std::string machine_info_name(const std::string& path) {
  std::ifstream in(path);
  std::string line, name;
  while (std::getline(in, line)) {
    const std::string l = trim(line);
    if (l.starts_with("PRETTY_HOSTNAME=")) name = unquote(l.substr(16));
  }
  return name;
}

std::string kernel_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

name_sources system_name_sources() {
  return {.pretty_hostname = hostnamed_pretty_name, .machine_info = "/etc/machine-info", .host_name = kernel_host_name};
}

std::string computer_name(const name_sources& sources) {
  if (std::string n = trim(sources.pretty_hostname()); !n.empty()) return n;
  if (std::string n = trim(machine_info_name(sources.machine_info)); !n.empty()) return n;
  if (std::string n = trim(sources.host_name()); !n.empty()) return n;
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"})
    if (const char* v = std::getenv(var); v && *v) return v;
  return "This computer";
}

fw::result<std::string> sync_computer_name() { return computer_name(system_name_sources()); }

}  // namespace vistrel::sync
