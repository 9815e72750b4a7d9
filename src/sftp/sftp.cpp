#include "sftp/sftp.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fw/base64.hpp"
#include "fw/handle.hpp"
#include "fw/paths.hpp"
#include "fw/stop.hpp"
#include "net/connect.hpp"
#include "secrets/secrets.hpp"
#include "sftp/remote.hpp"
#include "studio/temp_file.hpp"

namespace vistrel::sftp {

using json = nlohmann::json;

namespace {

constexpr std::size_t read_limit = 8 * 1024 * 1024;

// A whole number within [0, max], or a type error naming the field.
std::uint64_t unsigned_field(const json& j, const char* key, std::uint64_t max) {
  const json& v = j.at(key);
  const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
  if (!whole || v.get<std::uint64_t>() > max)
    throw json::type_error::create(302, std::string(key) + " must be a whole number from 0 to " + std::to_string(max), &v);
  return v.get<std::uint64_t>();
}

std::optional<std::string> optional_text(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void from_json(const json& j, SftpConfig& c) {
  j.at("host").get_to(c.host);
  c.port = static_cast<std::uint16_t>(unsigned_field(j, "port", 65535));
  j.at("username").get_to(c.username);
  j.at("basePath").get_to(c.basePath);
  c.protocol = optional_text(j, "protocol");
  c.trustKey = optional_text(j, "trustKey");
}

void from_json(const json& j, UploadFile& f) {
  j.at("local").get_to(f.local);
  j.at("remote").get_to(f.remote);
  if (const auto it = j.find("replace"); it != j.end() && !it->is_null()) it->get_to(f.replace);
}

void from_json(const json& j, PublishFile& f) {
  j.at("path").get_to(f.path);
  j.at("base64").get_to(f.base64);
}

void from_json(const json& j, ReadRequest& r) {
  j.at("path").get_to(r.path);
  r.offset = unsigned_field(j, "offset", std::numeric_limits<std::uint64_t>::max());
}


// ---- path rules ----

std::string join(const std::string& base, const std::string& path) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  const std::string rel = path.substr(start);
  if (b.empty()) return rel;
  return b + "/" + rel;
}

bool has_dots(const std::string& path) { return path.find("..") != std::string::npos; }

bool names_base_or_above(const std::string& name) {
  if (name.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return false;
  bool only_here = true;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view segment(name.data() + start, end - start);
    if (segment == "..") return true;
    if (!segment.empty() && segment != ".") only_here = false;
    start = end + 1;
  }
  return only_here;
}

constexpr std::size_t max_stem = 200;

// A target name split for its temporary: the stem and the extension with its dot. A leading dot
// marks a hidden name rather than an extension; an overlong "extension" is part of the name. The
// stem is cut so the temporary stays within the usual 255-byte limit on a file name.
std::pair<std::string_view, std::string_view> stem_and_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0 && name.size() - dot <= 32;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  return {stem.substr(0, max_stem), extension};
}

constexpr std::string_view tag_alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
constexpr std::size_t tag_length = 8;

namespace {

// ".w.tmp-k3x9m2pq.php": the target's stem, the kind ("tmp" or "old"), the tag, the extension.
std::string hidden_beside(const std::string& target, std::string_view kind, std::string_view tag) {
  const std::size_t name_at = target.rfind('/') + 1;  // 0 without a folder
  const auto [stem, extension] = stem_and_extension(std::string_view(target).substr(name_at));
  std::string hidden = target.substr(0, name_at);
  hidden += '.';
  hidden += stem;
  hidden += '.';
  hidden += kind;
  hidden += '-';
  hidden += tag;
  hidden += extension;
  return hidden;
}

bool is_tag(std::string_view tag) {
  return tag.size() == tag_length && tag.find_first_not_of(tag_alphabet) == std::string_view::npos;
}

}  // namespace

std::string temporary_for(const std::string& target, std::string_view tag) { return hidden_beside(target, "tmp", tag); }

std::string backup_for(const std::string& target, std::string_view tag) { return hidden_beside(target, "old", tag); }

bool is_temporary_for(std::string_view name, std::string_view target_name) {
  const auto [stem, extension] = stem_and_extension(target_name);
  const std::size_t head = 1 + stem.size() + 5;  // "." stem ".tmp-"
  if (name.size() != head + tag_length + extension.size()) return false;
  if (name[0] != '.' || name.substr(1, stem.size()) != stem || name.substr(1 + stem.size(), 5) != ".tmp-") return false;
  if (name.substr(head + tag_length) != extension) return false;
  return is_tag(name.substr(head, tag_length));
}

std::optional<backup_name> backup_owner(std::string_view name) {
  // "." stem ".old-" tag extension
  const std::size_t at = name.rfind(".old-");
  if (at == std::string_view::npos || at == 0 || name[0] != '.') return std::nullopt;
  const std::string_view stem = name.substr(1, at - 1), tag = name.substr(at + 5, tag_length);
  const std::string_view extension = name.substr(std::min(at + 5 + tag_length, name.size()));
  backup_name found{std::string(stem) + std::string(extension), std::string(tag)};
  // Only a name this system would have made for that file: a user's ".notes.old-v2" is none, nor
  // one whose stem was cut, which no longer says the file's name.
  if (stem.size() >= max_stem || !is_tag(tag) || hidden_beside(found.target, "old", tag) != name) return std::nullopt;
  return found;
}

std::string clean_host(const std::string& host) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t a = 0, b = host.size();
  while (a < b && blank(host[a])) ++a;
  while (b > a && blank(host[b - 1])) --b;
  std::string h = host.substr(a, b - a);
  for (const char* scheme : {"sftp://", "ssh://", "ftps://", "ftp://"}) {
    const std::size_t n = std::strlen(scheme);
    while (h.compare(0, n, scheme) == 0) h.erase(0, n);
  }
  // A bracketed IPv6 address keeps its colons.
  if (!h.empty() && h.front() == '[') {
    const auto close = h.find(']');
    if (close != std::string::npos) return h.substr(1, close - 1);
  }
  return h.substr(0, h.find_first_of(":/"));
}

namespace {

// ---- connecting ----

void put_back_set_aside(remote& r, const SftpConfig& config);

// Every connection first puts back what replacements cut short at earlier ones left aside.
fw::result<std::unique_ptr<remote>> connect(const SftpConfig& config) {
  // The password comes first, so its absence is what the user hears even with no host yet.
  auto password = secrets::read("sftp_password");
  if (!password) return password.error();
  if (!*password) return fw::fail("No hosting password saved yet. Add it in Settings → Hosting.");

  endpoint e;
  e.host = clean_host(config.host);
  e.port = config.port;
  e.username = config.username;
  e.password = **password;

  auto found = net::resolve(e.host, e.port);
  if (!found) return fw::fail_unless_stopped("Couldn't find " + e.host + ": " + found.error().text);
  if (found->empty()) return fw::fail("Couldn't find " + e.host);
  e.addresses = std::move(*found);

  auto r = config.protocol == "ftp" || config.protocol == "ftps"
               ? connect_ftp(e, config.protocol == "ftps")
               : connect_sftp(e, host_keys{fw::config_dir() / "hosting-host-keys.json", config.trustKey});
  if (r) put_back_set_aside(**r, config);
  return r;
}

// Closes the connection whatever the work's outcome. After a stop, steps that answer only yes or
// no have failed one after another, so the outcome is the stop's rather than what they add up to.
template <class T>
fw::result<T> closing(remote& r, fw::result<T> outcome) {
  r.close();
  if (fw::stop_requested()) return fw::fail(fw::stopped_text);
  return outcome;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Creates every folder along path; a folder that exists already is the usual case. True when the
// last one was made just now.
bool mkdirs(remote& r, const std::string& path) {
  std::string prefix = !path.empty() && path.front() == '/' ? "/" : "";
  bool made = false;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) {
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefix += path.substr(start, end - start);
      made = r.mkdir(prefix);
    }
    start = end + 1;
  }
  return made;
}

// How far below a named folder removal goes.
constexpr int deepest_removal = 6;

fw::failure not_removed(const std::string& path, const std::string& why) {
  return fw::fail("Couldn't remove " + path + ": " + why);
}

// Empties and removes the folder at `path`, `depth` levels below the named folder `top`; answers
// whether it was there. The first refusal ends it, and a folder deeper than the limit leaves `top`
// in place: either way the folders above stay.
fw::result<bool> remove_below(remote& r, const std::string& top, const std::string& path, int depth) {
  auto listed = r.list(path);
  if (!listed) return not_removed(path, listed.error().text);
  if (!*listed) return false;
  for (const auto& entry : **listed) {
    if (entry.name == "." || entry.name == "..") continue;
    const std::string child = join(path, entry.name);
    if (entry.is_dir && depth == deepest_removal)
      return not_removed(top, "it has folders more than six levels deep.");
    if (entry.is_dir) {
      if (auto gone = remove_below(r, top, child, depth + 1); !gone) return gone.error();
    } else if (auto gone = r.unlink(child); !gone) {
      return not_removed(child, gone.error().text);
    }
  }
  if (auto gone = r.rmdir(path); !gone) return not_removed(path, gone.error().text);
  return true;
}

fw::result<ReadResult> read_one(remote& r, const std::string& base, const std::string& path, std::uint64_t offset) {
  if (has_dots(path)) return fw::fail("Bad path");
  auto slice = r.read(join(base, path), offset, read_limit);
  if (!slice) return slice.error();
  return ReadResult{slice->size, lenient_utf8(slice->bytes)};
}

bool blank_or_dotted(const std::string& name) {
  return name.find_first_not_of(" \t\n\r\f\v") == std::string::npos || has_dots(name);
}

byte_source bytes_of(const std::string& data) {
  auto at = std::make_shared<std::size_t>(0);
  return [&data, at](char* buf, std::size_t cap) -> fw::result<std::size_t> {
    const std::size_t n = std::min(cap, data.size() - *at);
    std::memcpy(buf, data.data() + *at, n);
    *at += n;
    return n;
  };
}

using file_ptr = std::unique_ptr<std::FILE, fw::c_free<std::fclose>>;

byte_source file_source(std::FILE* f, const std::string& local) {
  return [f, local](char* buf, std::size_t cap) -> fw::result<std::size_t> {
    const std::size_t n = std::fread(buf, 1, cap, f);
    if (n == 0 && std::ferror(f)) return fw::fail("Couldn't read " + local + ": " + std::strerror(errno));
    return n;
  };
}

// ---- replacing a file whole ----

// Every file goes to a hidden temporary beside its target and is renamed over it once whole, so a
// page never serves a cut file, nor a temporary as text (it keeps the extension).
//
// Where the server replaces a file by rename in one step (OpenSSH's posix-rename, vsftpd's RNTO)
// that rename is all. Where it won't, the live file steps aside to a hidden backup, the new one
// takes its name, and the backup goes; if the new one can't take the name, the backup is renamed
// back. So no failure leaves the name empty unless the connection breaks (or the app stops dead)
// between the renames: the backup and the finished temporary then both stay, and the next
// connection to that host puts the backup back first (it keeps a record of where), as does the
// next replacement in that folder from any computer. A server that replaces in one step never
// steps aside: its refusal was for another reason, which a step aside can't mend.
//
// Each write draws a new random tag, so no two writers ever share a temporary, whether threads,
// processes or computers publishing one site: a name fixed by the path alone would let two of them
// write into one file and rename a mix of both. A write cut short (a lost connection, the app
// closed) can't remove its temporary, so the next replacement of that file looks for leftovers in
// its folder (one listing per folder and command) and removes them first. What this process is
// writing at that moment is never taken for a leftover; another computer's may be, and its rename
// then fails with its target as it was: a failed write, never a cut file.

// A stop shuts the connection at once, so what it leaves is tidied over a second one. That runs
// under a stop of its own, requested after this long: closing the window waits for it.
constexpr int undo_grace_ms = 5000;

std::string new_tag() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string tag(tag_length, ' ');
  for (char& c : tag) c = tag_alphabet[rng() % tag_alphabet.size()];
  return tag;
}

// The server, port and user, which together say what a path names.
std::string host_of(const SftpConfig& config) {
  return clean_host(config.host) + ":" + std::to_string(config.port) + ":" + config.username;
}

// The temporaries and backups this process is using, by server, user and path.
class writing_now {
 public:
  writing_now(const SftpConfig& config, const std::string& path) : key_(key(config, path)) {
    const std::lock_guard guard(lock());
    names().insert(key_);
  }
  ~writing_now() {
    const std::lock_guard guard(lock());
    names().erase(key_);
  }
  writing_now(const writing_now&) = delete;
  writing_now& operator=(const writing_now&) = delete;

  static bool includes(const SftpConfig& config, const std::string& path) {
    const std::lock_guard guard(lock());
    return names().contains(key(config, path));
  }

 private:
  static std::string key(const SftpConfig& config, const std::string& path) {
    return host_of(config) + ":" + path;
  }

  // Never destroyed: a pool worker may still publish while statics are torn down.
  static std::mutex& lock() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::set<std::string>& names() {
    static auto* n = new std::set<std::string>;
    return *n;
  }

  std::string key_;
};

// The backups of step-asides whose file hasn't had its name again yet, by host, port and user, in
// a file in the config folder, so they outlive a broken connection and the app itself. One record
// per backup, so writers stepping aside in one folder at once never forget each other's.
class set_aside {
 public:
  static void add(const SftpConfig& config, const std::string& backup) {
    const std::lock_guard guard(lock());
    auto all = read();
    auto mine = of(all, config);
    mine.push_back(backup);
    all[host_of(config)] = mine;
    write(all);
  }
  static void drop(const SftpConfig& config, const std::vector<std::string>& backups) {
    if (backups.empty()) return;
    const std::lock_guard guard(lock());
    auto all = read();
    auto mine = of(all, config);
    std::erase_if(mine, [&](const std::string& b) { return std::ranges::find(backups, b) != backups.end(); });
    if (mine.empty())
      all.erase(host_of(config));
    else
      all[host_of(config)] = mine;
    write(all);
  }
  static std::vector<std::string> of(const SftpConfig& config) {
    const std::lock_guard guard(lock());
    return of(read(), config);
  }

 private:
  static std::filesystem::path file() { return fw::config_dir() / "hosting-set-aside.json"; }

  // Never destroyed: a pool worker may still publish while statics are torn down.
  static std::mutex& lock() {
    static auto* m = new std::mutex;
    return *m;
  }

  // A missing or damaged file reads as empty.
  static json read() {
    std::ifstream in(file(), std::ios::binary);
    auto all = in ? json::parse(in, nullptr, false) : json::object();
    return all.is_object() ? all : json::object();
  }
  static std::vector<std::string> of(const json& all, const SftpConfig& config) {
    std::vector<std::string> backups;
    if (const auto mine = all.find(host_of(config)); mine != all.end() && mine->is_array())
      for (const auto& b : *mine)
        if (b.is_string()) backups.push_back(b.get<std::string>());
    return backups;
  }
  // A file that can't be written leaves the backups to the next replacement in their folders.
  static void write(const json& all) {
    std::error_code ec;
    if (all.empty()) {
      std::filesystem::remove(file(), ec);
      return;
    }
    std::filesystem::create_directories(file().parent_path(), ec);
    studio::temp_file out(file().string());
    if (out.write(all.dump(2) + "\n")) (void)out.commit();
  }
};

// Takes back what a failed replacement left. Without a stop it goes over the same connection; if
// that connection broke, what it leaves stays, hidden: a recorded backup until the next connection
// to the host, a temporary until the next replacement of its file.
void undo(remote& r, const SftpConfig& config, const std::function<void(remote&)>& steps) {
  if (!fw::stop_requested()) {
    steps(r);
    return;
  }
  fw::stop_signal grace, finished;
  const fw::stop_scope scope(grace);
  std::jthread deadline([&] {
    const fw::stop_scope waiting(finished);
    if (!fw::sleep_or_stop(undo_grace_ms)) grace.request();
  });
  if (auto again = connect(config)) {
    steps(**again);
    (*again)->close();
  }
  finished.request();
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string in_folder(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

// One command's writes over its connection: each folder is made once and listed once, for the
// live files' modes, backups to put back and leftover temporaries.
class writer {
 public:
  writer(remote& r, const SftpConfig& config) : r_(r), config_(config) {}

  void make_folder_for(const std::string& target) {
    const std::string parent = parent_of(target);
    if (!made_.insert(parent).second) return;
    // A folder made just now holds nothing.
    if (mkdirs(r_, parent)) folders_.emplace(parent, folder{});
  }

  // The temporary is written whole (with the live file's mode), then renamed over the target; on
  // any failure the target keeps what it had. Errors name the target, the file the user knows.
  fw::result<void> replace(const std::string& target, const byte_source& source) {
    const std::string name = target.substr(target.rfind('/') + 1);
    folder& here = survey(parent_of(target));
    remove_leftovers(here, parent_of(target), name);
    const auto live_mode = here.modes.find(name);
    const std::optional<unsigned> mode =
        live_mode == here.modes.end() ? std::nullopt : std::optional<unsigned>(live_mode->second);

    const std::string tag = new_tag(), temp = temporary_for(target, tag), backup = backup_for(target, tag);
    const writing_now marks[] = {{config_, temp}, {config_, backup}};
    const auto moved = [&](fw::result<void> m) -> fw::result<void> {
      if (m) return m;
      return fw::fail_unless_stopped("Couldn't write " + target + ": " + m.error().text);
    };

    if (auto written = r_.write(temp, source, mode); !written) {
      undo(r_, config_, [&](remote& c) { (void)c.unlink(temp); });
      return fw::fail(replaced_all(written.error().text, temp, target));
    }
    auto done = moved(r_.rename(temp, target));
    if (done) return done;
    // The server won't rename onto the live file: it steps aside rather than away. One that
    // replaces in one step refused for another reason, which a step aside can't mend. A target
    // that isn't there, or can't move, leaves the first refusal as the answer; a folder never moves.
    const auto refused = [&] {
      undo(r_, config_, [&](remote& c) { (void)c.unlink(temp); });
      return done;
    };
    if (fw::stop_requested() || r_.replaces_in_one_step() || here.folders.contains(name)) return refused();
    // Recorded before the name can be empty, and kept after a failed step aside: the rename may
    // have been done when the connection broke.
    set_aside::add(config_, backup);
    if (!r_.rename(target, backup)) return refused();
    done = moved(r_.rename(temp, target));
    if (done) {
      set_aside::drop(config_, {backup});
      (void)r_.unlink(backup);
      return done;
    }
    undo(r_, config_, [&](remote& c) {
      if (!c.rename(backup, target)) return;
      set_aside::drop(config_, {backup});
      (void)c.unlink(temp);
    });
    return done;
  }

  // Puts back what step-asides cut short at earlier connections left aside (`survey` does it),
  // and forgets each backup once its file has the name again, or the backup is gone. A folder
  // listed as empty failed to list, which tells nothing, unless it is gone with what it held.
  void put_back(const std::vector<std::string>& backups) {
    std::vector<std::string> settled;
    for (const auto& backup : backups) {
      if (writing_now::includes(config_, backup)) continue;
      const std::string path = parent_of(backup), name = backup.substr(backup.rfind('/') + 1);
      const auto owner = backup_owner(name);
      const folder& here = survey(path);
      if (!owner || here.names.contains(owner->target) ||
          (!here.names.contains(name) && (!here.names.empty() || gone(path))))
        settled.push_back(backup);
    }
    set_aside::drop(config_, settled);
  }

 private:
  struct folder {
    std::set<std::string, std::less<>> names;            // every name listed, and the files put back
    std::map<std::string, unsigned, std::less<>> modes;  // of the files listed, by name
    std::set<std::string, std::less<>> folders;          // the folders in it, by name
    std::vector<std::string> temps;                      // temporaries found, removed as their files are replaced
  };

  // Lists the folder once per command. A backup whose file is missing is what a replacement cut
  // between its renames left: it goes back, and its temporary goes. One beside its file is what
  // a replacement cut just before its last step left, and goes.
  folder& survey(const std::string& path) {
    if (const auto known = folders_.find(path); known != folders_.end()) return known->second;
    folder found;
    std::vector<dir_entry> backups;
    for (auto& entry : r_.readdir(path.empty() ? "." : path)) {
      found.names.insert(entry.name);
      if (entry.is_dir) {
        found.folders.insert(std::move(entry.name));
        continue;
      }
      if (entry.mode) found.modes.emplace(entry.name, *entry.mode);
      if (backup_owner(entry.name))
        backups.push_back(std::move(entry));
      else if (entry.name.starts_with(".") && entry.name.find(".tmp-") != std::string::npos)
        found.temps.push_back(std::move(entry.name));
    }
    for (const auto& b : backups) {
      const auto owner = backup_owner(b.name);
      const std::string backup = in_folder(path, b.name), target = in_folder(path, owner->target);
      if (writing_now::includes(config_, backup)) continue;
      const std::string temp = temporary_for(target, owner->tag);
      std::erase(found.temps, temp.substr(temp.rfind('/') + 1));
      if (found.names.contains(owner->target)) {
        (void)r_.unlink(backup);
      } else if (r_.rename(backup, target)) {
        found.names.insert(owner->target);
        if (b.mode) found.modes.insert_or_assign(owner->target, *b.mode);
        (void)r_.unlink(temp);
      }
    }
    return folders_.emplace(path, std::move(found)).first->second;
  }

  bool gone(const std::string& path) { return !r_.exists_dir(path.empty() ? "." : path) && r_.exists_dir("."); }

  void remove_leftovers(folder& here, const std::string& path, std::string_view name) {
    std::erase_if(here.temps, [&](const std::string& temp) {
      if (!is_temporary_for(temp, name)) return false;
      const std::string at = in_folder(path, temp);
      if (!writing_now::includes(config_, at)) (void)r_.unlink(at);
      return true;
    });
  }

  remote& r_;
  const SftpConfig& config_;
  std::set<std::string> made_;
  std::map<std::string, folder> folders_;
};

void put_back_set_aside(remote& r, const SftpConfig& config) {
  if (const auto backups = set_aside::of(config); !backups.empty()) writer(r, config).put_back(backups);
}

// One command's removals. A file's hidden names go with it: a cut write's temporary holds its
// bytes, still online, and a backup the next replacement in the folder would put back under its
// name. Each folder is listed once, at the first removal in it; what this process is writing now
// stays.
class remover {
 public:
  remover(remote& r, const SftpConfig& config) : r_(r), config_(config) {}

  // Whether the file was there; its hidden names go whether it was or not. A host answers alike
  // for a file that isn't there and one it won't remove (FTP's 550 for both), so the folder's
  // listing tells which: one it lists, or a folder it won't list, was refused.
  fw::result<bool> remove(const std::string& target) {
    auto unlinked = r_.unlink(target);
    const std::string path = parent_of(target);
    const std::string_view name = std::string_view(target).substr(target.rfind('/') + 1);
    folder& here = listed(path);
    std::erase_if(here.hidden, [&](const std::string& hidden) {
      const auto owner = backup_owner(hidden);
      if (owner ? owner->target != name : !is_temporary_for(hidden, name)) return false;
      const std::string at = in_folder(path, hidden);
      if (!writing_now::includes(config_, at)) (void)r_.unlink(at);
      return true;
    });
    if (unlinked) return true;
    if (here.names && !here.names->contains(name)) return false;
    return not_removed(target, unlinked.error().text);
  }

 private:
  struct folder {
    // Every name listed, after this command's first removal in the folder; none where the host
    // refused the listing. A missing folder lists nothing.
    std::optional<std::set<std::string, std::less<>>> names;
    std::vector<std::string> hidden;  // hidden file names, taken as their files go
  };

  folder& listed(const std::string& path) {
    auto found = folders_.find(path);
    if (found != folders_.end()) return found->second;
    folder here;
    if (auto entries = r_.list(path.empty() ? "." : path)) {
      here.names.emplace();
      for (auto& entry : entries->value_or(std::vector<dir_entry>{})) {
        if (!entry.is_dir && entry.name.starts_with(".")) here.hidden.push_back(entry.name);
        here.names->insert(std::move(entry.name));
      }
    }
    return folders_.emplace(path, std::move(here)).first->second;
  }

  remote& r_;
  const SftpConfig& config_;
  std::map<std::string, folder> folders_;
};

}  // namespace

fw::result<bool> remove_tree(remote& r, const std::string& path) { return remove_below(r, path, path, 0); }

namespace {

// Every name is tried, blank and dotted ones skipped; `remove` (of the joined path) answers whether
// it was there. The count of those removed, or the first failure: what the host keeps is online
// still, and a caller that took it for gone would never try again.
template <class Remove>
fw::result<std::size_t> remove_each(const std::string& base, const std::vector<std::string>& names, Remove remove) {
  std::size_t removed = 0;
  std::optional<fw::failure> failed;
  for (const auto& name : names) {
    if (blank_or_dotted(name)) continue;
    const fw::result<bool> gone = remove(join(base, name));
    if (!gone && !failed) failed = gone.error();
    if (gone && *gone) ++removed;
  }
  if (failed) return *failed;
  return removed;
}

}  // namespace

// A folder counts as removed once it reads back as gone: a host that said yes and kept it has
// refused as surely as one that said no.
fw::result<std::size_t> delete_folders(remote& r, const std::string& base, const std::vector<std::string>& folders) {
  return remove_each(base, folders, [&](const std::string& path) {
    auto gone = remove_tree(r, path);
    if (gone && *gone) {
      if (auto still = r.list(path); !still)
        gone = not_removed(path, still.error().text);
      else if (*still)
        gone = not_removed(path, "the host still shows it.");
    }
    return gone;
  });
}

// A file that isn't there is nothing to remove.
fw::result<std::size_t> remove_files(remote& r, const SftpConfig& config, const std::vector<std::string>& files) {
  remover out(r, config);
  return remove_each(config.basePath, files, [&](const std::string& path) { return out.remove(path); });
}

// ---- the commands ----

fw::result<std::size_t> sftp_upload(const SftpConfig& config, const std::string& job,
                                    const std::vector<UploadFile>& files, const fw::emitter& events) {
  auto r = connect(config);
  if (!r) return r.error();
  writer out(**r, config);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    // On any failure the connection is dropped without QUIT; what went up before stays.
    if (has_dots(f.remote)) return fw::fail("Bad path");
    const std::string target = join(config.basePath, f.remote);
    out.make_folder_for(target);
    const file_ptr in(std::fopen(f.local.c_str(), "rb"));
    if (!in) return fw::fail("Couldn't open " + f.local + ": " + std::strerror(errno));
    const byte_source source = file_source(in.get(), f.local);
    if (auto written = f.replace ? out.replace(target, source) : (*r)->write(target, source); !written)
      return written.error();
    events.emit("upload-progress", nlohmann::ordered_json{{"job", job}, {"done", i + 1}, {"total", files.size()}});
  }
  (*r)->close();
  return files.size();
}

fw::result<std::size_t> sftp_publish(const SftpConfig& config, const std::vector<PublishFile>& files) {
  auto r = connect(config);
  if (!r) return r.error();
  writer out(**r, config);
  std::size_t written = 0;
  for (const auto& f : files) {
    if (has_dots(f.path)) return fw::fail("Bad path");
    const std::string target = join(config.basePath, f.path);
    const auto bytes = fw::base64_decode(f.base64);
    if (!bytes) return fw::fail("The data for " + f.path + " isn't valid Base64.");
    out.make_folder_for(target);
    if (auto w = out.replace(target, bytes_of(*bytes)); !w) return w.error();
    ++written;
  }
  (*r)->close();
  return written;
}

fw::result<ReadResult> sftp_read(const SftpConfig& config, const std::string& path, std::uint64_t offset) {
  auto r = connect(config);
  if (!r) return r.error();
  return closing(**r, read_one(**r, config.basePath, path, offset));
}

fw::result<std::vector<ReadResult>> sftp_read_many(const SftpConfig& config, const std::vector<ReadRequest>& reads) {
  auto r = connect(config);
  if (!r) return r.error();
  std::vector<ReadResult> out;
  out.reserve(reads.size());
  for (const auto& req : reads) {
    auto one = read_one(**r, config.basePath, req.path, req.offset);
    if (!one) return closing<std::vector<ReadResult>>(**r, one.error());
    out.push_back(std::move(*one));
  }
  return closing(**r, fw::result<std::vector<ReadResult>>(std::move(out)));
}

fw::result<std::size_t> sftp_remove_files(const SftpConfig& config, const std::vector<std::string>& files) {
  auto r = connect(config);
  if (!r) return r.error();
  return closing(**r, remove_files(**r, config, files));
}

fw::result<std::vector<std::string>> sftp_list_dirs(const SftpConfig& config, const std::string& folder) {
  if (has_dots(folder)) return std::vector<std::string>{};
  auto r = connect(config);
  if (!r) return r.error();
  std::vector<std::string> names;
  for (const auto& entry : (*r)->readdir(join(config.basePath, folder)))
    if (entry.is_dir && entry.name != "." && entry.name != "..") names.push_back(entry.name);
  return closing(**r, fw::result<std::vector<std::string>>(std::move(names)));
}

fw::result<std::size_t> sftp_delete(const SftpConfig& config, const std::vector<std::string>& folders) {
  // "." or "/" joined onto the base is the base itself: removing it would empty every page at once.
  for (const auto& name : folders)
    if (names_base_or_above(name)) return fw::fail("Bad name");
  auto r = connect(config);
  if (!r) return r.error();
  return closing(**r, delete_folders(**r, config.basePath, folders));
}

fw::result<std::string> sftp_test(const SftpConfig& config) {
  auto r = connect(config);
  if (!r) return r.error();
  mkdirs(**r, config.basePath);
  if (auto there = (*r)->exists_dir(config.basePath); !there)
    return closing<std::string>(**r, fw::fail("Logged in, but the folder isn't reachable: " + there.error().text));
  return closing(**r, fw::result<std::string>(std::string("Logged in and the Snapshot folder is reachable.")));
}

}  // namespace vistrel::sftp
