#pragma once
// The failure result every layer may answer with.
#include <string>

#include "platform/pyjson.hpp"

namespace tvl::runtime {

// The failure result {"success": false, "error": message}.
Json failure_result(const std::string& message);

}  // namespace tvl::runtime
