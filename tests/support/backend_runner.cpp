#include "support/backend_runner.hpp"

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/test_paths.hpp"

namespace tvl::test {

std::string backend_executable(bool production) {
  return binary_dir() + (production ? "/tovalin-backend-prod" : "/tovalin-backend");
}

BackendResult run_backend(const BackendRequest& request) {
  std::vector<std::string> argv{request.executable ? *request.executable
                                                   : backend_executable(request.production)};
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Capture;
  options.stderr_mode = proc::Output::Capture;
  options.cwd = request.cwd;
  options.timeout = request.timeout;
  options.stdin_data = request.stdin_text;
  for (const char* name : {"TVL_LOG_DIR", "TVL_CACHE_DIR", "TVL_OUTPUT_DIR"}) {
    bool given = false;
    for (const auto& kv : request.env) given = given || kv.first == name;
    if (!given) options.env.emplace_back(name, "");
  }
  options.env.insert(options.env.end(), request.env.begin(), request.env.end());
  proc::RunResult r = proc::run(argv, options);
  // An UndefinedBehaviorSanitizer report of the child (in the sanitizer test
  // build it goes to the child's standard error, captured here) fails the
  // test that started it, whatever the test reads of the result.
  if (r.stderr_text.find(": runtime error: ") != std::string::npos) {
    ADD_FAILURE() << "undefined behaviour in " << argv[0] << ":\n" << r.stderr_text;
  }
  return BackendResult{r.exit_code, r.timed_out, std::move(r.stdout_text), std::move(r.stderr_text)};
}

Json envelope_result(const std::string& out) {
  const std::string open = "__JSON_START__\n";
  const auto a = out.find(open);
  const auto b = out.find("\n__JSON_END__");
  if (a == std::string::npos || b == std::string::npos) return nullptr;
  return pyjson::loads(out.substr(a + open.size(), b - a - open.size()));
}

}  // namespace tvl::test
