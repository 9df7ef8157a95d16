/*
 * Stretches a clip to an exact frame count by way of numbered PNG files: ffmpeg unpacks the
 * source, the outside interpolator writes the target frames, ffmpeg encodes them, and the checked
 * clip is renamed onto the output path. apply_rife_interpolation validates the request, opens a
 * workspace and builds a Run object, which extracts the input once and then repeats interpolation,
 * encoding and checking per profile. Retryable errors move on to the next profile; other
 * exceptions end the run. Extraction must come before the attempts, which reuse its images and the
 * pixel aspect ratio it stored.
 */
#include "interpolation/interpolation_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "interpolation/execution_profiles.hpp"
#include "interpolation/rife_errors.hpp"
#include "interpolation/stream_probes.hpp"
#include "interpolation/trusted_runtime.hpp"
#include "interpolation/visual_contract.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/media_probe.hpp"
#include "media/render_profiles.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "runtime/render_workspace.hpp"

namespace tvl::interpolation {
namespace {

// Both limits apply: 100 source frames allow at most 1600 target frames, while 2000 would allow
// 32000 by stretch and are held to 18000.
constexpr std::int64_t kMaxOutputFrames = 18000;
constexpr std::int64_t kMaxStretch = 16;
constexpr std::int64_t kMinSourceFrames = 2;
constexpr std::size_t kQuotedOutputLines = 12;
constexpr std::size_t kQuotedFailures = 4;
constexpr std::string_view kImagePattern = "%08d.png";

RenameFunction& rename_hook() {
  static RenameFunction hook;
  return hook;
}

void move_over(const std::string& from, const std::string& to) {
  if (rename_hook()) {
    rename_hook()(from, to);
    return;
  }
  // rename(2) replaces an existing target in one step but works within a single file system;
  // attempt meets this by creating the encoded file in the output's own folder.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    throw OsError(err, os_error_text(err, from, to));
  }
}

// Deletes a file when it exists; a failing deletion is ignored.
void remove_if_exists(const std::string& path) { fs::remove_file(path); }

std::string image_pattern_in(const std::string& folder) { return folder + "/" + std::string(kImagePattern); }

struct Prepared {
  RifeRuntime runtime;
  std::int64_t source_frames = 0;
  std::string temp_parent;
};

// Runs the refusals that need no workspace. The caller's cleanup does not cover this phase, so an
// error thrown here leaves an existing output file alone.
Prepared prepare(const std::string& input_path, const std::string& output_path, std::int64_t target_frames) {
  const std::optional<RifeRuntime> runtime = get_rife_executable();
  if (!runtime) throw RuntimeError("可信 RIFE 运行时不可用，已拒绝改用其他补帧策略");
  if (target_frames <= 0) throw RuntimeError("RIFE 目标帧数无效");
  const std::int64_t source_frames = media::probe_video_contract(input_path).frame_count;
  if (source_frames < kMinSourceFrames) {
    throw RuntimeError("RIFE 至少需要 2 帧输入，实际为 " + std::to_string(source_frames) + " 帧");
  }
  if (target_frames > kMaxOutputFrames || target_frames > source_frames * kMaxStretch) {
    throw RuntimeError("RIFE 目标过大 (" + std::to_string(source_frames) + " -> " + std::to_string(target_frames) +
                       ")，拒绝生成海量图片");
  }
  const auto [width, height] = probe_video_geometry(input_path);
  std::string temp_parent = select_rife_temp_parent(output_path, width, height, source_frames, target_frames);
  return Prepared{*runtime, source_frames, std::move(temp_parent)};
}

std::vector<std::string> output_encode_arguments(const media::RenderSettings& render, const std::string& frames_out,
                                                 std::int64_t target_frames, std::int64_t output_fps,
                                                 const std::string& source_sar, const std::string& encoded_path) {
  const std::string fps = std::to_string(output_fps);
  // Numbering from 1 matches the interpolator's file names. With the time base set to 1/fps,
  // setpts=N gives frame n the time n/fps: at 60 fps frame 90 lands on 1.5 s. scale converts the
  // RGB pictures to limited-range BT.709, while setparams only labels the frames, so the two must
  // agree.
  std::vector<std::string> args{
      "-framerate", fps, "-start_number", "1", "-i", image_pattern_in(frames_out), "-frames:v",
      std::to_string(target_frames), "-vf",
      "setsar=sar=" + source_sar + ",settb=expr=1/" + fps +
          ",setpts=N,scale=out_range=tv:out_color_matrix=bt709,format=yuv420p,"
          "setparams=range=limited:color_primaries=bt709:color_trc=bt709:colorspace=bt709",
      "-an"};
  const std::vector<std::string> encoder = media::render_video_encoder_args(render, media::INTERMEDIATE_CRF);
  args.insert(args.end(), encoder.begin(), encoder.end());
  // passthrough keeps ffmpeg from duplicating or dropping frames; at a timescale of 30000 a 60 fps
  // frame lasts exactly 500 ticks.
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-color_range", "tv", "-colorspace", "bt709", "-color_primaries",
                           "bt709", "-color_trc", "bt709", "-fps_mode", "passthrough", "-video_track_timescale",
                           "30000", encoded_path});
  return args;
}

// Runs the interpolator once; raises RifeDeviceError for a failure another
// profile may avoid, RuntimeError for one it cannot.
void run_interpolator(const std::vector<std::string>& command) {
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Capture;
  options.stderr_mode = proc::Output::Capture;
  const proc::RunResult run = proc::run(command, options);
  if (run.exit_code == 0) return;
  const std::string out = media::process_output_text(run.stdout_text);
  const std::string err = media::process_output_text(run.stderr_text);
  std::string combined = out;
  if (!err.empty()) combined += (combined.empty() ? "" : "\n") + err;
  const std::string message = "进程失败 (exit " + std::to_string(run.exit_code) + "):\n" +
                              text::last_lines(text::strip(combined), kQuotedOutputLines);
  // The whole output is searched, not the quoted last 12 lines, so a disk-full notice followed by
  // a long tail of other text still ends the run.
  if (rife_process_failure_is_fatal(combined)) throw RuntimeError(message);
  throw RifeDeviceError(message);
}

// State of one run. Call extract_input_frames once, then try_profiles; after an exception from
// either, call discard_outputs. It keeps just folder names from the workspace, so the workspace
// must stay open while frames are being read and written.
class Run {
 public:
  Run(media::RenderSettings render, std::string input_path, std::string output_path, std::int64_t target_frames,
      std::int64_t output_fps, Prepared prepared, runtime::RenderWorkspace& workspace)
      : render_(std::move(render)),
        input_path_(std::move(input_path)),
        output_path_(std::move(output_path)),
        target_frames_(target_frames),
        output_fps_(output_fps),
        prepared_(std::move(prepared)),
        frames_in_(paths::join(workspace.path(), "frames_in")),
        frames_out_(paths::join(workspace.path(), "frames_out")) {}

  void extract_input_frames() {
    fs::make_dirs(frames_in_);
    fs::make_dirs(frames_out_);
    source_sar_ = probe_video_sar(input_path_);
    runtime::print_line("[RIFE] 精确补帧: " + std::to_string(prepared_.source_frames) + " -> " + std::to_string(target_frames_) +
               " frames @ " + std::to_string(output_fps_) + "/1");
    // passthrough writes one picture for each decoded frame instead of filling up to a constant
    // rate, so the count can be held against source_frames below. Compression level 1 trades
    // larger temporary files for speed.
    media::run_ffmpeg_command(
        render_,
        {"-i", paths::abspath(input_path_), "-map", "0:v:0", "-fps_mode", "passthrough", "-start_number", "1",
         "-pix_fmt", "rgb24", "-compression_level", "1", image_pattern_in(frames_in_)},
        "RIFE 输入帧提取");
    if (!numbered_image_contract(frames_in_, prepared_.source_frames)) throw RuntimeError("RIFE 输入帧序列不连续");
  }

  // Returns once a profile carried the run through every check.
  void try_profiles() {
    const RifeProfilePlan plan = rife_execution_profiles(render_, prepared_.runtime.rife_exe);
    std::vector<std::string> failures;
    const std::size_t total = plan.profiles.size();
    for (std::size_t i = 0; i < total; ++i) {
      const RifeExecutionProfile& profile = plan.profiles[i];
      try {
        attempt(profile, i + 1, total);
        // Stored after attempt has returned, hence after the final move, so a profile that failed
        // a check is not recorded.
        rife_profile_cache()[plan.runtime_key] = profile;
        runtime::print_line("[RIFE] " + profile.label + " 输出核验通过。");
        return;
      } catch (const RifeRetryableError& e) {
        const std::string failure = profile.label + ": " + e.what();
        failures.push_back(failure);
        runtime::print_line("[RIFE] " + failure + "，继续尝试其他 RIFE 执行设备。");
      }
    }
    remove_if_exists(output_path_);
    std::string summary;
    // Quotes the last four failures: after seven failed profiles first is 3, so entries 3 to 6
    // appear.
    const std::size_t first = failures.size() > kQuotedFailures ? failures.size() - kQuotedFailures : 0;
    for (std::size_t i = first; i < failures.size(); ++i) summary += (i == first ? "" : " | ") + failures[i];
    throw RuntimeError("所有 RIFE 执行配置均失败；未回退帧融合。" + summary);
  }

  // Removes what a failed run leaves beside the output.
  void discard_outputs() noexcept {
    if (!encoded_path_.empty()) fs::remove_file(encoded_path_);
    remove_if_exists(output_path_);
  }

 private:
  void attempt(const RifeExecutionProfile& profile, std::size_t attempt_number, std::size_t total) {
    // Images left by an earlier profile would be counted with the new ones and could spoil or mask
    // the sequence check.
    fs::remove_all(frames_out_);
    fs::make_dirs(frames_out_);
    remove_if_exists(output_path_);
    runtime::print_line("[RIFE] 执行配置 " + std::to_string(attempt_number) + "/" + std::to_string(total) + ": " +
               profile.label + ", workers=" + profile.workers);
    run_interpolator(rife_interpolator_command(prepared_.runtime.rife_exe, prepared_.runtime.model_dir, frames_in_,
                                               frames_out_, target_frames_, profile.device, profile.workers,
                                               profile.uhd_mode));
    if (!numbered_image_contract(frames_out_, target_frames_)) {
      throw RifeDeviceError("输出帧序列不匹配目标 " + std::to_string(target_frames_));
    }
    // Created by the first attempt that gets this far and reused by later ones. For clip.mp4 the
    // name starts with .clip_rife_ and ends in .mp4.
    if (encoded_path_.empty()) {
      const std::string folder = paths::dirname(paths::abspath(output_path_));
      encoded_path_ = fs::make_temp_file(folder, "." + paths::splitext(paths::basename(output_path_)).first + "_rife_",
                                         ".mp4");
    }
    media::run_ffmpeg_command(
        render_, output_encode_arguments(render_, frames_out_, target_frames_, output_fps_, source_sar_, encoded_path_),
        "RIFE 输出编码");
    // The check runs on the encoded file; if it throws, the move is not reached and output_path
    // stays absent.
    assert_rife_visual_contract(render_, input_path_, encoded_path_, prepared_.source_frames, target_frames_,
                                output_fps_);
    move_over(encoded_path_, output_path_);
    // The file now lives under output_path, so discard_outputs must not look for the old name.
    encoded_path_.clear();
  }

  media::RenderSettings render_;
  std::string input_path_;
  std::string output_path_;
  std::int64_t target_frames_;
  std::int64_t output_fps_;
  Prepared prepared_;
  std::string frames_in_;
  std::string frames_out_;
  std::string source_sar_;
  std::string encoded_path_;
};

}  // namespace

void set_output_rename(RenameFunction rename) { rename_hook() = std::move(rename); }

void check_private_workspace_root(const std::string& root) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the directory test even when it points
  // to a suitable folder. Mode 0755 passes; 0775 fails on the group write bit. A missing root is
  // accepted, as there is nothing to inspect yet.
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    const int err = errno;
    throw OsError(err, os_error_text(err, root));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw RuntimeError("RIFE 临时工作目录不安全（须为当前用户独占的真实目录）: " + root);
  }
}

std::vector<std::string> rife_interpolator_command(const std::string& rife_exe, const std::string& model_dir,
                                                   const std::string& frames_in, const std::string& frames_out,
                                                   std::int64_t target_frames, const std::optional<std::string>& device,
                                                   const std::string& workers, bool uhd_mode) {
  std::vector<std::string> command{rife_exe, "-i", frames_in, "-o", frames_out, "-n", std::to_string(target_frames),
                                   "-j", workers, "-f", std::string(kImagePattern), "-m", model_dir};
  if (device) command.insert(command.end(), {"-g", *device});
  if (uhd_mode) command.emplace_back("-u");
  return command;
}

bool apply_rife_interpolation(const media::RenderSettings& render, const std::string& input_path,
                              const std::string& output_path, std::int64_t target_frames, std::int64_t output_fps) {
  Prepared prepared = prepare(input_path, output_path, target_frames);
  const std::string root = paths::join(prepared.temp_parent, "tvl-render-workspaces");
  // Checked before the constructor can put anything under an existing root, then again afterwards,
  // when the root may have been newly created.
  check_private_workspace_root(root);
  runtime::RenderWorkspace workspace(prepared.temp_parent);
  check_private_workspace_root(workspace.root());
  Run run(render, input_path, output_path, target_frames, output_fps, std::move(prepared), workspace);
  try {
    run.extract_input_frames();
    run.try_profiles();
  } catch (...) {
    // Partial outputs go first, then the workspace; the bare throw passes the original exception
    // on with its type.
    run.discard_outputs();
    workspace.close();
    throw;
  }
  workspace.close();
  return true;
}

}  // namespace tvl::interpolation
