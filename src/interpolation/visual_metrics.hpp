#pragma once
// The visual metrics stream: every frame of a video as a tiny rgb24
// thumbnail (downscaled by ffmpeg in a child process, read from a pipe) and
// three figures of it, one frame per request, in bounded memory.
//
// A stream starts its ffmpeg child on the first request; closing it (or
// destroying it) kills and reaps a child still running. ffmpeg's stderr goes
// to an anonymous temporary file, so two streams pulled in turn can never
// block each other. One thread drives a stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"

namespace tvl::proc {
class StreamingChild;
}

namespace tvl::interpolation {

inline constexpr std::int64_t RIFE_VISUAL_MIN_SIDE = 8;

struct FrameMetrics {
  std::int64_t index = 0;
  double mean_luma = 0.0;
  double luma_std = 0.0;
  double chroma = 0.0;
  bool operator==(const FrameMetrics&) const = default;
};

// The figures of one side x side rgb24 thumbnail: luma (77 R + 150 G + 29 B)
// / 256 per pixel, its mean and population standard deviation, and the mean
// of max(R,G,B) - min(R,G,B). RuntimeError "RIFE 全帧视觉核验帧不完整: ..."
// when the byte count is not side * side * 3.
FrameMetrics visual_metrics_from_rgb(std::string_view frame_rgb, std::int64_t frame_index, std::int64_t side);

class VisualMetricsStream {
 public:
  // Holds the arguments only; nothing starts before the first next(). The
  // scaling graph runs on the filter threads of the `render` profile.
  VisualMetricsStream(media::RenderSettings render, std::string video_path, std::int64_t expected_frames,
                      std::int64_t side = media::RIFE_VISUAL_FULL_SCAN_SIZE);
  ~VisualMetricsStream();
  VisualMetricsStream(const VisualMetricsStream&) = delete;
  VisualMetricsStream& operator=(const VisualMetricsStream&) = delete;

  // The next record, or none once all expected frames were delivered and
  // ffmpeg ended with status 0. Errors (RuntimeError; an OS error when
  // ffmpeg cannot start) come after the clean-up; afterwards the stream is
  // finished and delivers nothing more.
  std::optional<FrameMetrics> next();
  // Stops and reaps the child, removes the temporary file; raises nothing.
  void close() noexcept;

  // The argument vector of the ffmpeg child.
  std::vector<std::string> command() const;

 private:
  enum class State { Created, Running, Finished };
  void start();
  std::string stderr_tail() const;
  [[noreturn]] void fail(const std::string& message);

  media::RenderSettings render_;
  std::string video_path_;
  std::int64_t expected_frames_;
  std::int64_t side_;
  std::size_t frame_bytes_;
  State state_ = State::Created;
  std::int64_t frame_index_ = 0;
  int stderr_fd_ = -1;
  std::unique_ptr<proc::StreamingChild> child_;
  std::string buffer_;
};

}  // namespace tvl::interpolation
