/*
 * Runs the environment self-check inside the test process with the ONNX Runtime library path
 * overridden or left unset, and compares the captured line of JSON and the returned status for a
 * runtime that is installed, absent or corrupt.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "main/check_requirements.hpp"
#include "platform/fs.hpp"
#include "support/skip.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {

struct SelfCheck {
  int status;
  std::string out;
};

SelfCheck run_with_library(const std::optional<std::string>& lib) {
  tvl::test::ScopedEnv env("TVL_ONNXRUNTIME_LIB", lib);
  int status = -1;
  auto c = tvl::test::capture_output([&] { status = tvl::main::check_environment(); });
  return {status, c.out};
}

bool installed_runtime_present() {
  const char* deps = std::getenv("TVL_DEPS_DIR");
  std::string dir = deps ? deps : std::string(std::getenv("HOME")) + "/.cache/tovalin-deps";
  return tvl::fs::stat(dir + "/onnxruntime-1.30.0/libonnxruntime.so.1").has_value();
}

}  // namespace

TEST(SelfCheck, EverythingPresent) {
  if (!installed_runtime_present()) TVL_SKIP_MISSING_TOOL("ONNX Runtime");
  SelfCheck r = run_with_library(std::nullopt);
  EXPECT_EQ(r.out, "{\"success\": true, \"missing\": []}\n");
  EXPECT_EQ(r.status, 0);
}

TEST(SelfCheck, RuntimeAbsentOrUnloadableIsTheOnlyMissingProbe) {
  std::string dir = tvl::fs::make_temp_dir("selfcheck_");
  std::string broken = dir + "/libonnxruntime.so.1";
  // The file exists and starts with the ELF magic, so only an attempt to load it can show that it
  // is unusable. The literal is split because E is a hex digit and would otherwise be read as part
  // of the \x7f escape.
  std::ofstream(broken) << "\x7f" "ELF but not really";
  for (const std::string& lib : {dir + "/absent/libonnxruntime.so.1", broken}) {
    SelfCheck r = run_with_library(lib);
    EXPECT_EQ(r.out, "{\"success\": false, \"missing\": [\"onnxruntime\"]}\n") << lib;
    EXPECT_EQ(r.status, 1);
  }
  tvl::fs::remove_all(dir);
}
