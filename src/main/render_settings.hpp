#pragma once
// The render profile of an action that renders, chosen once before it
// starts: TVL_RENDER_PERFORMANCE_PROFILE is read here, and every step of the
// action gets the profile as a value. (The merge entry reads the variable
// once more on its own, to restore it when the merge ends.)
#include <optional>
#include <string>

#include "media/render_profiles.hpp"

namespace tvl::main {

// `value` when given and not empty, else the variable's value at this call,
// else "balanced"; normalised as media::render_settings() does.
media::RenderSettings render_settings_of_action(const std::optional<std::string>& value = std::nullopt);

}  // namespace tvl::main
