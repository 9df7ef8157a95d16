/*
 * Serves two actions that start from the same --ref document but treat its errors differently.
 * Combining reads, decodes and mixes inside one try block, so a std::exception from any of these
 * steps becomes a failure result. The preview reads the document and the options before its try
 * block, so only a failure of the preview build itself becomes a result. The volume option passes
 * through dubbing_gain on its way into the preview request.
 */
#include "main/media_actions.hpp"

#include <system_error>

#include "alignment/cue_audio.hpp"
#include "alignment/cue_mix.hpp"
#include "alignment/timeline_preview.hpp"
#include "main/render_settings.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/render_constants.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"

namespace tvl::main {

Json read_ref_document(const std::optional<std::string>& ref) {
  if (!ref) throw ValueError("expected str, bytes or os.PathLike object, not NoneType");
  std::string raw;
  try {
    fs::checked_input_path(*ref);  // a FIFO or a folder is refused at once
    raw = fs::read_file(*ref, media::MAX_REF_DOCUMENT_BYTES);
  } catch (const std::system_error& e) {
    throw RuntimeError(os_error_text(e, *ref));
  }
  // Tested on the raw bytes before any conversion, and outside the try block above, so bad
  // encoding stays a ValueError.
  if (const auto bad = text::utf8_decode_error_text(raw)) throw ValueError(*bad);
  return pyjson::loads(media::process_output_text(raw));  // valid UTF-8: only the line ends change
}

Json action_combine_cue_audio(const Options& options) {
  try {
    const alignment::CueMixRequest request =
        alignment::decode_cue_mix_request(read_ref_document(options.ref), options.output);
    const double duration = alignment::combine_cue_audio(request);
    Json result = Json::object();
    result["success"] = true;
    result["output"] = request.absolute_output;
    result["duration"] = duration;
    return result;
  } catch (const std::exception& e) {
    Json result = Json::object();
    result["success"] = false;
    result["error"] = e.what();
    return result;
  }
}

double dubbing_gain(double tts_volume) {
  // Examples: 0 gives 1.2, 5.0 is capped to 3.0, and 0.2 or a negative value ends at 0.5.
  const double value = tts_volume == 0.0 ? 1.2 : tts_volume;
  const double capped = 3.0 < value ? 3.0 : value;  // NaN stays NaN here ...
  return capped > 0.5 ? capped : 0.5;               // ... and becomes 0.5 here
}

Json action_render_timeline_preview(const Options& options) {
  alignment::PreviewRequest request;
  // The ref document's errors go to the dispatcher.
  request.audio_segments = alignment::decode_cue_list(read_ref_document(options.ref));
  request.video_path = paths::abspath(options.input.value_or(""));  // no message shows it
  request.strategy = decode_strategy(options.strategy);
  request.tts_volume = dubbing_gain(options.tts_volume);
  request.prepared_cache = options.prepared_cache;
  Json result = Json::object();
  try {
    Json preview = alignment::build_render_timeline_preview(render_settings_of_action(), request);
    result["success"] = true;
    // The preview is not read again, so its values can be moved out.
    for (auto it = preview.begin(); it != preview.end(); ++it) result[it.key()] = std::move(it.value());
  } catch (const std::exception& e) {
    // Starts from an empty object again, because "success": true and some preview keys may already
    // have been stored when the error came.
    result = Json::object();
    result["success"] = false;
    result["error"] = e.what();
  }
  return result;
}

}  // namespace tvl::main
