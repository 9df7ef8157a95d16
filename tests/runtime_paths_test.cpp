/*
 * Checks the folder functions and build flags that sit directly in the tvl namespace. Each test
 * holds a guard that records a variable's old value before changing it and puts it back on
 * destruction. The functions read the environment of this same process, so the guard has to
 * outlive the expectations.
 */
#include "runtime_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/errors.hpp"

namespace {

// Sets or clears variables for one test and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    // The old text is copied into saved_ before the change, because a later setenv or unsetenv may
    // invalidate the pointer getenv returned.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  // An empty optional means the variable did not exist, so it is unset again rather than restored
  // as empty text.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(RuntimePaths, DirectoriesFromVariables) {
  struct Case {
    std::optional<std::string> runtime, log, cache, output, home;
    std::string want_root, want_logs, want_cache, want_output;
  };
  const std::string def = "/h/Library/Application Support/Tovalo";
  // The third row gives blank texts, which count as unset. In the fourth, " rel/out " loses its
  // outer spaces but stays relative.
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
    // One guard per row, so a row starts from the environment the test began with.
    EnvGuard env;
    env.set("TVL_RUNTIME_DIR", c.runtime);
    env.set("TVL_LOG_DIR", c.log);
    env.set("TVL_CACHE_DIR", c.cache);
    env.set("TVL_OUTPUT_DIR", c.output);
    env.set("HOME", c.home);
    EXPECT_EQ(tvl::runtime_root(), c.want_root);
    EXPECT_EQ(tvl::runtime_directory("logs"), c.want_logs);
    EXPECT_EQ(tvl::runtime_directory(".cache"), c.want_cache);
    EXPECT_EQ(tvl::runtime_directory("output"), c.want_output);
  }
}

TEST(RuntimePaths, SeesChangesAtEveryCall) {
  EnvGuard env;
  env.set("TVL_LOG_DIR", "/first");
  EXPECT_EQ(tvl::runtime_directory("logs"), "/first");
  ::setenv("TVL_LOG_DIR", "/second", 1);
  // The direct setenv needs no record of its own: the guard saved the value from before "/first".
  EXPECT_EQ(tvl::runtime_directory("logs"), "/second");
}

TEST(RuntimePaths, UnknownKindIsAnErrorNamingIt) {
  EnvGuard env;
  env.set("TVL_RUNTIME_DIR", "/rt");
  for (const char* kind : {"cache", "", "Logs", "../x"}) {
    try {
      tvl::runtime_directory(kind);
      ADD_FAILURE() << "accepted kind " << kind;
    } catch (const tvl::ValueError& e) {
      // The message must contain the refused kind; the empty kind is found in any text, so there
      // only the throw counts.
      EXPECT_NE(std::string(e.what()).find(kind), std::string::npos);
    }
  }
}

TEST(RuntimePaths, BuildKind) {
  EXPECT_TRUE(tvl::is_packaged(true));
  EXPECT_FALSE(tvl::is_packaged(false));
  EXPECT_FALSE(tvl::is_packaged());
  tvl::set_production_build(true);
  EXPECT_TRUE(tvl::is_production());
  tvl::set_production_build(false);
  EXPECT_FALSE(tvl::is_production());
}

}  // namespace
