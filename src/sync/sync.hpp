#pragma once
// The shared sync folder on this computer: reading, writing, listing and removing the files of
// one folder that a cloud-storage client keeps in step between computers, and the defaults the
// Sync settings offer (this computer's name, a suggested folder). The merging itself lives in the
// front end; these only move text in and out of the folder. All of them run on the pool (any thread).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/result.hpp"
#include "studio/temp_file.hpp"

namespace vistrel::sync {


// The root with "~/" expanded (HOME, else USERPROFILE) joined with a relative path made only of
// plain names. Refuses a root that isn't absolute, and a path with a leading slash, a ".." part,
// a leading "." part or a NUL byte; inner "." parts and doubled slashes fall away.
fw::result<std::string> inside(const std::string& root, const std::string& path);

// The commands (folder.cpp). Each reaches its file from the chosen folder one name at a time and
// refuses a link under it (file or folder): the folder is outside input, and a link planted there
// must not lead a read, write, removal or listing anywhere else. A chosen folder that isn't there
// fails every command and is never made (a drive or cloud app may be away). Names beginning with
// a dot or ending in ".tmp" are never listed; a missing folder under the chosen one lists as empty
// and is made on write, one that can't be read (or isn't a folder) fails. A missing file reads as
// null and counts as removed. A read answers one chunk of
// the file at a time (see sync_chunk). A write reaches the disk whole under a hidden name before
// it is renamed into place, so readers (here or on other computers) see the old file or the new one.
fw::result<std::vector<std::string>> sync_list(const std::string& root, const std::string& dir);

// The most of a file one read answers: the answer and its copies on the way to the page (its JSON
// text, the reply WebKit makes of it) are each about a chunk, whatever the file's size.
constexpr std::size_t sync_read_chunk = std::size_t{4} << 20;

// One chunk of a file. `data`: in Base64 (every byte crosses the bridge at 4/3 of its size, where
// a JSON string writes a control character as six), the bytes from the offset asked for, at most
// sync_read_chunk and ending on a whole UTF-8 character, so each chunk is text on its own; empty
// at the end. `size`: the file's. `stamp`: this version of the file; a file replaced or changed
// between two chunks answers another, and the reader starts again.
struct sync_chunk {
  std::string data;
  std::uint64_t size = 0;
  std::string stamp;
};
template <class J>
  requires nlohmann::detail::is_basic_json<J>::value
void to_json(J& j, const sync_chunk& c) {
  j = J{{"data", c.data}, {"size", c.size}, {"stamp", c.stamp}};
}

fw::result<std::optional<sync_chunk>> sync_read(const std::string& root, const std::string& path,
                                                const std::optional<std::uint64_t>& offset = std::nullopt);
fw::result<void> sync_write(const std::string& root, const std::string& path, const std::string& text);
fw::result<void> sync_remove(const std::string& root, const std::string& path);

// The largest sync file written or read. The engine's largest file is a device's snapshot, the
// whole synced database in compact JSON (about 0.9 MB for 1,000 leads): 64 MiB holds several
// times a busy studio's. A larger file in the folder is none of ours and is refused unread;
// writing one fails, since the other computers would refuse it.
constexpr std::size_t largest_sync_file = std::size_t{64} << 20;

// Where this computer's name can come from (name.cpp). Each source answers "" when it has none.
struct name_sources {
  std::function<std::string()> pretty_hostname;  // systemd-hostnamed's PrettyHostname
  std::string machine_info;                      // a file in /etc/machine-info's form
  std::function<std::string()> host_name;        // the kernel's host name
};
// The sources of this computer: hostnamed over the system bus (1 s at most), /etc/machine-info
// and gethostname().
name_sources system_name_sources();
// The first name the sources give, trimmed; then COMPUTERNAME, HOSTNAME, "This computer".
std::string computer_name(const name_sources& sources);

fw::result<std::string> sync_computer_name();
// "~/" plus the first cloud folder found in the home folder and "/VISTREL Sync", else
// "~/Documents/VISTREL Sync"; "~/" stays unexpanded.
fw::result<std::string> sync_default_folder();

}  // namespace vistrel::sync
