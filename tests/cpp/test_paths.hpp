#pragma once
// Where the repository and the test build's helper programs are. The build writes these in one
// generated file (test_paths.cpp in the build folder), so no other test object depends on the
// folder it was built in and the compiler cache can serve it to another clone.

#include <filesystem>

namespace test_paths {

// The repository's root.
std::filesystem::path source_dir();
// tests/cpp/update_helper.cpp built as 1.0.0 and as 2.0.0, for the updater's restart test.
std::filesystem::path update_helper_v1();
std::filesystem::path update_helper_v2();

}  // namespace test_paths
