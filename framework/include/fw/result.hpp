#pragma once
// Result of an operation that fails with an English text, never a code.
// Member names follow std::expected so a move to C++23 is a rename.

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace fw {

struct failure {
  std::string text;
};

inline failure fail(std::string text) { return failure{std::move(text)}; }

// The system's own text for an errno value.
inline std::string errno_text(int err) { return std::generic_category().message(err); }

// The failure of the system call that just set errno, in the system's words.
inline failure errno_failure() { return fail(errno_text(errno)); }

template <class T>
class [[nodiscard]] result {
 public:
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(failure f) : v_(std::in_place_index<1>, std::move(f)) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure, ready to be returned upward unchanged.
  failure error() const { return std::get<1>(v_); }

 private:
  std::variant<T, failure> v_;
};

template <>
class [[nodiscard]] result<void> {
 public:
  result() = default;
  result(failure f) : error_(std::move(f.text)), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const noexcept {}
  failure error() const { return failure{error_}; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace fw
