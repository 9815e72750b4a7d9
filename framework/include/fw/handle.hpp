#pragma once
// One owner per C handle type: std::unique_ptr with a deleter that calls the library's free.
//   using curl_ptr = std::unique_ptr<CURL, fw::c_free<curl_easy_cleanup>>;

#include <unistd.h>

namespace fw {

template <auto Free>
struct c_free {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

// Closes a file descriptor when the scope ends; neither copied nor moved.
struct owned_fd {
  int fd;
  explicit owned_fd(int f) : fd(f) {}
  ~owned_fd() {
    if (fd >= 0) ::close(fd);
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
};

}  // namespace fw
