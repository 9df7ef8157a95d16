#include "merge/simple_mix.hpp"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <system_error>

#include "media/time_stretch.hpp"
#include "alignment/cue_polish.hpp"
#include "media/render_constants.hpp"
#include "media/audio_decode.hpp"
#include "media/media_report.hpp"
#include "media/render_profiles.hpp"
#include "media/sndfile_handle.hpp"
#include "media/tools.hpp"
#include "runtime/log_tee.hpp"
#include "platform/cleanup.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/ordered_tasks.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tvl::merge {
namespace {

constexpr double STRETCH_TOLERANCE = 0.1;
constexpr sf_count_t IO_BLOCK_FRAMES = 65536;

// A new scratch file in the temporary folder, this run's alone.
std::string new_scratch_file(std::string_view suffix) {
  return fs::make_temp_file(fs::temp_dir(), cleanup::scratch_prefix(MIX_SCRATCH_PREFIX), suffix);
}

// The source's probe: a member asked of a value that is no object is
// refused as not subscriptable, whatever the value (a list too).
media::ProbeWording source_probe_wording() {
  media::ProbeWording wording;
  wording.reading.not_object = [](const Json& container, std::string_view) {
    return pyjson::not_subscriptable(container);
  };
  return wording;
}

// Interleaved float frames of a sound file; one channel becomes two, more
// than two keep the first two. A file longer than `most_seconds` (> 0) is
// refused, naming `shown`, before anything is read.
std::vector<float> read_stereo(const std::string& path, const std::string& shown = {}, double most_seconds = 0.0) {
  media::SndFile file(path, SFM_READ);
  media::check_decoded_length(shown, file.info().frames, file.info().samplerate, most_seconds);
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

std::string two_decimals(double v) { return num::format_fixed(v, 2); }

}  // namespace

std::int64_t mix_frame_count(double duration) {
  const double samples = duration * static_cast<double>(MIX_SAMPLE_RATE);
  if (!std::isfinite(samples) || samples >= 9.0e18 || samples <= -9.0e18) {
    throw ValueError("cannot convert float " + num::py_float_repr(samples) + " to integer");
  }
  return static_cast<std::int64_t>(samples) + 1;
}

double source_duration(const std::string& video_path) {
  const media::MediaReport report = media::probe_media(video_path, source_probe_wording());
  return report.seconds(report.format(), "duration");
}

std::vector<float> read_standardised(const std::string& input, const std::string& suffix) {
  media::OpenedAudioFile file(paths::abspath(input));
  return read_standardised(file, suffix);
}

std::vector<float> read_standardised(media::OpenedAudioFile& input, const std::string& suffix, double most_seconds) {
  const media::AudioConversion standard{"", 2, static_cast<int>(MIX_SAMPLE_RATE), media::PcmCodec::S16, most_seconds};
  if (std::optional<media::PcmAudio> pcm = input.convert(standard)) return std::move(pcm->samples);
  const cleanup::TempFileGuard copy{new_scratch_file(suffix)};
  const std::vector<std::string> argv = media::tool_command(
      media::Tool::Ffmpeg,
      {"-i", fs::checked_input_path(input.path()), "-ac", "2", "-acodec", "pcm_s16le", "-ar", "44100", copy.path(), "-y"});
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Discard;
  options.stderr_mode = proc::Output::Discard;
  const proc::RunResult run = media::run_tool(argv, options);
  if (run.exit_code != 0) throw RuntimeError("ffmpeg error (see stderr output for detail)");
  return read_stereo(copy.path(), input.path(), most_seconds);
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

CuePlacement place_cue(const alignment::CueAudio& cue, std::size_t index, std::int64_t frames) {
  const double start = std::max(0.0, cue.mix_start.get());
  CuePlacement placed;
  placed.path = cue.mix_path.get();
  const double start_samples = start * static_cast<double>(MIX_SAMPLE_RATE);
  if (!std::isfinite(start_samples) || start_samples >= 9.0e18) {
    throw ValueError("cannot convert float " + num::py_float_repr(start_samples) + " to integer");
  }
  placed.start_idx = static_cast<std::int64_t>(start_samples);
  placed.lines.push_back("[Mixer] Processing segment " + std::to_string(index) + ": " + text::one_line(placed.path) +
                         " (Start: " + num::py_float_repr(start) + "s)");
  if (placed.start_idx >= frames) {
    placed.lines.push_back("[Mixer] Warning: Segment " + std::to_string(index) + " starts after video ends. Skipping.");
    placed.skipped = true;
  }
  return placed;
}

PreparedMixCue prepare_mix_cue(const alignment::CueAudio& cue, std::size_t index, const std::string& path,
                               bool stretch, double tts_volume) {
  PreparedMixCue prepared;
  try {
    const double slot = cue.mix_slot.get();
    // The cue is opened once to be measured and then stretched or standardised.
    media::OpenedAudioFile cue_file(paths::abspath(path));
    std::optional<cleanup::TempFileGuard> stretched;
    if (stretch && slot != 0.0) {
      const std::optional<double> measured = media::get_audio_duration(cue_file, &prepared.lines);
      // A cue longer than any cue can be is refused on its measure, before
      // it is stretched or read.
      if (measured && *measured > media::MOST_CUE_SECONDS) {
        throw media::AudioTooLong(cue_file.path(), media::MOST_CUE_SECONDS);
      }
      if (measured && *measured != 0.0 && *measured > slot + STRETCH_TOLERANCE) {
        stretched.emplace(new_scratch_file(".wav"));
        if (media::align_measured_audio(cue_file, *measured, stretched->path(), slot, &prepared.lines)) {
          prepared.lines.push_back("[Mixer] Segment " + std::to_string(index) + " dynamically aligned: " +
                                   two_decimals(*measured) + "s -> " + two_decimals(slot) + "s");
        } else {
          stretched.reset();
        }
      }
    }
    alignment::AudioBuffer buffer{stretched ? read_standardised(stretched->path(), "_std.wav")
                                            : read_standardised(cue_file, "_std.wav", media::MOST_CUE_SECONDS),
                                  2};
    prepared.samples = alignment::polish_tts_segment(std::move(buffer), MIX_SAMPLE_RATE, tts_volume).samples;
  } catch (const std::exception& e) {
    prepared.samples.reset();
    prepared.failure = e.what();
    prepared.lines.push_back("[Mixer] Error processing segment " + text::one_line(path) + ": " +
                             text::one_line(e.what()));
  }
  return prepared;
}

namespace {

// A window holds the prepared samples of its cues until they are added.
std::size_t window_size(std::int64_t threads) { return static_cast<std::size_t>(threads) * 2; }

// While the source is probed, cues go on being prepared ahead up to this
// many windows.
constexpr std::size_t MOST_WINDOWS_AHEAD = 4;

std::int64_t mix_threads(const media::RenderSettings& render) {
  return std::max<std::int64_t>(1, media::render_performance_config(render).threads);
}

// Placements of cues [begin, end) in list order, up to the first cue that
// ends the merge (kept in `failure`).
CueWindow place_window(const std::vector<alignment::CueAudio>& cues, std::size_t begin, std::size_t end,
                       std::int64_t frames) {
  CueWindow window;
  window.begin = begin;
  for (std::size_t i = begin; i < end && !window.failure; ++i) {
    try {
      window.placed.push_back(place_cue(cues[i], i, frames));
    } catch (...) {
      window.failure = std::current_exception();
    }
  }
  return window;
}

// The cues after the placements (the failed one included) that the window
// stands for.
std::size_t window_end(const CueWindow& window) {
  return window.begin + window.placed.size() + (window.failure ? 1 : 0);
}

// Prepares the window's cues that are not skipped side by side; `beside`,
// when given, is one more task that starts first (what it raises is raised
// here), and the cues from `wanted` on are only prepared while it runs: the
// window is then cut to the whole windows of `window_cues` cues that were
// prepared. What a preparation raises beyond its own guard is kept (the
// lowest index wins), and the window then ends at that cue.
void prepare_window(CueWindow& window, const std::vector<alignment::CueAudio>& cues, std::int64_t threads,
                    bool stretch, double tts_volume, const std::function<void()>& beside, std::size_t wanted,
                    std::size_t window_cues) {
  const std::size_t first = beside ? 1 : 0;
  const std::size_t count = window.placed.size();
  window.prepared.assign(count, PreparedMixCue{});
  std::vector<char> tried(count, beside ? 0 : 1);
  std::atomic<bool> beside_running{true};
  const auto failed = tasks::run_ordered_tasks(count + first, threads, [&](std::size_t t) {
    if (t < first) {
      beside();
      beside_running = false;
      return;
    }
    const std::size_t k = t - first;
    if (k >= wanted && !beside_running) return;
    tried[k] = 1;
    if (!window.placed[k].skipped) {
      window.prepared[k] =
          prepare_mix_cue(cues[window.begin + k], window.begin + k, window.placed[k].path, stretch, tts_volume);
    }
  });
  if (failed && failed->index < first) std::rethrow_exception(failed->error);
  std::size_t kept = 0;
  while (kept < count && tried[kept]) ++kept;
  if (failed && failed->index - first < kept) {
    window.failed_cue = window.begin + (failed->index - first);
    window.task_failure = failed->error;
    kept = failed->index - first + 1;
  } else if (kept < count) {
    kept -= kept % window_cues;
  }
  if (kept < count) {
    window.placed.resize(kept);
    window.prepared.resize(kept);
    window.failure = nullptr;
  }
}

// The window's lines in list order and its samples added in that order,
// then the placement failure that ended it, if any. What a preparation
// raised comes first, after the cues of the whole windows of `window_cues`
// before its cue's: the window starts at a multiple of `window_cues`, so the
// lines are those of one window at a time, however many were prepared ahead.
void publish_window(CueWindow& window, std::size_t window_cues, MixBuffer& mix, MixTally& tally) {
  std::size_t publish = window.placed.size();
  if (window.task_failure) publish = std::min(publish, *window.failed_cue / window_cues * window_cues - window.begin);
  for (std::size_t k = 0; k < publish; ++k) {
    const CuePlacement& placed = window.placed[k];
    for (const std::string& line : placed.lines) runtime::print_line(line);
    for (const std::string& line : window.prepared[k].lines) runtime::print_line(line);
    if (window.prepared[k].samples) {
      add_into(mix, placed.start_idx, *window.prepared[k].samples);
      ++tally.mixed;
    } else if (placed.skipped) {
      ++tally.skipped;
    } else if (tally.not_mixed++ == 0) {
      tally.first_index = window.begin + k;
      tally.first_path = placed.path;
      tally.first_failure = window.prepared[k].failure;
    }
    window.prepared[k] = PreparedMixCue{};  // its samples are not needed any more
  }
  if (window.task_failure) std::rethrow_exception(window.task_failure);
  if (window.failure) std::rethrow_exception(window.failure);
}

}  // namespace

CueWindow prepare_first_cues(const media::RenderSettings& render, const alignment::CueList& list, bool stretch,
                             double tts_volume, const std::function<void()>& beside) {
  const std::int64_t threads = mix_threads(render);
  const std::vector<alignment::CueAudio>& cues = list.cues;
  const std::size_t window = window_size(threads);
  // Placed as though the video had no end: the start is all that decides
  // whether a cue is skipped, and its text and errors do not depend on it.
  CueWindow ahead = place_window(cues, 0, std::min(cues.size(), window * MOST_WINDOWS_AHEAD),
                                 std::numeric_limits<std::int64_t>::max());
  prepare_window(ahead, cues, threads, stretch, tts_volume, beside, window, window);
  return ahead;
}

MixTally mix_cues(const media::RenderSettings& render, MixBuffer& mix, const alignment::CueList& list, bool stretch,
                  double tts_volume, std::optional<CueWindow> first) {
  MixTally tally;
  const std::vector<alignment::CueAudio>& cues = list.cues;
  const std::int64_t threads = mix_threads(render);
  const std::size_t window = window_size(threads);
  std::size_t begin = 0;
  if (first && first->begin == 0) {
    // The same cues, placed again with the buffer's length: those that
    // start after the video are left out now.
    CueWindow current = place_window(cues, 0, window_end(*first), mix.frames);
    if (current.placed.size() == first->prepared.size()) {
      current.prepared = std::move(first->prepared);
      current.failed_cue = first->failed_cue;
      current.task_failure = first->task_failure;
      for (std::size_t k = 0; k < current.placed.size(); ++k) {
        if (current.placed[k].skipped) current.prepared[k] = PreparedMixCue{};
      }
    } else {
      prepare_window(current, cues, threads, stretch, tts_volume, nullptr, current.placed.size(), window);
    }
    begin = window_end(current);
    publish_window(current, window, mix, tally);
  }
  for (; begin < cues.size(); begin += window) {
    CueWindow current = place_window(cues, begin, std::min(cues.size(), begin + window), mix.frames);
    prepare_window(current, cues, threads, stretch, tts_volume, nullptr, current.placed.size(), window);
    publish_window(current, window, mix, tally);
  }
  return tally;
}

void mix_background(MixBuffer& mix, const std::string& bgm_path, double volume) {
  try {
    runtime::print_line("[Mixer] Mixing BGM track: " + text::one_line(bgm_path) + " (volume: " + num::py_float_repr(volume) +
               ")");
    std::vector<float> samples = read_standardised(bgm_path, "_bgm_std.wav");
    const float gain = static_cast<float>(volume);
    for (float& s : samples) s *= gain;
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size() / 2), mix.frames);
    samples.resize(static_cast<std::size_t>(n) * 2);
    add_into(mix, 0, samples);
    runtime::print_line("[Mixer] BGM mixed: " + two_decimals(static_cast<double>(n) / MIX_SAMPLE_RATE) + "s");
  } catch (const std::exception& e) {
    runtime::print_line(std::string("[Mixer] Warning: BGM mixing failed, skipping: ") + text::one_line(e.what()));
  }
}

double apply_soft_limiter(std::vector<float>& samples) {
  double peak = 0.0;
  for (float s : samples) peak = std::max(peak, static_cast<double>(std::fabs(s)));
  if (peak <= 0.99) return peak;
  runtime::print_line("[Mixer] Peak " + two_decimals(peak) + " > 1.0, applying soft limiter.");
  const double divisor = std::max(peak - 0.9, 0.000001);
  for (float& s : samples) {
    const double magnitude = std::fabs(static_cast<double>(s));
    if (magnitude > 0.9) s = static_cast<float>(std::copysign(0.9 + (magnitude - 0.9) * 0.09 / divisor, s));
  }
  return peak;
}

}  // namespace tvl::merge
