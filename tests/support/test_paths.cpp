/*
 * Returns the two paths the build passes in as macros.
 */
#include "support/test_paths.hpp"

namespace orvane::testing {

std::filesystem::path binary_path() { return ORVANE_BINARY_PATH; }
std::filesystem::path tests_dir() { return ORVANE_TESTS_DIR; }

}  // namespace orvane::testing
