#include "support/refusal_shim.hpp"

#include <cstdlib>

#include "support/test_paths.hpp"

namespace tvl::test {

std::vector<std::pair<std::string, std::string>> refusal_env(const std::string& what) {
  if (what.empty()) return {};
  const char* asan = std::getenv("ASAN_OPTIONS");
  return {{"LD_PRELOAD", binary_dir() + "/tools/librefusal_shim.so"},
          {"REFUSAL_SHIM", what},
          // Under AddressSanitizer the preloaded library comes before its runtime.
          {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}};
}

}  // namespace tvl::test
