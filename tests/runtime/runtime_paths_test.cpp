/*
 * Checks how the runtime folders follow from environment variables and how the packaged and
 * production flags answer. Each table row sets its variables through scoped objects, then asks for
 * the root and three kinds of folder in the same process. The other tests change a variable
 * between two calls and pass kinds that must be refused.
 */
#include "runtime/runtime_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/errors.hpp"
#include "support/test_util.hpp"

namespace {

using tvl::test::ScopedEnv;

TEST(RuntimePaths, DirectoriesFromVariables) {
  struct Case {
    std::optional<std::string> runtime, log, cache, output, home;
    std::string want_root, want_logs, want_cache, want_output;
  };
  const std::string def = "/h/Library/Application Support/Tovalo";
  // "  /rt \t" is trimmed to "/rt", so logs become "/rt/logs". Blank text counts as unset and
  // falls back to the default under HOME. A folder's own variable beats the root, and neither
  // "~/c" nor a relative path is expanded.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/h", def, def + "/logs",
       def + "/.cache", def + "/output"},
      {"  /rt \t", std::nullopt, std::nullopt, std::nullopt, "/h", "/rt", "/rt/logs",
       "/rt/.cache", "/rt/output"},
      {"   ", "", " ", std::nullopt, "/h", def, def + "/logs", def + "/.cache", def + "/output"},
      {"/rt", "/var/L", "~/c", " rel/out ", "/h", "/rt", "/var/L", "~/c", "rel/out"},
      {"relative", std::nullopt, std::nullopt, std::nullopt, "/h", "relative", "relative/logs",
       "relative/.cache", "relative/output"},
  };
  for (const auto& c : cases) {
    ScopedEnv runtime("TVL_RUNTIME_DIR", c.runtime);
    ScopedEnv log("TVL_LOG_DIR", c.log);
    ScopedEnv cache("TVL_CACHE_DIR", c.cache);
    ScopedEnv output("TVL_OUTPUT_DIR", c.output);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(tvl::runtime::runtime_root(), c.want_root);
    EXPECT_EQ(tvl::runtime::runtime_directory("logs"), c.want_logs);
    EXPECT_EQ(tvl::runtime::runtime_directory(".cache"), c.want_cache);
    EXPECT_EQ(tvl::runtime::runtime_directory("output"), c.want_output);
  }
}

TEST(RuntimePaths, SeesChangesAtEveryCall) {
  ScopedEnv env("TVL_LOG_DIR", "/first");
  EXPECT_EQ(tvl::runtime::runtime_directory("logs"), "/first");
  ::setenv("TVL_LOG_DIR", "/second", 1);
  // Fails if the first answer were remembered.
  EXPECT_EQ(tvl::runtime::runtime_directory("logs"), "/second");
}

TEST(RuntimePaths, UnknownKindIsAnErrorNamingIt) {
  ScopedEnv env("TVL_RUNTIME_DIR", "/rt");
  for (const char* kind : {"cache", "", "Logs", "../x"}) {
    try {
      tvl::runtime::runtime_directory(kind);
      ADD_FAILURE() << "accepted kind " << kind;
    } catch (const tvl::ValueError& e) {
      // For the empty kind find gives 0, so that round proves only the throw.
      EXPECT_NE(std::string(e.what()).find(kind), std::string::npos);
    }
  }
}

TEST(RuntimePaths, BuildKind) {
  EXPECT_TRUE(tvl::runtime::is_packaged(true));
  EXPECT_FALSE(tvl::runtime::is_packaged(false));
  EXPECT_FALSE(tvl::runtime::is_packaged());
  tvl::runtime::set_production_build(true);
  EXPECT_TRUE(tvl::runtime::is_production());
  // The flag outlives the call that sets it, so it is put back.
  tvl::runtime::set_production_build(false);
  EXPECT_FALSE(tvl::runtime::is_production());
}

}  // namespace
