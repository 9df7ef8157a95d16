#pragma once
// The result envelope: how an ActionResult leaves the process.
#include <string>

#include "platform/pyjson.hpp"
#include "runtime/result.hpp"

namespace tvl::main {

// "\n__JSON_START__\n" + the result as one line of JSON + "\n__JSON_END__\n".
std::string envelope_text(const Json& result);

// Writes envelope_text() to standard output in one write, then "\n" as a
// second write (dropped by the protocol-only filter of local-provider mode).
// The result's "error" text has the run's secrets redacted.
void print_envelope(const Json& result);

}  // namespace tvl::main
