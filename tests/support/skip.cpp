/*
 * Collects the names that have_program does not find, in the given order; a name given twice is
 * listed twice.
 */
#include "support/skip.hpp"

#include "support/media.hpp"

namespace tvl::test {

std::string missing_programs(std::initializer_list<std::string_view> names) {
  std::string missing;
  for (std::string_view name : names) {
    if (have_program(std::string(name))) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

}  // namespace tvl::test
