// Where the build put the program under test and where the test sources
// live. Only test_paths.cpp sees the build's absolute paths, so every other
// test file compiles the same in any checkout (and hits the compiler cache).
#pragma once

#include <filesystem>

namespace orvane::testing {

std::filesystem::path binary_path();  // the orvane executable
std::filesystem::path tests_dir();    // the tests/ source folder

// The resources the build laid out beside the executable.
inline std::filesystem::path build_resources() { return binary_path().parent_path() / "resources"; }

}  // namespace orvane::testing
