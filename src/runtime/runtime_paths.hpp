#pragma once
// Platform paths shared by the CLI, daemon, and media helpers.
#include <string>
#include <string_view>

namespace tvl::runtime {

// TVL_RUNTIME_DIR (trimmed) or $HOME/Library/Application Support/Tovalo.
std::string runtime_root();
// Directory of kind "logs", ".cache" or "output"; not created here.
// Throws ValueError naming an unknown kind.
std::string runtime_directory(std::string_view kind);
bool is_packaged(bool compiled = false);
// The build kind of this executable (set by the executable at start-up).
bool is_production();
void set_production_build(bool production);

}  // namespace tvl::runtime
