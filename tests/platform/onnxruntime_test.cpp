/*
 * Checks how the ONNX Runtime library is found, loaded and refused. The lookup test needs no
 * runtime, while the two that load the installed one skip when its file is absent. Settings are
 * passed through environment variables, which ScopedEnv holds for the length of a scope.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/onnxruntime.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/test_util.hpp"

namespace {

using tvl::test::ScopedEnv;

// The version is written out here, and again in the lookup and loading tests, so moving to another
// runtime version means changing each of them.
std::string installed_library() {
  const char* deps = std::getenv("TVL_DEPS_DIR");
  std::string dir = deps ? deps : std::string(std::getenv("HOME")) + "/.cache/tovalin-deps";
  return dir + "/onnxruntime-1.30.0/libonnxruntime.so.1";
}

}  // namespace

TEST(OnnxRuntime, CandidatesFollowTheLookupOrder) {
  {
    ScopedEnv lib("TVL_ONNXRUNTIME_LIB", "/opt/x/libonnxruntime.so.1");
    // A path given by the variable is the sole candidate; no fallback is added after it.
    EXPECT_EQ(tvl::ort::library_candidates(), std::vector<std::string>{"/opt/x/libonnxruntime.so.1"});
  }
  // A value of blanks counts as not set, so the three default candidates come back.
  ScopedEnv lib("TVL_ONNXRUNTIME_LIB", "  ");
  ScopedEnv deps("TVL_DEPS_DIR", "/deps");
  auto c = tvl::ort::library_candidates();
  ASSERT_EQ(c.size(), 3u);
  // readlink does not terminate what it writes. The zeroed buffer, with one byte held back, keeps
  // exe a valid C string.
  char exe[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string exe_dir(exe);
  exe_dir.erase(exe_dir.rfind('/'));
  EXPECT_EQ(c[0], exe_dir + "/libonnxruntime.so.1");
  EXPECT_EQ(c[1], "/deps/onnxruntime-1.30.0/libonnxruntime.so.1");
  EXPECT_EQ(c[2], "libonnxruntime.so.1");
}

TEST(OnnxRuntime, LoadsTheInstalledLibrary) {
  const std::string path = installed_library();
  if (!tvl::fs::stat(path)) TVL_SKIP_MISSING_TOOL("ONNX Runtime, not installed at " << path);
  tvl::ort::Runtime rt = tvl::ort::load_library(path);
  EXPECT_EQ(rt.version, "1.30.0");
  EXPECT_NE(rt.api, nullptr);
  // The runtime refuses an API version it does not know.
  EXPECT_EQ(rt.api_base->GetApi(100000), nullptr);
  EXPECT_EQ(rt.api_base->GetApi(tvl::ort::kOrtApiVersion), rt.api);

  ScopedEnv lib("TVL_ONNXRUNTIME_LIB", path.c_str());
  std::string error;
  EXPECT_TRUE(tvl::ort::available(&error)) << error;
  EXPECT_EQ(tvl::ort::runtime().library_path, path);
}

TEST(OnnxRuntime, LeavesNoTelemetryBehind) {
  // Loading the library and making an environment writes nothing into the
  // temporary or the home folder: the runtime's telemetry is off.
  const std::string path = installed_library();
  if (!tvl::fs::stat(path)) TVL_SKIP_MISSING_TOOL("ONNX Runtime, not installed at " << path);
  tvl::test::TempDir tmp, home;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  // HOME changes only after installed_library has read it, or the default path would point into
  // the empty folder.
  ScopedEnv home_dir("HOME", home.path().c_str());
  const tvl::ort::Runtime rt = tvl::ort::load_library(path);
  EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1");
  void* env = nullptr;
  ASSERT_EQ(rt.functions.CreateEnv(2, "telemetry-test", &env), nullptr);
  rt.functions.ReleaseEnv(env);
  EXPECT_EQ(tvl::test::files_in(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(tvl::test::files_in(home.path()), std::vector<std::string>{});
}

TEST(OnnxRuntime, MissingOrBrokenLibrariesAreLoadErrors) {
  std::string dir = tvl::fs::make_temp_dir("ort_test_");
  std::string fake = dir + "/libonnxruntime.so.1";
  std::ofstream(fake) << "not a shared object";
  // Three ways to fail: no file, a file that is no shared object, and a real library that is not
  // ONNX Runtime.
  for (const std::string& path : {dir + "/absent.so", fake, std::string("/usr/lib/x86_64-linux-gnu/libz.so.1")}) {
    try {
      tvl::ort::load_library(path);
      ADD_FAILURE() << "loaded " << path;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
  tvl::fs::remove_all(dir);
}
