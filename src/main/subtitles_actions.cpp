/*
 * Runs the subtitle-only export: the style text becomes a JSON object, then a decoded style, then
 * an argument of the export call. Standard exceptions on that path become a failure result instead
 * of reaching the caller.
 */
#include "main/subtitles_actions.hpp"

#include "main/envelope.hpp"
#include "main/render_settings.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "subtitles/subtitle_export.hpp"
#include "subtitles/subtitle_style.hpp"

namespace tvl::main {
namespace {

constexpr std::ptrdiff_t MAX_ERROR_CHARS = 1200;

Json parsed_style(const std::string& text) {
  if (text.empty()) return Json::object();
  // Valid JSON is not enough: "[]" parses without error and is refused by the object check below.
  Json style = pyjson::loads(text);
  if (!style.is_object()) throw ValueError("字幕样式必须是 JSON 对象。");
  return style;
}

}  // namespace

Json action_export_subtitle_video(const Options& options) {
  try {
    const subtitles::SubtitleStyle style = subtitles::decode_subtitle_style(parsed_style(options.subtitle_style));
    return subtitles::export_subtitle_video(render_settings_of_action(), options.input, options.ref, options.output,
                                            options.subtitle_mode, style);
  } catch (const std::exception& e) {
    return runtime::failure_result(text::utf8_slice(e.what(), 0, MAX_ERROR_CHARS));
  }
}

}  // namespace tvl::main
