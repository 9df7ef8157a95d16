#include "main/envelope.hpp"

#include "runtime/log_tee.hpp"
#include "runtime/run_secrets.hpp"

namespace tvl::main {

std::string envelope_text(const Json& result) {
  // Default dumps: ", " and ": ", non-ASCII as itself, insertion order,
  // shortest floats, NaN/Infinity; line breaks inside texts become \n.
  return "\n__JSON_START__\n" + pyjson::dumps(result) + "\n__JSON_END__\n";
}

void print_envelope(const Json& result) {
  // The error is redacted before it is encoded: a secret holding a quote or
  // a backslash is escaped in the JSON text and would no longer match there.
  auto error = result.is_object() ? result.find("error") : result.end();
  if (error != result.end() && error->is_string()) {
    Json shown = result;
    shown["error"] = runtime::redact_run_secrets(error->get<std::string>());
    runtime::write_stdout(envelope_text(shown));
  } else {
    runtime::write_stdout(envelope_text(result));
  }
  runtime::write_stdout("\n");
}

}  // namespace tvl::main
