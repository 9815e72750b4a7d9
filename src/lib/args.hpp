#pragma once
// Reading a command's arguments by key and converting each to its type.
//
// A missing key or a value of the wrong JSON type ends the call before the command runs,
// with a text that begins "invalid args" and names the key, the command and the reason.
// Integers are unsigned with their width: a negative, fractional or too large number is the
// wrong type. Null is accepted only for std::optional arguments, where a missing key counts
// as null too.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fw/call.hpp"
#include "fw/result.hpp"

namespace vistrel::lib {

using json = nlohmann::json;

struct bad_args {
  std::string text;
};

using fw::invalid_args_text;

inline std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "text";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    case json::value_t::number_integer: return v.get<std::int64_t>() < 0 ? "a negative number" : "a number";
    case json::value_t::number_unsigned: return "a number";
    case json::value_t::number_float: return "a fractional number";
    default: return "an unreadable value";
  }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Converts one value; `where` names the key (and list index) for the message.
template <class T>
T convert(const json& v, const std::string& where, std::string_view command) {
  auto wrong = [&](std::string_view expected) {
    throw bad_args{invalid_args_text(where, command, "expected " + std::string(expected) + ", found " + found(v))};
  };
  if constexpr (std::is_same_v<T, json>) {
    return v;
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return std::nullopt;
    return convert<typename T::value_type>(v, where, command);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) wrong("text");
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) wrong("a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    constexpr auto bits = std::numeric_limits<T>::digits;
    const std::string kind = "an unsigned " + std::to_string(bits) + "-bit integer";
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) wrong(kind);
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max())
      throw bad_args{invalid_args_text(where, command, "expected " + kind + ", found a number too large")};
    return static_cast<T>(n);
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) wrong("a list");
    T out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
      out.push_back(convert<typename T::value_type>(v[i], where + "[" + std::to_string(i) + "]", command));
    return out;
  } else {
    // A record: its fields are read by the record's own from_json.
    if (!v.is_object()) wrong("an object");
    try {
      return v.get<T>();
    } catch (const json::exception& e) {
      throw bad_args{invalid_args_text(where, command, e.what())};
    }
  }
}

// Reads the argument `key` of `command`.
template <class T>
T take(const json& args, const char* key, std::string_view command) {
  const auto it = args.find(key);
  if (it == args.end()) {
    if constexpr (is_optional<T>::value) return std::nullopt;
    throw bad_args{invalid_args_text(key, command, "missing required key `" + std::string(key) + "`")};
  }
  return convert<T>(*it, key, command);
}

// A command's answer keeps its records' keys in the order the records write them.
using answer_json = nlohmann::ordered_json;

// What a command's result becomes in JSON: nothing is null, an absent optional is null.
template <class T>
answer_json to_answer(T&& value) {
  using V = std::decay_t<T>;
  if constexpr (is_optional<V>::value) {
    return value ? answer_json(*value) : answer_json(nullptr);
  } else {
    return answer_json(std::forward<T>(value));
  }
}

template <class T>
fw::result<answer_json> answer_of(fw::result<T> r) {
  if (!r) return r.error();
  if constexpr (std::is_void_v<T>) {
    return answer_json(nullptr);
  } else {
    return to_answer(std::move(*r));
  }
}

// A key name usable as a template argument.
template <std::size_t N>
struct key {
  char text[N];
  constexpr key(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

template <class F>
struct signature;
template <class R, class... A>
struct signature<R (*)(A...)> {
  using args = std::tuple<std::decay_t<A>...>;
  // A command that reports progress takes the page's events as its last parameter.
  static constexpr bool emits = [] {
    if constexpr (sizeof...(A) == 0)
      return false;
    else
      return std::is_same_v<std::decay_t<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>>, fw::emitter>;
  }();
};

// Runs Fn with its arguments read from `args` by Keys, in order, and its answer as JSON. A
// function whose last parameter is an fw::emitter gets the caller's events there.
template <auto Fn, key... Keys>
fw::result<answer_json> bound(const json& args, std::string_view command, const fw::emitter& events) {
  using sig = signature<decltype(Fn)>;
  using types = typename sig::args;
  static_assert(std::tuple_size_v<types> == sizeof...(Keys) + (sig::emits ? 1 : 0), "one key per argument");
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // Braced initialisation reads the keys left to right, so the first bad key is reported.
    std::tuple<std::tuple_element_t<I, types>...> values{take<std::tuple_element_t<I, types>>(args, Keys.text, command)...};
    if constexpr (sig::emits) {
      return answer_of(Fn(std::get<I>(std::move(values))..., events));
    } else {
      return answer_of(std::apply(Fn, std::move(values)));
    }
  }(std::make_index_sequence<sizeof...(Keys)>{});
}

}  // namespace vistrel::lib
