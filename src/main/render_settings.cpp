#include "main/render_settings.hpp"

#include <cstdlib>

namespace tvl::main {

media::RenderSettings render_settings_of_action(const std::optional<std::string>& value) {
  std::optional<std::string> environment_value;
  if (const char* v = std::getenv(std::string(media::RENDER_PROFILE_ENV).c_str())) environment_value = v;
  return media::render_settings(value, environment_value);
}

}  // namespace tvl::main
