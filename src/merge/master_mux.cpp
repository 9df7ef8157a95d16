/*
 * Builds the ffmpeg arguments that join a rendered picture with its master track and optional
 * music, then runs them. The audio side comes as four pieces (inputs, graph, map, tail), which the
 * mux places around the picture's own arguments, keeping inputs first and the output path last.
 */
#include "merge/master_mux.hpp"

#include <algorithm>
#include <cmath>

#include "media/ffmpeg_runner.hpp"
#include "media/render_constants.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"

namespace tvl::merge {

MasterAudioArguments master_audio_arguments(const MasterAudio& audio, int first_input, bool along_encode) {
  MasterAudioArguments out;
  const std::string master = std::to_string(first_input) + ":a:0";
  out.inputs = {"-i", paths::abspath(audio.audio_path)};
  // A music path that is unset, empty or not a file is passed over without an error, leaving the
  // graph empty.
  if (audio.bgm_path && !audio.bgm_path->empty() && paths::is_file(*audio.bgm_path)) {
    out.inputs.insert(out.inputs.end(), {"-i", paths::abspath(*audio.bgm_path)});
    // Finiteness is tested first: std::max(0.0, NaN) would give 0 and mute the music. There is no
    // upper limit, so 1.5 amplifies.
    const double volume = std::max(0.0, std::isfinite(audio.bgm_volume) ? audio.bgm_volume : 0.3);
    const std::string rate = std::to_string(media::ADVANCED_SAMPLE_RATE);
    // The track must be the first amix input, because duration=first takes the length from it:
    // longer music is cut, shorter music just ends. Unnormalised sums can pass full scale, hence
    // the limiter.
    out.graph = "[" + master + "]asetpts=PTS-STARTPTS,aresample=" + rate +
                ",aformat=sample_fmts=fltp:channel_layouts=stereo[tts];[" + std::to_string(first_input + 1) +
                ":a:0]asetpts=PTS-STARTPTS,aresample=" + rate +
                ",aformat=sample_fmts=fltp:channel_layouts=stereo,volume=" + num::format_fixed(volume, 6) +
                "[bgm];[tts][bgm]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,alimiter=limit=0.98[aout]";
    out.map = {"-map", "[aout]"};
  } else {
    out.map = {"-map", master};
  }
  out.tail = {"-c:a", "aac", "-b:a", "192k", "-ar", "44100", "-ac", "2"};
  // The master track is exactly as long as the picture. A copied picture is
  // there at once, so "-shortest" cuts nothing; beside an encoding picture it
  // would stop the audio where the picture's encoder stands, which may be
  // short of its end.
  if (!along_encode) out.tail.push_back("-shortest");
  out.tail.insert(out.tail.end(), {"-movflags", "+faststart", audio.output_path});
  return out;
}

std::vector<std::string> master_mux_arguments(const std::string& video_path, const std::string& audio_path,
                                              const std::string& output_path,
                                              const std::optional<std::string>& bgm_path, double bgm_volume) {
  // The picture is input 0, so the track is 1:a:0 and the music 2:a:0.
  const MasterAudioArguments audio = master_audio_arguments({audio_path, bgm_path, bgm_volume, output_path}, 1, false);
  std::vector<std::string> args = {"-i", paths::abspath(video_path)};
  args.insert(args.end(), audio.inputs.begin(), audio.inputs.end());
  if (!audio.graph.empty()) args.insert(args.end(), {"-filter_complex", audio.graph});
  // Explicit maps switch off ffmpeg's own stream selection, so sound in the picture file stays
  // out.
  args.insert(args.end(), {"-map", "0:v:0"});
  args.insert(args.end(), audio.map.begin(), audio.map.end());
  args.insert(args.end(), {"-c:v", "copy"});
  args.insert(args.end(), audio.tail.begin(), audio.tail.end());
  return args;
}

void mux_master_audio(const media::RenderSettings& render, const std::string& video_path, const std::string& audio_path,
                      const std::string& output_path, const std::optional<std::string>& bgm_path, double bgm_volume) {
  media::run_ffmpeg_command(render, master_mux_arguments(video_path, audio_path, output_path, bgm_path, bgm_volume),
                            "最终音画封装");
}

}  // namespace tvl::merge
