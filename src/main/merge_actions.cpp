#include "main/merge_actions.hpp"

#include "runtime/log_tee.hpp"
#include "main/envelope.hpp"
#include "main/media_actions.hpp"
#include "main/render_settings.hpp"
#include "alignment/cue_audio.hpp"
#include "merge/merge_entry.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "runtime/runtime_paths.hpp"
#include "subtitles/subtitle_style.hpp"

namespace tvl::main {
namespace {

constexpr std::size_t MAX_PLAIN_ERROR_CHARS = 600;
constexpr std::size_t SHOWN_ERROR_LINES = 10;

Json style_or_none(const std::string& text) {
  if (text.empty()) return nullptr;
  try {
    return pyjson::loads(text);
  } catch (const std::exception& e) {
    runtime::debug_log(std::string("Invalid --subtitle_style, burning disabled: ") + text::one_line(e.what()));
    return nullptr;
  }
}

}  // namespace

std::string shaped_merge_error(const std::string& message) {
  if (text::utf8_length(message) <= MAX_PLAIN_ERROR_CHARS) return message;
  const std::vector<std::string> lines = text::splitlines(message);
  // A line naming the operating system's error (a full disk) stays among
  // the lines shown, as in the tools' own error tails.
  return text::last_lines_keeping_os_error(message, SHOWN_ERROR_LINES) + "\n[... " + std::to_string(lines.size()) +
         " lines total, showing last 10]";
}

Json action_merge(const Options& options) {
  merge::MergeRequest request;
  // The ref document's errors go to the dispatcher.
  request.audio_segments = alignment::decode_cue_list(read_ref_document(options.ref));
  request.subtitle_style = subtitles::decode_subtitle_style(style_or_none(options.subtitle_style));
  request.video_path = paths::abspath(options.input.value_or(""));  // no message shows it
  request.output_path = options.output && !options.output->empty()
                            ? *options.output
                            : paths::join(runtime::runtime_directory("output"), "merged.mp4");
  request.strategy = decode_strategy(options.strategy);
  request.bgm_path = options.bgm_path;
  request.bgm_volume = options.bgm_volume;
  request.tts_volume = dubbing_gain(options.tts_volume);
  request.prepared_cache = options.prepared_cache;
  // The variable's value now stands in for an empty profile and is put back
  // when the merge ends.
  request.profile_variable = render_profile_variable();
  request.render = decode_render_profile(options.performance_profile, request.profile_variable);
  try {
    if (!merge::merge_audios_to_video(request)) {
      return runtime::failure_result("视频合并失败，请检查音频片段和视频文件是否完整");
    }
  } catch (const std::exception& e) {
    return runtime::failure_result(shaped_merge_error(e.what()));
  }
  Json result = Json::object();
  result["success"] = true;
  result["output"] = request.output_path;
  return result;
}

}  // namespace tvl::main
