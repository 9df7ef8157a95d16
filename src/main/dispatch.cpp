// Provisional: replaced by the action dispatcher.
#include "main/dispatch.hpp"

#include "log_tee.hpp"

namespace tvl {
void run_main(const std::vector<std::string>&) { debug_log("dispatcher not built yet"); }
}  // namespace tvl
