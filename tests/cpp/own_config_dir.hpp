#pragma once

// Each test process keeps the hosting's state files (known host keys, the records of files a cut
// replacement stepped aside) in a config folder of its own: ctest runs the tests side by side, and
// two processes rewriting one shared file at once lose one's record.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vistrel::test {

class own_config_dir : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string folder = (std::filesystem::temp_directory_path() / "vistrel-test-config.XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    folder_ = folder;
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }

 private:
  std::filesystem::path folder_;
};

// One per test program, whichever of its files include this.
inline ::testing::Environment* const own_config_dir_environment =
    ::testing::AddGlobalTestEnvironment(new own_config_dir);

}  // namespace vistrel::test
