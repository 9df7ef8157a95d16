#pragma once
// Running one action: parse, local stage, cloud session, dispatch, envelope.
#include <string>
#include <vector>

namespace tvl {

// `main` of the action path: args are the command-line arguments without the
// program name. Returns when the action (and its envelope) is done.
void run_main(const std::vector<std::string>& args);

}  // namespace tvl
