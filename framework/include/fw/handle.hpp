#pragma once
// One owner per C handle type: std::unique_ptr with a deleter that calls the library's free.
//   using curl_ptr = std::unique_ptr<CURL, fw::c_free<curl_easy_cleanup>>;

namespace fw {

template <auto Free>
struct c_free {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

}  // namespace fw
