#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "main/render_settings.hpp"
#include "media/render_profiles.hpp"
#include "support/test_util.hpp"

TEST(ActionRenderSettings, OptionValueElseEnvironmentElseBalanced) {
  struct Case {
    std::optional<std::string> value;
    const char* env;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, "balanced"}, {std::nullopt, " FAST ", "fast"}, {"compatible", "fast", "compatible"},
      {"", "compatible", "compatible"},    {"turbo", "fast", "balanced"},    {std::nullopt, "warp", "balanced"},
      {std::nullopt, "", "balanced"},      {" Fast\n", nullptr, "fast"},
  };
  for (const Case& c : cases) {
    tvl::test::ScopedEnv env(std::string(tvl::media::RENDER_PROFILE_ENV), c.env);
    EXPECT_EQ(tvl::main::render_settings_of_action(c.value).profile, c.expected)
        << (c.value ? *c.value : "<none>") << " / " << (c.env ? c.env : "<unset>");
  }
}
