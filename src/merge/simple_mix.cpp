#include "merge/simple_mix.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <optional>
#include <system_error>

#include "media/time_stretch.hpp"
#include "alignment/cue_polish.hpp"
#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "media/sndfile_handle.hpp"
#include "media/tools.hpp"
#include "runtime/log_tee.hpp"
#include "platform/cleanup.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "subtitles/json_convert.hpp"

namespace tvl::merge {
namespace {

using pyjson::member_or_null;

constexpr double STRETCH_TOLERANCE = 0.1;
constexpr sf_count_t IO_BLOCK_FRAMES = 65536;

// A new scratch file in the temporary folder, this run's alone.
std::string new_scratch_file(std::string_view suffix) {
  return fs::make_temp_file(fs::temp_dir(), cleanup::scratch_prefix(MIX_SCRATCH_PREFIX), suffix);
}

const Json& required(const Json& object, const char* key) {
  if (!object.is_object()) {
    throw RuntimeError(std::string("'") + pyjson::type_name(object) + "' object is not subscriptable");
  }
  auto it = object.find(key);
  if (it == object.end()) throw RuntimeError(std::string("'") + key + "'");
  return *it;
}

// Interleaved float frames of a sound file; one channel becomes two, more
// than two keep the first two.
std::vector<float> read_stereo(const std::string& path) {
  alignment::SndFile file(path, SFM_READ);
  const int channels = file.info().channels;
  std::vector<float> block(static_cast<std::size_t>(IO_BLOCK_FRAMES) * static_cast<std::size_t>(channels));
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(std::max<sf_count_t>(file.info().frames, 0)) * 2);
  while (true) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), IO_BLOCK_FRAMES);
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f) {
      const float* frame = block.data() + f * channels;
      out.push_back(frame[0]);
      out.push_back(channels >= 2 ? frame[1] : frame[0]);
    }
  }
  return out;
}

double slot_of(const Json& cue) {
  const Json& duration = member_or_null(cue, "duration");
  if (pyjson::truthy(duration)) return subtitles::to_float(duration);
  const double end = cue.contains("end") ? subtitles::to_float(cue["end"]) : 0.0;
  const double start = cue.contains("start") ? subtitles::to_float(cue["start"]) : 0.0;
  return end - start;
}

std::string two_decimals(double v) { return num::format_fixed(v, 2); }

// The cue's own file when the cue will reach its standardisation step with
// it (a readable path, a start inside the buffer); none otherwise.
std::optional<std::string> prefetch_path(const Json& cue, std::int64_t frames) {
  try {
    const Json& path = member_or_null(cue, "path");
    if (!path.is_string()) return std::nullopt;
    const Json& start_value = member_or_null(cue, "start");
    const double start = std::max(0.0, pyjson::truthy(start_value) ? subtitles::to_float(start_value) : 0.0);
    const double start_samples = start * static_cast<double>(MIX_SAMPLE_RATE);
    if (!(start_samples < static_cast<double>(frames))) return std::nullopt;
    return path.get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::int64_t mix_frame_count(double duration) {
  const double samples = duration * static_cast<double>(MIX_SAMPLE_RATE);
  if (!std::isfinite(samples) || samples >= 9.0e18 || samples <= -9.0e18) {
    throw ValueError("cannot convert float " + num::py_float_repr(samples) + " to integer");
  }
  return static_cast<std::int64_t>(samples) + 1;
}

double source_duration(const std::string& video_path) {
  const proc::RunResult run = media::run_tool(media::tool_command(
      media::Tool::Ffprobe, {"-show_format", "-show_streams", "-of", "json", paths::abspath(video_path)}));
  if (run.exit_code != 0) throw RuntimeError("ffprobe error (see stderr output for detail)");
  if (const auto bad = text::utf8_decode_error_text(run.stdout_text)) throw ValueError(*bad);
  const Json report = pyjson::loads(run.stdout_text);
  return subtitles::to_float(required(required(report, "format"), "duration"));
}

std::vector<float> read_standardised(const std::string& input, const std::string& suffix) {
  const cleanup::TempFileGuard copy{new_scratch_file(suffix)};
  const std::vector<std::string> argv = media::tool_command(
      media::Tool::Ffmpeg,
      {"-i", paths::abspath(input), "-ac", "2", "-acodec", "pcm_s16le", "-ar", "44100", copy.path(), "-y"});
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Discard;
  options.stderr_mode = proc::Output::Discard;
  const proc::RunResult run = media::run_tool(argv, options);
  if (run.exit_code != 0) throw RuntimeError("ffmpeg error (see stderr output for detail)");
  return read_stereo(copy.path());
}

void add_into(MixBuffer& mix, std::int64_t start, const std::vector<float>& samples) {
  const std::int64_t frames = static_cast<std::int64_t>(samples.size() / 2);
  const std::int64_t end = std::min(start + frames, mix.frames);
  for (std::int64_t f = start; f < end; ++f) {
    const std::size_t at = static_cast<std::size_t>(f) * 2;
    const std::size_t from = static_cast<std::size_t>(f - start) * 2;
    mix.samples[at] += samples[from];
    mix.samples[at + 1] += samples[from + 1];
  }
}

CueOutcome mix_cue(MixBuffer& mix, const Json& cue, std::size_t index, bool stretch, double tts_volume,
                   CueAhead* ahead) {
  const Json& start_value = member_or_null(cue, "start");
  const double start = std::max(0.0, pyjson::truthy(start_value) ? subtitles::to_float(start_value) : 0.0);
  const std::string path = subtitles::text_form(required(cue, "path"));
  const double start_samples = start * static_cast<double>(MIX_SAMPLE_RATE);
  if (!std::isfinite(start_samples) || start_samples >= 9.0e18) {
    throw ValueError("cannot convert float " + num::py_float_repr(start_samples) + " to integer");
  }
  const auto start_idx = static_cast<std::int64_t>(start_samples);
  print_line("[Mixer] Processing segment " + std::to_string(index) + ": " + text::one_line(path) + " (Start: " +
             num::py_float_repr(start) + "s)");
  if (start_idx >= mix.frames) {
    print_line("[Mixer] Warning: Segment " + std::to_string(index) + " starts after video ends. Skipping.");
    return CueOutcome{false, true, path, "starts after video ends"};
  }
  try {
    const double slot = slot_of(cue);
    std::string source = path;
    std::optional<cleanup::TempFileGuard> stretched;
    if (stretch && slot != 0.0) {
      const std::optional<double> measured = ahead && ahead->duration.valid()
                                                 ? alignment::report_audio_duration(ahead->duration.get())
                                                 : alignment::get_audio_duration(path);
      if (measured && *measured != 0.0 && *measured > slot + STRETCH_TOLERANCE) {
        stretched.emplace(new_scratch_file(".wav"));
        if (alignment::align_audio(path, stretched->path(), slot)) {
          source = stretched->path();
          print_line("[Mixer] Segment " + std::to_string(index) + " dynamically aligned: " + two_decimals(*measured) +
                     "s -> " + two_decimals(slot) + "s");
        } else {
          stretched.reset();
        }
      }
    }
    std::vector<float> samples = source == path && ahead && ahead->samples.valid()
                                     ? ahead->samples.get()
                                     : read_standardised(source, "_std.wav");
    alignment::AudioBuffer buffer{std::move(samples), 2};
    buffer = alignment::polish_tts_segment(std::move(buffer), MIX_SAMPLE_RATE, tts_volume);
    add_into(mix, start_idx, buffer.samples);
    return CueOutcome{true, false, path, ""};
  } catch (const std::exception& e) {
    print_line("[Mixer] Error processing segment " + text::one_line(path) + ": " + text::one_line(e.what()));
    return CueOutcome{false, false, path, e.what()};
  }
}

MixTally mix_cues(MixBuffer& mix, const Json& cues, bool stretch, double tts_volume) {
  MixTally tally;
  if (!cues.is_array()) return tally;
  // The standardised copies of the next cues' own files are made ahead, a
  // few at a time, while the cues are placed one after another in list
  // order (their lines, stretches and sums keep that order).
  const std::size_t window =
      static_cast<std::size_t>(std::max<std::int64_t>(1, alignment::render_performance_config().threads));
  std::vector<CueAhead> ahead(cues.size());
  std::size_t launched = 0;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    for (; launched < cues.size() && launched < i + window; ++launched) {
      const auto path = prefetch_path(cues[launched], mix.frames);
      if (!path) continue;
      CueAhead& a = ahead[launched];
      a.samples = std::async(std::launch::async, [p = *path] { return read_standardised(p, "_std.wav"); });
      if (stretch) a.duration = std::async(std::launch::async, [p = *path] { return alignment::probe_audio_duration(p); });
    }
    CueOutcome outcome = mix_cue(mix, cues[i], i, stretch, tts_volume, &ahead[i]);
    ahead[i] = CueAhead{};  // an unused copy is gone before the next cue
    if (outcome.mixed) {
      ++tally.mixed;
    } else if (outcome.skipped) {
      ++tally.skipped;
    } else if (tally.not_mixed++ == 0) {
      tally.first_index = i;
      tally.first_path = std::move(outcome.path);
      tally.first_failure = std::move(outcome.failure);
    }
  }
  return tally;
}

void mix_background(MixBuffer& mix, const std::string& bgm_path, double volume) {
  try {
    print_line("[Mixer] Mixing BGM track: " + text::one_line(bgm_path) + " (volume: " + num::py_float_repr(volume) +
               ")");
    std::vector<float> samples = read_standardised(bgm_path, "_bgm_std.wav");
    const float gain = static_cast<float>(volume);
    for (float& s : samples) s *= gain;
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size() / 2), mix.frames);
    samples.resize(static_cast<std::size_t>(n) * 2);
    add_into(mix, 0, samples);
    print_line("[Mixer] BGM mixed: " + two_decimals(static_cast<double>(n) / MIX_SAMPLE_RATE) + "s");
  } catch (const std::exception& e) {
    print_line(std::string("[Mixer] Warning: BGM mixing failed, skipping: ") + text::one_line(e.what()));
  }
}

double apply_soft_limiter(std::vector<float>& samples) {
  double peak = 0.0;
  for (float s : samples) peak = std::max(peak, static_cast<double>(std::fabs(s)));
  if (peak <= 0.99) return peak;
  print_line("[Mixer] Peak " + two_decimals(peak) + " > 1.0, applying soft limiter.");
  const double divisor = std::max(peak - 0.9, 0.000001);
  for (float& s : samples) {
    const double magnitude = std::fabs(static_cast<double>(s));
    if (magnitude > 0.9) s = static_cast<float>(std::copysign(0.9 + (magnitude - 0.9) * 0.09 / divisor, s));
  }
  return peak;
}

void write_mix_wav(const MixBuffer& mix, const std::string& path) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(MIX_SAMPLE_RATE);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  alignment::SndFile file(path, SFM_WRITE, info);
  sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
  for (std::int64_t at = 0; at < mix.frames; at += IO_BLOCK_FRAMES) {
    const sf_count_t n = static_cast<sf_count_t>(std::min<std::int64_t>(IO_BLOCK_FRAMES, mix.frames - at));
    if (sf_writef_float(file.get(), mix.samples.data() + at * 2, n) != n) {
      throw alignment::SndfileError("Error writing '" + path + "': " + std::string(sf_strerror(file.get())));
    }
  }
  file.close_checked(path);
}

}  // namespace tvl::merge
