#pragma once

// The core reads its four keyring entries by fixed names ("smtp_password", "imap_password",
// "sftp_password", "uspto_api_key"), so every test program that runs a mail, inbox, hosting or
// trademark command stores them in the one test keyring, and ctest runs the programs side by
// side: a store meeting another program's delete of the same item can fail, and a command that
// reads the entry in another process (the helper) reads whatever was stored last. A test holds
// the entries it stores for its whole run: shared while it stores the value all such tests store
// (the peers' password), alone while it stores anything else or deletes one.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace vistrel::test {

struct keyring_entry {
  std::string name;
  bool alone = false;
};

class keyring_hold {
 public:
  explicit keyring_hold(std::initializer_list<keyring_entry> entries) : entries_(entries) {
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    take();
  }
  ~keyring_hold() { release(); }
  keyring_hold(const keyring_hold&) = delete;
  keyring_hold& operator=(const keyring_hold&) = delete;

  // Where the holds of an entry meet: flock(2) on this file, shared or exclusive.
  static std::filesystem::path lock_file(const std::string& name) {
    return std::filesystem::temp_directory_path() / ("vistrel-test-keyring-" + name + ".lock");
  }

  // The entry held alone from now on (a fixture's test that stores something else). Everything
  // is let go and taken again in name order, so two tests doing this never wait on each other.
  void alone(const std::string& name) {
    release();
    for (auto& e : entries_)
      if (e.name == name) e.alone = true;
    take();
  }

 private:
  static int locked(const std::filesystem::path& path, int how) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("can't open " + path.string());
    while (::flock(fd, how) != 0)
      if (errno != EINTR) throw std::runtime_error("can't lock " + path.string());
    return fd;
  }
  // Each entry through its turnstile: a test waiting to hold one alone keeps new sharers out
  // meanwhile, so the many tests that share an entry never starve it. Entries go in name order.
  void take() {
    for (const auto& e : entries_) {
      const int turn = locked(lock_file(e.name + ".turn"), LOCK_EX);
      fds_.push_back(locked(lock_file(e.name), e.alone ? LOCK_EX : LOCK_SH));
      ::close(turn);
    }
  }
  void release() {
    for (const int fd : fds_) ::close(fd);
    fds_.clear();
  }

  std::vector<keyring_entry> entries_;
  std::vector<int> fds_;
};

}  // namespace vistrel::test
