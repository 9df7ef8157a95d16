#pragma once
// The render settings of an action, decoded once before it starts, where the
// options are read: the render profile to its row of the profile table and
// the merge strategy to its kind. TVL_RENDER_PERFORMANCE_PROFILE is read
// here and only here; every step of the action gets the decoded values. (The
// merge sets the variable for its own duration and restores the value that
// its handler read here.)
#include <optional>
#include <string>
#include <string_view>

#include "alignment/merge_strategy.hpp"
#include "media/render_profiles.hpp"

namespace tvl::main {

// The variable's value at this call; none when it is not set.
std::optional<std::string> render_profile_variable();

// The profile named by `value` when it is given and not empty, else by
// `environment_value` when that is given and not empty, else by "": the
// name trimmed and lower-cased, "balanced" when it names no profile. A
// non-empty `value` wins even when it names no profile.
media::RenderSettings decode_render_profile(const std::optional<std::string>& value,
                                            const std::optional<std::string>& environment_value);

// decode_render_profile of `value` and the variable's value at this call.
media::RenderSettings render_settings_of_action(const std::optional<std::string>& value = std::nullopt);

// The strategy `text` names, letter for letter: "" the plain mix,
// "auto_speedup", "freeze_frame", "frame_blend", "rife", anything else
// Unknown. The text is kept as given.
alignment::StrategyChoice decode_strategy(std::string_view text);

}  // namespace tvl::main
