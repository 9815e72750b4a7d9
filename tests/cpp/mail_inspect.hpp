#pragma once
// A message as Python's email package reads it (mail_inspect.py), for the mail tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fw/base64.hpp"
#include "test_paths.hpp"

namespace mail_inspect {

// The JSON that mail_inspect.py prints for these bytes; null (and a test failure) if it fails.
inline nlohmann::json read(const std::string& message) {
  namespace fs = std::filesystem;
  const fs::path script = test_paths::source_dir() / "tests/cpp/mail_inspect.py";
  std::string pattern = (fs::temp_directory_path() / "mail-inspect.XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    ADD_FAILURE() << "no temp file";
    return nullptr;
  }
  ::close(fd);
  std::ofstream(pattern, std::ios::binary) << message;
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + pattern + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove(pattern);
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "mail_inspect.py: " << out;
    return nullptr;
  }
  return j;
}

// A leaf part's decoded bytes.
inline std::string bytes(const nlohmann::json& part) {
  return fw::base64_decode(part.value("bytes", "")).value_or("<not Base64>");
}

// The part tree's shape, e.g. "multipart/mixed(multipart/alternative(text/plain,text/html),text/calendar)".
inline std::string shape(const nlohmann::json& part) {
  std::string out = part.value("type", "?");
  if (part.contains("parts")) {
    out += "(";
    for (std::size_t i = 0; i < part["parts"].size(); ++i) out += (i ? "," : "") + shape(part["parts"][i]);
    out += ")";
  }
  return out;
}

// Every line ends in CRLF, holds no other CR or LF, and is at most 998 octets long.
inline ::testing::AssertionResult well_formed_lines(const std::string& message) {
  std::size_t start = 0, n = 1;
  while (start < message.size()) {
    const auto end = message.find("\r\n", start);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "line " << n << " has no CRLF";
    const std::string_view line(message.data() + start, end - start);
    if (line.find_first_of("\r\n") != std::string_view::npos)
      return ::testing::AssertionFailure() << "line " << n << " holds a bare CR or LF";
    if (line.size() > 998) return ::testing::AssertionFailure() << "line " << n << " is " << line.size() << " octets";
    start = end + 2;
    ++n;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace mail_inspect
