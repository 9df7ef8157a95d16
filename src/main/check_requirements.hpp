#pragma once
// Environment self-check (--self-check).
namespace tvl::main {
// Prints the one JSON line {"success", "missing"}; returns the exit status (0 or 1).
int check_environment();
}  // namespace tvl::main
