#pragma once
// The environment that makes the operating system refuse one call to the
// back end (tools/refusal_shim.cpp preloaded): "mkfifo" (no named pipe can
// be made), "fifo_argument" (no child that is handed a named pipe can be
// started) or "fifo_writer" (no named pipe can be opened for writing);
// nothing for an empty name. Add it to a run's environment.
#include <string>
#include <utility>
#include <vector>

namespace tvl::test {

std::vector<std::pair<std::string, std::string>> refusal_env(const std::string& what);

}  // namespace tvl::test
