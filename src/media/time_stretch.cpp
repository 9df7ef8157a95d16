#include "media/time_stretch.hpp"

#include <cmath>
#include <system_error>

#include "media/audio_decode.hpp"
#include "media/media_report.hpp"
#include "media/render_constants.hpp"
#include "media/sndfile_handle.hpp"
#include "media/tools.hpp"
#include "platform/error_text.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::media {
namespace {

// The probe of a cue: a member asked of a value that is no object reads as
// an index error ("list indices ..." for a list, "value indices ..." for
// anything else), and float() refusals name no type.
ProbeWording cue_probe_wording() {
  ProbeWording wording;
  wording.reading.not_object = [](const Json& container, std::string_view) {
    return std::string(container.is_array() ? "list" : "value") + " indices must be integers or slices, not str";
  };
  wording.reading.not_float = report_float_error;
  return wording;
}

// The seconds of the first audio stream (of the container when there is
// none) in ffprobe's report of the file, unless `reported` (the in-process
// reading of the same report) already holds the answer.
double probe_duration(const std::string& file_path, const std::optional<double>& reported) {
  if (reported) return *reported;
  const MediaReport report = probe_media(file_path, cue_probe_wording());
  if (const Json* audio = report.first_stream("audio")) return report.seconds(*audio, "duration");
  return report.seconds(report.format(), "duration");
}

void emit_line(std::string line, LogLines* lines) {
  if (lines) {
    lines->push_back(std::move(line));
  } else {
    runtime::print_line(line);
  }
}

// The stretch in the process: the samples of ffmpeg's 16-bit WAV for the
// same chain, written with libsndfile. Only for a ".wav" output (the format
// ffmpeg would pick from the name) of a mono or stereo result in its usual
// channel layout, which both files read back with; false leaves it to ffmpeg.
bool stretch_in_process(OpenedAudioFile& input, const std::string& output_path, const std::vector<double>& factors) {
  if (paths::splitext(output_path).second != ".wav") return false;
  std::string chain;
  for (double factor : factors) chain += (chain.empty() ? "atempo=" : ",atempo=") + num::py_float_repr(factor);
  const std::optional<media::PcmAudio> pcm = input.convert({chain, 0, 0, media::PcmCodec::S16});
  if (!pcm || pcm->channels < 1 || pcm->channels > 2 || !pcm->default_layout) return false;
  std::vector<short> values(pcm->samples.size());
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<short>(pcm->samples[i] * 32768.0f);
  SF_INFO info{};
  info.samplerate = pcm->sample_rate;
  info.channels = pcm->channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  try {
    SndFile file(paths::abspath(output_path), SFM_WRITE, info);
    if (sf_writef_short(file.get(), values.data(), pcm->frames()) != pcm->frames()) return false;
    file.close_checked(output_path);
  } catch (const SndfileError&) {
    return false;
  }
  return true;
}

}  // namespace

std::optional<double> get_audio_duration(const std::string& file_path, LogLines* lines) {
  OpenedAudioFile file(paths::abspath(file_path));
  return get_audio_duration(file, lines);
}

std::optional<double> get_audio_duration(OpenedAudioFile& file, LogLines* lines) {
  std::string failure;
  try {
    return probe_duration(file.path(), file.reported_duration());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  emit_line("Error probing audio: " + text::one_line(failure), lines);
  return std::nullopt;
}

std::vector<double> tempo_filters(double speed_factor) {
  std::vector<double> factors;
  double remaining = speed_factor;
  while (remaining > 2.0) {
    factors.push_back(2.0);
    remaining /= 2.0;
  }
  while (remaining < 0.5) {
    factors.push_back(0.5);
    remaining /= 0.5;
  }
  if (std::fabs(remaining - 1.0) > 0.01) factors.push_back(remaining);
  return factors;
}

std::string tempo_filter_graph(const std::vector<double>& factors) {
  std::string graph;
  for (std::size_t k = 0; k < factors.size(); ++k) {
    if (k > 0) graph += ";";
    graph += k == 0 ? std::string("[0]") : "[s" + std::to_string(k - 1) + "]";
    graph += "atempo=" + num::py_float_repr(factors[k]);
    graph += "[s" + std::to_string(k) + "]";
  }
  return graph;
}

bool align_audio(const std::string& input_path, const std::string& output_path, double target_duration_sec,
                 LogLines* lines) {
  OpenedAudioFile input(paths::abspath(input_path));
  const std::optional<double> current = get_audio_duration(input, lines);
  if (!current) {
    emit_line("Could not determine input audio duration.", lines);
    return false;
  }
  return align_measured_audio(input, *current, output_path, target_duration_sec, lines);
}

bool align_measured_audio(OpenedAudioFile& input, double current, const std::string& output_path,
                          double target_duration_sec, LogLines* lines) {
  if (!(target_duration_sec > 0)) {
    emit_line("Target duration must be positive.", lines);
    return false;
  }
  const double speed_factor = current / target_duration_sec;
  // A measured length of 0 s or less, or a quotient that overflows, would
  // never leave the factor loops.
  if (!std::isfinite(speed_factor) || !(speed_factor > 0)) {
    emit_line("Cannot align audio: unusable speed factor " + num::py_float_repr(speed_factor) + ".", lines);
    return false;
  }
  emit_line("Aligning: " + num::format_fixed(current, 2) + "s -> " + num::format_fixed(target_duration_sec, 2) +
                "s (Speed Factor: " + num::format_fixed(speed_factor, 2) + "x)",
            lines);

  const std::vector<double> factors = tempo_filters(speed_factor);
  if (stretch_in_process(input, output_path, factors)) {
    emit_line("Aligned audio saved to " + text::one_line(output_path), lines);
    return true;
  }
  std::vector<std::string> argv = media::tool_command(media::Tool::Ffmpeg, {"-i", fs::checked_input_path(input.path())});
  if (!factors.empty()) {
    argv.insert(argv.end(), {"-filter_complex", tempo_filter_graph(factors), "-map",
                             "[s" + std::to_string(factors.size() - 1) + "]"});
  }
  argv.insert(argv.end(), {paths::abspath(output_path), "-y"});
  const proc::RunResult run = media::run_tool(argv);
  if (run.exit_code == 0) {
    emit_line("Aligned audio saved to " + text::one_line(output_path), lines);
    return true;
  }
  const std::string err = text::sanitize_utf8(run.stderr_text);
  emit_line("FFmpeg Error: " + (err.empty() ? std::string("ffmpeg error (see stderr output for detail)") : text::one_line(err)),
            lines);
  return false;
}

}  // namespace tvl::media
