/*
 * Turns the profile and strategy texts into typed values without rejecting unknown names: a
 * profile falls back to Balanced, a strategy becomes Unknown. The environment is read in one
 * function and passed on as an argument, so the profile decoding depends on its arguments alone.
 */
#include "main/render_settings.hpp"

#include <cstdlib>
#include <utility>

#include "platform/text.hpp"

namespace tvl::main {

std::optional<std::string> render_profile_variable() {
  // The text is copied because a later setenv may invalidate getenv's pointer. A variable set to
  // nothing gives "", not nullopt.
  if (const char* v = std::getenv(std::string(media::RENDER_PROFILE_ENV).c_str())) return std::string(v);
  return std::nullopt;
}

media::RenderSettings decode_render_profile(const std::optional<std::string>& value,
                                            const std::optional<std::string>& environment_value) {
  std::string raw;
  // Emptiness is tested before trimming, so a value of blanks alone still beats the variable. "
  // Fast " is looked up as "fast".
  if (value && !value->empty()) {
    raw = *value;
  } else if (environment_value && !environment_value->empty()) {
    raw = *environment_value;
  }
  const std::string name = text::lower(text::strip(raw));
  for (const media::RenderProfileRow& row : media::RENDER_PERFORMANCE_PROFILES) {
    if (row.name == name) return media::RenderSettings{row.profile};
  }
  return media::RenderSettings{media::RenderProfile::Balanced};
}

media::RenderSettings render_settings_of_action(const std::optional<std::string>& value) {
  return decode_render_profile(value, render_profile_variable());
}

alignment::StrategyChoice decode_strategy(std::string_view text) {
  using alignment::MergeStrategy;
  static constexpr std::pair<std::string_view, MergeStrategy> kNames[] = {
      {"", MergeStrategy::Mix},
      {"auto_speedup", MergeStrategy::AutoSpeedup},
      {"freeze_frame", MergeStrategy::FreezeFrame},
      {"frame_blend", MergeStrategy::FrameBlend},
      {"rife", MergeStrategy::Rife},
  };
  for (const auto& [name, kind] : kNames) {
    // Unlike the profile, nothing is trimmed or lower-cased: "RIFE" is Unknown.
    if (name == text) return alignment::StrategyChoice{kind, std::string(text)};
  }
  return alignment::StrategyChoice{MergeStrategy::Unknown, std::string(text)};
}

}  // namespace tvl::main
