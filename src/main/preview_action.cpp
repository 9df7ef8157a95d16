/*
 * Answers the preview action by leaving one JSON object in the run state. The cue document is read
 * and parsed outside the try block, so its errors leave the handler, while a std::exception from
 * building the preview becomes a failure answer. The state is assigned only at the end, from a
 * finished result.
 */
#include "main/preview_action.hpp"

#include <cerrno>
#include <exception>
#include <system_error>

#include "alignment/os_error_text.hpp"
#include "alignment/timeline_preview.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/pyjson.hpp"

namespace tvl {
namespace {

// The --ref document, parsed; every failure is raised.
Json read_ref_document(const std::optional<std::string>& ref) {
  if (!ref) throw ValueError("expected str, bytes or os.PathLike object, not NoneType");
  std::string text;
  try {
    text = fs::read_file(*ref);
  } catch (const std::system_error& e) {
    const std::string message = alignment::os_error_text(e, *ref);
    // A file that does not exist gets its own exception type; other read errors share RuntimeError
    // with the same kind of text.
    if (e.code().value() == ENOENT) throw FileNotFoundError(message);
    throw RuntimeError(message);
  }
  return pyjson::loads(text);
}

}  // namespace

double dubbing_gain(double tts_volume) {
  // Examples: 0 gives 1.2, 0.2 gives 0.5, 5 gives 3 and -1 gives 0.5.
  const double value = tts_volume == 0.0 ? 1.2 : tts_volume;
  const double capped = 3.0 < value ? 3.0 : value;  // NaN stays NaN here ...
  return capped > 0.5 ? capped : 0.5;               // ... and becomes 0.5 here
}

void handle_render_timeline_preview(const Options& options, RunState& state) {
  const Json segments = read_ref_document(options.ref);
  const double gain = dubbing_gain(options.tts_volume);
  Json result = Json::object();
  try {
    Json preview = alignment::build_render_timeline_preview(options.input.value_or(""), segments,
                                                            options.strategy, gain, options.prepared_cache);
    result["success"] = true;
    for (auto& [key, value] : preview.items()) result[key] = std::move(value);
  } catch (const std::exception& e) {
    // Starts again from an empty object, so no key set before the failure remains.
    result = Json::object();
    result["success"] = false;
    result["error"] = e.what();
  }
  state.result = std::move(result);
}

}  // namespace tvl
