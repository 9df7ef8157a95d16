#include "main/envelope.hpp"

#include "runtime/log_tee.hpp"

namespace tvl {

std::string envelope_text(const Json& result) {
  // Default dumps: ", " and ": ", non-ASCII as itself, insertion order,
  // shortest floats, NaN/Infinity; line breaks inside texts become \n.
  return "\n__JSON_START__\n" + pyjson::dumps(result) + "\n__JSON_END__\n";
}

void print_envelope(const Json& result) {
  write_stdout(envelope_text(result));
  write_stdout("\n");
}

}  // namespace tvl
