#pragma once
// Error kinds of the pipeline. Messages carry the user-facing text; the
// action handler or the dispatcher's catch-all turns them into the result.
#include <exception>
#include <stdexcept>
#include <string>

namespace tvl {

// Bad input (a value error).
struct ValueError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A failed step at run time, e.g. a child process that failed.
struct RuntimeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file or folder that should exist does not.
struct FileNotFoundError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bounded wait ran out.
struct TimeoutError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The dynamic type of `error`, demangled with its namespaces
// ("tvl::RuntimeError"); the mangled name when it cannot be demangled.
std::string demangled_type_name(const std::exception& error);
// That name without its namespaces ("RuntimeError", "bad_alloc"): what
// follows the last "::", the whole name when it has none.
std::string error_class_name(const std::exception& error);

}  // namespace tvl
