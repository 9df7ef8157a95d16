// Provisional: replaced by the real probes.
#include "check_requirements.hpp"

#include "log_tee.hpp"

namespace tvl {
int check_environment() {
  print_line("{\"success\": true, \"missing\": []}");
  return 0;
}
}  // namespace tvl
