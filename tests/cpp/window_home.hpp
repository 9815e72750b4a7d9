#pragma once
// Tests that open the real window: skipped without a display, each with its own data and cache
// folders under the application id "com.vistrel.test".

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "fw/paths.hpp"

class window_test : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    char tmpl[] = "/tmp/vistrel-window-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    fw::set_app_id("com.vistrel.test");
  }
  void TearDown() override {
    if (!home.empty()) std::filesystem::remove_all(home);
  }

  std::filesystem::path home;
};
