#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "alignment/merge_strategy.hpp"
#include "alignment/timeline_preview.hpp"
#include "main/render_settings.hpp"
#include "media/render_profiles.hpp"
#include "support/test_util.hpp"

using tvl::alignment::MergeStrategy;
using tvl::media::RenderProfile;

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
    EXPECT_EQ(tvl::main::render_settings_of_action(c.value).row().name, c.expected)
        << (c.value ? *c.value : "<none>") << " / " << (c.env ? c.env : "<unset>");
  }
}

// Every spelling that names a profile decodes to that profile's row; every
// other one falls back to "balanced" (there is no refusal: the option's own
// choices are checked where the command line is read).
TEST(ActionRenderSettings, ProfileDecodesToItsTableRow) {
  struct Case {
    std::optional<std::string> value;
    const char* env;
    RenderProfile expected;
    const char* name;
  };
  const Case cases[] = {
      {"compatible", nullptr, RenderProfile::Compatible, "compatible"},
      {"balanced", "fast", RenderProfile::Balanced, "balanced"},
      {"fast", nullptr, RenderProfile::Fast, "fast"},
      {"Compatible", "fast", RenderProfile::Compatible, "compatible"},
      {" fast\n", nullptr, RenderProfile::Fast, "fast"},
      {"\tBALANCED ", "compatible", RenderProfile::Balanced, "balanced"},
      {std::nullopt, "  FAST  ", RenderProfile::Fast, "fast"},
      {"", "compatible", RenderProfile::Compatible, "compatible"},
      // Fallbacks: a non-empty value wins even when it names nothing.
      {std::nullopt, nullptr, RenderProfile::Balanced, "balanced"},
      {"turbo", "fast", RenderProfile::Balanced, "balanced"},
      {"   ", "fast", RenderProfile::Balanced, "balanced"},
      {"fast fast", nullptr, RenderProfile::Balanced, "balanced"},
      {std::nullopt, "warp", RenderProfile::Balanced, "balanced"},
      {std::nullopt, "", RenderProfile::Balanced, "balanced"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> env = c.env ? std::optional<std::string>(c.env) : std::nullopt;
    const tvl::media::RenderSettings render = tvl::main::decode_render_profile(c.value, env);
    EXPECT_EQ(render, tvl::media::RenderSettings{c.expected})
        << (c.value ? *c.value : "<none>") << " / " << (c.env ? c.env : "<unset>");
    EXPECT_EQ(render.row().name, c.name);
  }
}

// Each strategy text decodes to its kind, letter for letter, and keeps the
// text; the preview refuses the two mixes and every unknown text with its
// own message, before it reads anything else of the request.
TEST(ActionRenderSettings, StrategyDecodesToItsKind) {
  const std::string mix_refusal = "自动加速不使用高级时间计划，无法生成该模式的时间预演";
  struct Case {
    std::string text;
    MergeStrategy kind;
    bool exact_timeline;
    std::string preview_refusal;  // empty: the preview accepts it
  };
  const Case cases[] = {
      {"", MergeStrategy::Mix, false, mix_refusal},
      {"auto_speedup", MergeStrategy::AutoSpeedup, false, mix_refusal},
      {"freeze_frame", MergeStrategy::FreezeFrame, true, ""},
      {"frame_blend", MergeStrategy::FrameBlend, true, ""},
      {"rife", MergeStrategy::Rife, true, ""},
      {"Rife", MergeStrategy::Unknown, true, "不支持的高级渲染策略: Rife"},
      {" frame_blend", MergeStrategy::Unknown, true, "不支持的高级渲染策略:  frame_blend"},
      {"AUTO_SPEEDUP", MergeStrategy::Unknown, true, "不支持的高级渲染策略: AUTO_SPEEDUP"},
      {"slow", MergeStrategy::Unknown, true, "不支持的高级渲染策略: slow"},
  };
  for (const Case& c : cases) {
    const tvl::alignment::StrategyChoice choice = tvl::main::decode_strategy(c.text);
    EXPECT_EQ(choice, (tvl::alignment::StrategyChoice{c.kind, c.text})) << "'" << c.text << "'";
    EXPECT_EQ(choice.exact_timeline(), c.exact_timeline) << "'" << c.text << "'";
    if (c.preview_refusal.empty()) continue;
    tvl::alignment::PreviewRequest request;  // no video, no cues: refused before either is read
    request.strategy = choice;
    EXPECT_EQ(tvl::test::error_of([&] { tvl::alignment::build_render_timeline_preview({}, request); }),
              c.preview_refusal);
  }
}
