#include "merge/merge_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "media/ffmpeg_runner.hpp"
#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "runtime/log_tee.hpp"
#include "merge/advanced_merge.hpp"
#include "merge/mix_wav.hpp"
#include "merge/simple_mix.hpp"
#include "merge/timeline_subtitles.hpp"
#include "platform/cleanup.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "subtitles/burn_in.hpp"
#include "subtitles/output_replace.hpp"

namespace tvl::merge {
namespace {

const std::string PROFILE_ENV(media::RENDER_PROFILE_ENV);

// What one merge leaves behind, undone in this order on every way out: the
// profile variable, the subtitle work folder, the mix file, a leftover
// temporary output. The files and the folder are this run's alone and are
// also removed when the run is cancelled. The variable gets back the value
// its handler read (or is removed). Nothing reads it while it is set; the
// merge's own steps get the profile as a value.
struct MergeScope {
  std::optional<std::string> previous_profile;
  std::optional<subtitles::TempOutput> temp_output;
  std::optional<cleanup::TempFileGuard> mix;
  std::optional<cleanup::TempDirGuard> subtitle_dir;

  explicit MergeScope(std::optional<std::string> previous) : previous_profile(std::move(previous)) {}
  MergeScope(const MergeScope&) = delete;
  MergeScope& operator=(const MergeScope&) = delete;
  ~MergeScope() {
    if (previous_profile) {
      ::setenv(PROFILE_ENV.c_str(), previous_profile->c_str(), 1);
    } else {
      ::unsetenv(PROFILE_ENV.c_str());
    }
  }
};

constexpr std::string_view AUTO_SUBTITLES_PREFIX = "_tvl_auto_subtitles_";

// The scratch of simple merges that were killed outright: subtitle work
// folders beside the target, mix and cue files in the temporary folder.
void sweep_killed_merges(const std::string& target_folder) {
  cleanup::sweep_orphans(target_folder, AUTO_SUBTITLES_PREFIX);
  cleanup::sweep_orphans(fs::temp_dir(), MIX_SCRATCH_PREFIX, {".wav", "_std.wav", "_bgm_std.wav"});
}

// Cues failed and none reached the mix: the merge fails on the first that
// failed instead of publishing a silent dub. When some were mixed, the failed
// ones are counted in one line. Cues that start after the video are skipped,
// not failed: a mix of nothing but those stays a success.
void require_mixed_cues(const MixTally& tally) {
  if (tally.not_mixed == 0) return;
  const std::string total = std::to_string(tally.mixed + tally.skipped + tally.not_mixed);
  if (tally.mixed == 0) {
    // An error's text ends at a NUL: one in the path is written as Python writes it.
    const std::string path = text::replace_all(tally.first_path, std::string_view("\0", 1), "\\x00");
    throw RuntimeError("所有配音片段都未能混音（共 " + total + " 段），第一个失败的是片段 " +
                       std::to_string(tally.first_index) + " (" + path + "): " + tally.first_failure);
  }
  runtime::print_line("[Mixer] Warning: " + std::to_string(tally.not_mixed) + " of " + total +
             " segments could not be mixed.");
}

void mux_with_subtitles(const MergeRequest& r, const media::RenderSettings& render, const std::string& mix_path,
                        MergeScope& scope) {
  const std::string parent = paths::dirname(paths::abspath(scope.temp_output->path()));
  scope.subtitle_dir.emplace(fs::make_temp_dir(cleanup::scratch_prefix(AUTO_SUBTITLES_PREFIX), parent));
  const std::string& work_dir = scope.subtitle_dir->path();
  const auto events = subtitles::subtitle_events_from_segments(r.audio_segments);
  const std::string filter = prepare_timeline_subtitle_filter(r.video_path, events, r.subtitle_style, work_dir);
  std::vector<std::string> args = {"-i",    r.video_path, "-i", paths::abspath(mix_path),
                                   "-map",  "0:v:0",
                                   "-map",  "1:a:0",
                                   "-vf",   filter};
  for (const std::string& a : media::render_video_encoder_args(render, "18")) args.push_back(a);
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k", "-shortest", "-movflags", "+faststart",
                           paths::abspath(scope.temp_output->path())});
  media::run_ffmpeg_command(render, args, "自动加速字幕与音频合并", work_dir);
}

// The stream-copy mux's command; `mix_input` are the options and path of the mix input.
std::vector<std::string> stream_copy_command(const MergeRequest& r, std::vector<std::string> mix_input,
                                             const std::string& temp_output) {
  std::vector<std::string> args = {"-i", fs::checked_input_path(r.video_path)};
  args.insert(args.end(), mix_input.begin(), mix_input.end());
  args.insert(args.end(), {"-map", "0:v", "-map", "1:a", "-acodec", "aac", "-shortest", "-vcodec", "copy",
                           paths::abspath(temp_output), "-y"});
  return media::tool_command(media::Tool::Ffmpeg, args);
}

// Lines of the stream-copy mux's error output kept (besides their going to
// our own stream) to name the cause of its failure.
constexpr std::size_t MUX_ERROR_TAIL_LINES = 12;

// The stream-copy mux's failure: the fixed text, then the last line of the
// mux's error output that names an operating-system error (a full disk, a
// refused write), when one does.
RuntimeError stream_copy_failure(const std::string& stderr_tail) {
  const std::string message = "ffmpeg error (see stderr output for detail)";
  const std::vector<std::string> lines = text::splitlines(media::process_output_text(stderr_tail));
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (text::names_os_error(*line)) return RuntimeError(message + "\n" + text::strip(*line));
  }
  return RuntimeError(message);
}

void mux_stream_copy(const MergeRequest& r, const std::string& mix_path, const std::string& temp_output) {
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Inherit;
  options.stderr_mode = proc::Output::Inherit;
  options.stderr_tail_lines = MUX_ERROR_TAIL_LINES;
  const proc::RunResult run =
      media::run_tool(stream_copy_command(r, {"-i", paths::abspath(mix_path)}, temp_output), options);
  if (run.exit_code != 0) throw stream_copy_failure(run.stderr_text);
}

// The stream-copy mux started while the mix is still being made, so that
// its start-up (and its opening of the source) costs no time of its own. It
// reads the mix from a named pipe at the mix file's path, and waits at its
// opening until the mix is written into it; what it prints is held until
// its turn. Its own reading of the mix is done in its main thread (no input
// queue), so its steps are those of a mux of the mix file.
struct EarlyMux {
  std::unique_ptr<media::HeldTool> child;
};

// None when the pipe or the child cannot be made: the mux then runs at its
// turn as a mux of the mix file.
std::optional<EarlyMux> start_early_mux(const MergeRequest& r, MergeScope& scope) {
  try {
    scope.mix.emplace(fs::make_temp_fifo(fs::temp_dir(), cleanup::scratch_prefix(MIX_SCRATCH_PREFIX), ".wav"));
  } catch (const std::exception&) {
    scope.mix.reset();
    return std::nullopt;
  }
  try {
    const std::vector<std::string> argv = stream_copy_command(
        r, {"-thread_queue_size", "0", "-i", paths::abspath(scope.mix->path())}, scope.temp_output->path());
    return EarlyMux{std::make_unique<media::HeldTool>(argv, MUX_ERROR_TAIL_LINES)};
  } catch (const std::exception&) {
    scope.mix.reset();
    return std::nullopt;
  }
}

// The mix's pipe opened for writing as soon as the early mux reads it; -1
// when the mux ended first or the pipe fails.
int open_mix_pipe(const std::string& path, const media::HeldTool& child) {
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != ENXIO || child.exited()) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The mix's hand-over and the mux, with the early mux: the mix is encoded
// as its file would be written and fed to the mux a block at a time once it
// reads. False, before any of their lines, when the mix cannot be handed
// over although the mux still waits for it: the mux is then stopped, its
// output dropped, the pipe removed, and the steps run as a mux of the mix
// file.
bool mux_early(EarlyMux& early, MixBuffer& mix, MergeScope& scope) {
  const int fd = open_mix_pipe(scope.mix->path(), *early.child);
  std::optional<MixWavStream> wav;
  try {
    if (fd < 0 && !early.child->exited()) throw RuntimeError("the mix cannot be handed over");
    wav.emplace(mix);
  } catch (const std::exception&) {
    if (fd >= 0) ::close(fd);
    early.child.reset();
    scope.mix.reset();
    return false;
  }
  runtime::print_line("[Mixer] Saved temporary merged audio to " + text::one_line(scope.mix->path()));
  runtime::emit_progress(50);
  early.child->release();
  if (fd >= 0) {
    // A mux that stops reading early ends with its own status.
    try {
      wav->send([fd](std::string_view block) { return proc::write_to_pipe(fd, block); });
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
  }
  wav.reset();
  mix = MixBuffer(0);  // the buffer is in the mux now
  if (early.child->wait() != 0) throw stream_copy_failure(early.child->stderr_tail());
  return true;
}

// The source's duration and the mix's length, or why they cannot be read.
struct SourceLength {
  double duration = 0.0;
  std::int64_t frames = 0;
  std::optional<std::string> failure;  // the error's text
  std::exception_ptr raised;           // anything else, raised as it came
};

SourceLength probe_source_length(const std::string& video_path) {
  SourceLength length;
  try {
    length.duration = source_duration(video_path);
    length.frames = mix_frame_count(length.duration);
  } catch (const std::exception& e) {
    length.failure = e.what();
  } catch (...) {
    length.raised = std::current_exception();
  }
  return length;
}

// The simple merge from the source probe to the mux; false when the
// source's duration cannot be read. The source is probed while the first
// cues are prepared; nothing of theirs shows before the buffer's line.
bool simple_merge(const MergeRequest& r, const media::RenderSettings& render, MergeScope& scope) {
  scope.temp_output.emplace(r.output_path);
  sweep_killed_merges(paths::dirname(scope.temp_output->path()));
  const bool burn_subtitles = subtitles::subtitles_enabled(r.subtitle_style, r.audio_segments);
  std::optional<EarlyMux> early;
  if (!burn_subtitles) early = start_early_mux(r, scope);
  const bool stretch = r.strategy.kind == alignment::MergeStrategy::AutoSpeedup;
  SourceLength length;
  CueWindow first = prepare_first_cues(render, r.audio_segments, stretch, r.tts_volume,
                                       [&] { length = probe_source_length(r.video_path); });
  if (length.raised) std::rethrow_exception(length.raised);
  if (length.failure) {
    runtime::print_line("Error probing video duration: " + text::one_line(*length.failure));
    return false;
  }
  MixBuffer mix(length.frames);
  runtime::print_line("[Mixer] Initialized buffer: " + num::format_fixed(length.duration, 2) + "s (" +
                      std::to_string(length.frames) + " samples)");
  require_mixed_cues(mix_cues(render, mix, r.audio_segments, stretch, r.tts_volume, std::move(first)));
  if (r.bgm_path && !r.bgm_path->empty() && paths::exists(*r.bgm_path)) {
    const double volume = std::isfinite(r.bgm_volume) ? r.bgm_volume : 0.3;
    mix_background(mix, *r.bgm_path, volume);
  }
  apply_soft_limiter(mix.samples);

  if (!early || !mux_early(*early, mix, scope)) {
    scope.mix.emplace(fs::make_temp_file(fs::temp_dir(), cleanup::scratch_prefix(MIX_SCRATCH_PREFIX), ".wav"));
    const std::string& mix_path = scope.mix->path();
    write_mix_wav(mix, mix_path);
    mix = MixBuffer(0);  // the buffer is on disk now
    runtime::print_line("[Mixer] Saved temporary merged audio to " + text::one_line(mix_path));
    runtime::emit_progress(50);
    if (burn_subtitles) {
      mux_with_subtitles(r, render, mix_path, scope);
    } else {
      mux_stream_copy(r, mix_path, scope.temp_output->path());
    }
  }
  scope.temp_output->publish(r.output_path, "Mixer");
  runtime::emit_progress(100);
  runtime::print_line("Final video saved to " + text::one_line(r.output_path));
  return true;
}

bool run_merge(const MergeRequest& r, MergeScope& scope) {
  const media::RenderSettings& render = r.render;
  const std::string profile(render.row().name);
  ::setenv(PROFILE_ENV.c_str(), profile.c_str(), 1);  // for children and callers; nothing below reads it
  const media::RenderPerformanceConfig config = media::render_performance_config(render);
  runtime::print_line("[Render] profile=" + profile + ", threads=" + std::to_string(config.threads) +
             ", preset=" + config.preset + ", rife_workers=" + config.rife_workers);
  if (!r.audio_segments.is_array || r.audio_segments.cues.empty()) {
    runtime::print_line("No audio segments provided.");
    return false;
  }
  fs::prepare_output_target(r.output_path);
  if (r.strategy.exact_timeline()) {
    return merge_video_advanced(r, render);
  }
  return simple_merge(r, render, scope);
}

}  // namespace

bool merge_audios_to_video(const MergeRequest& request) {
  MergeScope scope(request.profile_variable);
  try {
    return run_merge(request, scope);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    runtime::print_line("Error merging video: " + text::one_line(message));
    runtime::print_err_line(error_class_name(e) + ": " + text::one_line(message));
    if (subtitles::is_output_busy(e)) throw subtitles::OutputFileBusy();
    throw RuntimeError("视频合并异常: " + message);
  }
}

}  // namespace tvl::merge
