#pragma once
// Runs the real back-end executable the way the front end does.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::test {

struct BackendRequest {
  std::vector<std::string> args;                             // without the program name
  std::vector<std::pair<std::string, std::string>> env;      // added or replaced variables
  std::optional<std::string> stdin_text;                     // none: /dev/null
  std::optional<std::string> cwd;
  bool production = false;                                   // tovalin-backend-prod
  std::optional<std::string> executable;                     // overrides the built one
  std::chrono::milliseconds timeout{120000};
};

struct BackendResult {
  int exit_code = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Path of the built development or production executable.
std::string backend_executable(bool production);

// Runs it. The runtime directory variables TVL_LOG_DIR, TVL_CACHE_DIR and
// TVL_OUTPUT_DIR are blanked (blank means unset to the program) unless the
// request sets them, so a test's TVL_RUNTIME_DIR decides where files go.
BackendResult run_backend(const BackendRequest& request);

// The result document between "__JSON_START__\n" and "\n__JSON_END__" of
// the output; null when the output has no such envelope.
Json envelope_result(const std::string& out);

}  // namespace tvl::test
