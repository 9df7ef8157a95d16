#include "tts/contracts.hpp"

#include <chrono>
#include <thread>

#include "platform/py_text.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "platform/sleep.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::tts {

const std::vector<std::string>& reference_too_short_markers() {
  static const std::vector<std::string> markers = {
      "too short",   "tooshort",      "audio duration", "duration of audio",
      "audioshorterror", "cadrix_reference_too_short", "at least 5", "shorter than",
      "时长过短",    "时长不足",      "音频过短",       "有效人声不足",
  };
  return markers;
}

bool is_reference_too_short_error(std::string_view detail) {
  if (detail.empty()) return false;
  const std::string lowered = text::lower(detail);
  for (const std::string& marker : reference_too_short_markers()) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

ManifestTasks parse_batch_tts_manifest(const Json& payload) {
  if (payload.is_array()) return ManifestTasks{payload, std::nullopt};
  if (!payload.is_object()) throw ValueError("Batch TTS manifest must be an array or object");
  const auto version = payload.find("schemaVersion");
  // Numerically equal to 2: 2 and 2.0 pass; text, booleans and null do not.
  const bool version_ok = version != payload.end() && version->is_number() && !version->is_boolean() &&
                          version->get<double>() == static_cast<double>(BATCH_TTS_MANIFEST_VERSION);
  if (!version_ok) throw ValueError("Unsupported batch TTS manifest version");
  const auto synthesis = payload.find("synthesisTasks");
  const auto reference = payload.find("referenceTasks");
  if (synthesis == payload.end() || reference == payload.end() || !synthesis->is_array() ||
      !reference->is_array()) {
    throw ValueError("Invalid batch TTS manifest task lists");
  }
  return ManifestTasks{*synthesis, *reference};
}

void real_sleep(double seconds) {
  sleep_seconds(seconds);
}

std::string text_of(const Json& value) { return pytext::text_form(value); }

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_stdout(text);
}

}  // namespace tvl::tts
