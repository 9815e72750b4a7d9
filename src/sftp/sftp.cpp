#include "sftp/sftp.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// A target name split for its temporary: the stem and the extension with its dot. A leading dot
// marks a hidden name rather than an extension; an overlong "extension" is part of the name. The
// stem is cut so the temporary stays within the usual 255-byte limit on a file name.
std::pair<std::string_view, std::string_view> stem_and_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot > 0 && name.size() - dot <= 32;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  return {stem.substr(0, 200), extension};
}

constexpr std::string_view tag_alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
constexpr std::size_t tag_length = 8;

std::string temporary_for(const std::string& target, std::string_view tag) {
  const std::size_t name_at = target.rfind('/') + 1;  // 0 without a folder
  const auto [stem, extension] = stem_and_extension(std::string_view(target).substr(name_at));
  std::string temp = target.substr(0, name_at);
  temp += '.';
  temp += stem;
  temp += ".tmp-";
  temp += tag;
  temp += extension;
  return temp;
}

bool is_temporary_for(std::string_view name, std::string_view target_name) {
  const auto [stem, extension] = stem_and_extension(target_name);
  const std::size_t head = 1 + stem.size() + 5;  // "." stem ".tmp-"
  if (name.size() != head + tag_length + extension.size()) return false;
  if (name[0] != '.' || name.substr(1, stem.size()) != stem || name.substr(1 + stem.size(), 5) != ".tmp-") return false;
  if (name.substr(head + tag_length) != extension) return false;
  const std::string_view tag = name.substr(head, tag_length);
  return tag.find_first_not_of(tag_alphabet) == std::string_view::npos;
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

  if (config.protocol == "ftp" || config.protocol == "ftps") return connect_ftp(e, config.protocol == "ftps");
  return connect_sftp(e, host_keys{fw::config_dir() / "hosting-host-keys.json", config.trustKey});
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

// Empties and removes a folder and the folders down to six levels below it. Anything deeper stays,
// and so then do the folders above it.
bool remove_tree(remote& r, const std::string& path, int depth) {
  if (depth > 6) return false;
  for (const auto& entry : r.readdir(path)) {
    if (entry.name == "." || entry.name == "..") continue;
    const std::string child = join(path, entry.name);
    if (entry.is_dir)
      remove_tree(r, child, depth + 1);
    else
      r.unlink(child);
  }
  return r.rmdir(path);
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
// Each write draws a new random tag, so no two writers ever share a temporary, whether threads,
// processes or computers publishing one site: a name fixed by the path alone would let two of them
// write into one file and rename a mix of both. A write cut short (a lost connection, the app
// closed) can't remove its temporary, so the next replacement of that file looks for leftovers in
// its folder (one listing per folder and command) and removes them first. What this process is
// writing at that moment is never taken for a leftover; another computer's may be, and its rename
// then fails with its target as it was: a failed write, never a cut file.

// A stop shuts the connection at once, so the temporary it leaves is removed over a second one.
// That runs under a stop of its own, requested after this long: closing the window waits for it.
constexpr int discard_grace_ms = 5000;

std::string new_tag() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string tag(tag_length, ' ');
  for (char& c : tag) c = tag_alphabet[rng() % tag_alphabet.size()];
  return tag;
}

// The temporaries this process is writing, by server, user and path.
class writing_now {
 public:
  writing_now(const SftpConfig& config, const std::string& temp) : key_(key(config, temp)) {
    const std::lock_guard guard(lock());
    names().insert(key_);
  }
  ~writing_now() {
    const std::lock_guard guard(lock());
    names().erase(key_);
  }
  writing_now(const writing_now&) = delete;
  writing_now& operator=(const writing_now&) = delete;

  static bool includes(const SftpConfig& config, const std::string& temp) {
    const std::lock_guard guard(lock());
    return names().contains(key(config, temp));
  }

 private:
  static std::string key(const SftpConfig& config, const std::string& temp) {
    return clean_host(config.host) + ":" + std::to_string(config.port) + ":" + config.username + ":" + temp;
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

// Removes a failed replacement's temporary. Without a stop it goes over the same connection; if
// that connection broke, the temporary stays behind, hidden, until the file is next replaced.
void discard(remote& r, const SftpConfig& config, const std::string& temp) {
  if (!fw::stop_requested()) {
    r.unlink(temp);
    return;
  }
  fw::stop_signal grace, finished;
  const fw::stop_scope scope(grace);
  std::jthread deadline([&] {
    const fw::stop_scope waiting(finished);
    if (!fw::sleep_or_stop(discard_grace_ms)) grace.request();
  });
  if (auto again = connect(config)) {
    (*again)->unlink(temp);
    (*again)->close();
  }
  finished.request();
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// One command's writes over its connection: each folder is made once and searched for leftover
// temporaries once.
class writer {
 public:
  writer(remote& r, const SftpConfig& config) : r_(r), config_(config) {}

  void make_folder_for(const std::string& target) {
    const std::string parent = parent_of(target);
    if (!made_.insert(parent).second) return;
    // A folder made just now holds nothing left over.
    if (mkdirs(r_, parent)) leftovers_.emplace(parent, std::vector<std::string>{});
  }

  // The temporary is written whole, then renamed over the target; on any failure it goes again
  // and the target keeps what it had. Errors name the target, the file the user knows.
  fw::result<void> replace(const std::string& target, const byte_source& source) {
    remove_leftovers(target);
    const std::string temp = temporary_for(target, new_tag());
    const writing_now mark(config_, temp);
    fw::result<void> done = r_.write(temp, source);
    if (!done)
      done = fw::fail(replaced_all(done.error().text, temp, target));
    else if (auto moved = r_.rename(temp, target); !moved)
      done = fw::fail_unless_stopped("Couldn't write " + target + ": " + moved.error().text);
    if (!done) discard(r_, config_, temp);
    return done;
  }

 private:
  void remove_leftovers(const std::string& target) {
    const std::string folder = parent_of(target);
    const std::string_view name = std::string_view(target).substr(target.rfind('/') + 1);
    auto found = leftovers_.find(folder);
    if (found == leftovers_.end()) {
      std::vector<std::string> temps;
      for (auto& entry : r_.readdir(folder.empty() ? "." : folder))
        if (!entry.is_dir && entry.name.starts_with(".") && entry.name.find(".tmp-") != std::string::npos)
          temps.push_back(std::move(entry.name));
      found = leftovers_.emplace(folder, std::move(temps)).first;
    }
    std::erase_if(found->second, [&](const std::string& temp) {
      if (!is_temporary_for(temp, name)) return false;
      const std::string path = folder.empty() ? temp : folder + "/" + temp;
      if (!writing_now::includes(config_, path)) r_.unlink(path);
      return true;
    });
  }

  remote& r_;
  const SftpConfig& config_;
  std::set<std::string> made_;
  std::map<std::string, std::vector<std::string>> leftovers_;  // the temporaries found, by folder
};

}  // namespace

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
  std::size_t removed = 0;
  for (const auto& name : files) {
    if (blank_or_dotted(name)) continue;
    if ((*r)->unlink(join(config.basePath, name))) ++removed;
  }
  return closing(**r, fw::result<std::size_t>(removed));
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
  std::size_t removed = 0;
  for (const auto& name : folders) {
    if (blank_or_dotted(name)) continue;
    if (remove_tree(**r, join(config.basePath, name), 0)) ++removed;
  }
  return closing(**r, fw::result<std::size_t>(removed));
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
