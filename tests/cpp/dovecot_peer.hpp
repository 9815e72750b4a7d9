#pragma once
// Mail for the dovecot peers (tests/peers/dovecot.sh, announced by VISTREL_MAIL_PEERS): a fresh
// user per test, messages put straight into its INBOX with doveadm, and the mailbox's state.
// Any user name logs in with "vtest-pw".

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace dovecot_peer {

// The peers' folder, or null when the peers aren't running.
inline const char* folder() { return std::getenv("VISTREL_MAIL_PEERS"); }

inline std::string unique_user(const std::string& tag) {
  static std::mt19937_64 rng{std::random_device{}()};
  return "inbox-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000);
}

// doveadm against the peer with IDLE (both peers share the mailboxes); its output, and whether it
// succeeded.
inline bool doveadm(const std::string& args, std::string* output = nullptr, const std::string& input_file = "") {
  std::string cmd = "doveadm -c '" + std::string(folder()) + "/dovecot-idle.conf' " + args + " 2>/dev/null";
  if (!input_file.empty()) cmd += " < '" + input_file + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
    if (output) output->append(chunk, n);
  return ::pclose(p) == 0;
}

// Unix line ends become CRLF, as on the wire.
inline std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' && (out.empty() || out.back() != '\r')) out += '\r';
    out += c;
  }
  return out;
}

// Inside the peers' folder, which dovecot.sh opens to the mail user; the caller's temporary
// folder may be private to root.
inline std::filesystem::path scratch_dir() {
  std::string pattern = (std::filesystem::path(folder()) / "scratch.XXXXXX").string();
  return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

inline bool deliver(const std::string& user, const std::string& source) {
  const auto dir = scratch_dir();
  const auto file = dir / "m.eml";
  std::ofstream(file, std::ios::binary) << source;
  const bool ok = doveadm("save -u " + user + " -m INBOX", nullptr, file.string());
  std::filesystem::remove_all(dir);
  return ok;
}

// Many messages in one import, UIDs in the order given: far quicker than one save each.
inline bool deliver_many(const std::string& user, const std::vector<std::string>& sources) {
  const auto dir = scratch_dir();
  for (const char* sub : {"cur", "new", "tmp"}) std::filesystem::create_directories(dir / sub);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%08zu.eml", i);
    std::ofstream(dir / "cur" / name, std::ios::binary) << sources[i];
  }
  // doveadm reads the source as the mail user, and keeps its index files there.
  if (const passwd* pw = ::getpwnam("vtest"))
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      if (::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  if (const passwd* pw = ::getpwnam("vtest"); !pw || ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) return false;
  const bool ok = doveadm("import -u " + user + " maildir:" + dir.string() + " \"\" all");
  std::filesystem::remove_all(dir);
  return ok;
}

}  // namespace dovecot_peer
