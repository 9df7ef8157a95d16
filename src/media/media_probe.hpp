#pragma once
// ffprobe-based probes of the exact-timeline render: the source video's
// duration, a video's exact frame count and rate, and the frame contract
// that every encoded file must keep.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <gmpxx.h>

#include "media/media_report.hpp"
#include "media/render_constants.hpp"
#include "platform/errors.hpp"
#include "platform/pyjson.hpp"

namespace tvl::media {

// A probe that ffprobe refused: what() is "ffprobe error (see stderr output
// for detail)"; the captured outputs ride along.
struct FfprobeError : RuntimeError {
  FfprobeError(std::string stdout_text, std::string stderr_text)
      : RuntimeError("ffprobe error (see stderr output for detail)"),
        stdout_text(std::move(stdout_text)),
        stderr_text(std::move(stderr_text)) {}
  std::string stdout_text;
  std::string stderr_text;
};

// Frame count and rate text ("30/1", "30000/1001"; "0/0" when none) of the
// first video stream.
struct VideoContract {
  std::int64_t frame_count = 0;
  std::string rate;
  bool operator==(const VideoContract&) const = default;
};

// Duration of a source video in seconds (> 0): the video stream's own clock
// first, the container duration last. Raises RuntimeError "无法读取源视频时长"
// when nothing is above 0, FfprobeError when ffprobe fails, ValueError for a
// report that is not UTF-8 JSON. The video stream's stated duration is read
// in the process when ffprobe of the library build would report it (no
// child process); every other case runs ffprobe.
double probe_source_video_duration(const std::string& video_path);

// Steps after the probe: the duration chosen from a parsed ffprobe report.
double source_duration_from_report(const Json& report);

// Seconds > 0 from a number, decimal text or "H:M:S" text; none otherwise.
std::optional<double> parse_duration(const Json& value);

// The first video stream's report (nb_read_frames, nb_frames,
// avg_frame_rate, r_frame_rate), counting frames by decoding when asked.
// RuntimeError "无法核验视频帧数: " + stripped stderr, or "无法核验视频帧数: 缺少视频流".
Json run_probe(const std::string& video_path, bool count_frames);

// Frame count from the header, counted by decoding only when not stated.
VideoContract probe_video_contract(const std::string& video_path);

// Raises RuntimeError "视频帧契约不一致: expected=T@F/1, actual=N@R" unless
// the file has exactly target_frames frames at exactly fps/1.
void assert_exact_video_contract(const std::string& video_path, std::int64_t target_frames,
                                 std::int64_t fps = ADVANCED_OUTPUT_FPS);

// Exact rational of "n/d" or decimal text (optional sign, exponent and
// surrounding white space); none for other text or a zero denominator.
std::optional<mpq_class> parse_fraction(std::string_view text);
// The double nearest to q (ties to even).
double fraction_to_double(const mpq_class& q);

}  // namespace tvl::media
