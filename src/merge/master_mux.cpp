#include "merge/master_mux.hpp"

#include <algorithm>
#include <cmath>

#include "media/ffmpeg_runner.hpp"
#include "media/render_constants.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"

namespace tvl::merge {

std::vector<std::string> master_mux_arguments(const std::string& video_path, const std::string& audio_path,
                                              const std::string& output_path,
                                              const std::optional<std::string>& bgm_path, double bgm_volume) {
  std::vector<std::string> args = {"-i", paths::abspath(video_path), "-i", paths::abspath(audio_path)};
  if (bgm_path && !bgm_path->empty() && paths::is_file(*bgm_path)) {
    args.insert(args.end(), {"-i", paths::abspath(*bgm_path)});
    const double volume = std::max(0.0, std::isfinite(bgm_volume) ? bgm_volume : 0.3);
    const std::string rate = std::to_string(alignment::ADVANCED_SAMPLE_RATE);
    const std::string graph =
        "[1:a:0]asetpts=PTS-STARTPTS,aresample=" + rate +
        ",aformat=sample_fmts=fltp:channel_layouts=stereo[tts];[2:a:0]asetpts=PTS-STARTPTS,aresample=" + rate +
        ",aformat=sample_fmts=fltp:channel_layouts=stereo,volume=" + num::format_fixed(volume, 6) +
        "[bgm];[tts][bgm]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.98[aout]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "0:v:0", "-map", "[aout]"});
  } else {
    args.insert(args.end(), {"-map", "0:v:0", "-map", "1:a:0"});
  }
  args.insert(args.end(), {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-ar", "44100", "-ac", "2", "-shortest",
                           "-movflags", "+faststart", output_path});
  return args;
}

void mux_master_audio(const std::string& video_path, const std::string& audio_path, const std::string& output_path,
                      const std::optional<std::string>& bgm_path, double bgm_volume) {
  alignment::run_ffmpeg_command(master_mux_arguments(video_path, audio_path, output_path, bgm_path, bgm_volume),
                                "最终音画封装");
}

}  // namespace tvl::merge
