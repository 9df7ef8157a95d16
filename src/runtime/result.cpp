/*
 * Builds a fresh JSON object per call and keeps no state.
 */
#include "runtime/result.hpp"

namespace tvl::runtime {

Json failure_result(const std::string& message) {
  Json r = Json::object();
  r["success"] = false;
  r["error"] = message;
  return r;
}

}  // namespace tvl::runtime
