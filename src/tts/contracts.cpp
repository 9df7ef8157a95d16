/*
 * Recognizes too-short rejections by a fixed marker list and passes waiting, text forms and log
 * lines on to the platform and runtime helpers.
 */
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
  // Built once, on first use, which the language makes thread-safe. A marker with capitals would
  // never match, because the searched text is lower-cased.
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
    // Any position counts: "Audio Too Short (3 s)" matches "too short".
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

void real_sleep(double seconds) {
  sleep_seconds(seconds);
}

std::string text_of(const Json& value) { return pytext::text_form(value); }

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  runtime::write_stdout(text);
}

}  // namespace tvl::tts
