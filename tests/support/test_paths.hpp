#pragma once
// Locations of the build tree for tests.
#include <string>

namespace tvl::test {
std::string binary_dir();   // the CMake build directory
std::string source_dir();   // the repository root
}  // namespace tvl::test
