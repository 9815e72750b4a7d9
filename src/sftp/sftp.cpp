#include "sftp/sftp.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string_view>
#include <thread>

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

// Creates every folder along path; a folder that exists already is the usual case.
void mkdirs(remote& r, const std::string& path) {
  std::string prefix = !path.empty() && path.front() == '/' ? "/" : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) {
      if (!prefix.empty() && prefix.back() != '/') prefix += '/';
      prefix += path.substr(start, end - start);
      r.mkdir(prefix);
    }
    start = end + 1;
  }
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

// A stop shuts the connection at once, so the temporary it leaves is removed over a second one.
// That runs under a stop of its own, requested after this long: closing the window waits for it.
constexpr int discard_grace_ms = 5000;

// A hidden name beside the target, new for every upload, so two uploads never share one.
std::string temporary_for(const std::string& target) {
  static constexpr std::string_view alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  std::string tag(8, ' ');
  for (char& c : tag) c = alphabet[rng() % alphabet.size()];
  const std::size_t name_at = target.rfind('/') + 1;  // 0 without a folder
  // Within the usual 255-byte limit on a file name.
  return target.substr(0, name_at) + "." + target.substr(name_at, 200) + ".part-" + tag;
}

// Removes a failed replacement's temporary. Without a stop it goes over the same connection; if
// that connection broke, the temporary stays behind, hidden.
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

// The temporary is written whole, then renamed over the target; on any failure it goes again and
// the target keeps what it had.
fw::result<void> replace_file(remote& r, const SftpConfig& config, const std::string& target,
                              const byte_source& source) {
  const std::string temp = temporary_for(target);
  fw::result<void> done = r.write(temp, source);
  if (!done)  // the message names the file the user knows
    done = fw::fail(replaced_all(done.error().text, temp, target));
  else if (auto moved = r.rename(temp, target); !moved)
    done = fw::fail_unless_stopped("Couldn't write " + target + ": " + moved.error().text);
  if (!done) discard(r, config, temp);
  return done;
}

}  // namespace

// ---- the commands ----

fw::result<std::size_t> sftp_upload(const SftpConfig& config, const std::string& job,
                                    const std::vector<UploadFile>& files, const fw::emitter& events) {
  auto r = connect(config);
  if (!r) return r.error();
  std::set<std::string> made;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    // On any failure the connection is dropped without QUIT; what went up before stays.
    if (has_dots(f.remote)) return fw::fail("Bad path");
    const std::string target = join(config.basePath, f.remote);
    if (const std::string parent = parent_of(target); made.insert(parent).second) mkdirs(**r, parent);
    const file_ptr in(std::fopen(f.local.c_str(), "rb"));
    if (!in) return fw::fail("Couldn't open " + f.local + ": " + std::strerror(errno));
    const byte_source source = file_source(in.get(), f.local);
    if (auto written = f.replace ? replace_file(**r, config, target, source) : (*r)->write(target, source); !written)
      return written.error();
    events.emit("upload-progress", nlohmann::ordered_json{{"job", job}, {"done", i + 1}, {"total", files.size()}});
  }
  (*r)->close();
  return files.size();
}

fw::result<std::size_t> sftp_publish(const SftpConfig& config, const std::vector<PublishFile>& files) {
  auto r = connect(config);
  if (!r) return r.error();
  std::size_t written = 0;
  for (const auto& f : files) {
    if (has_dots(f.path)) return fw::fail("Bad path");
    const std::string target = join(config.basePath, f.path);
    mkdirs(**r, parent_of(target));
    const auto bytes = fw::base64_decode(f.base64);
    if (!bytes) return fw::fail("The data for " + f.path + " isn't valid Base64.");
    if (auto w = (*r)->write(target, bytes_of(*bytes)); !w) return w.error();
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
