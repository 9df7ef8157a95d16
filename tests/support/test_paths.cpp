/*
 * Returns the two directory paths that the build passes in as macros.
 */
#include "support/test_paths.hpp"

namespace tvl::test {
std::string binary_dir() { return TVL_TEST_BINARY_DIR; }
std::string source_dir() { return TVL_TEST_SOURCE_DIR; }
}  // namespace tvl::test
