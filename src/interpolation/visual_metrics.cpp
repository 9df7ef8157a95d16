/*
 * Turns a video into one record of brightness, contrast and colourfulness per frame. An ffmpeg
 * child scales each frame to a square and writes raw RGB to a pipe; next() starts it on the first
 * call, reads one frame of fixed size into a reused buffer and hands it to
 * visual_metrics_from_rgb. The child's error text goes to an anonymous file, so it cannot fill a
 * second pipe and stall the child while frames are read. Once the stream is Finished, next()
 * returns none.
 */
#include "interpolation/visual_metrics.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::interpolation {
namespace {

// Integer sums stay exact (and equal to the double sums of the same terms,
// which are all multiples of 1/65536) while sum(l * l) stays below 2^53.
constexpr std::size_t kExactPixelLimit = 2000000;

// An anonymous read-write file, gone when closed.
int open_anonymous_file() {
  const std::string dir = fs::temp_dir();
  // O_TMPFILE is Linux-specific and not supported by every file system, so any failure falls
  // through to a named file that is unlinked at once; the open descriptor keeps its data alive.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = paths::join(dir, "tvl_ffmpeg_stderr_XXXXXX");
  // mkostemp writes the chosen name over the X characters, which is why it gets the string's own
  // buffer and unlink sees the final name.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a temporary file in " + dir);
  ::unlink(name.c_str());
  return fd;
}

std::string read_whole_fd(int fd) {
  std::string out;
  char chunk[8192];
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset, so reading starts at the beginning and leaves the file position,
    // which the child may share, where it was.
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace

FrameMetrics visual_metrics_from_rgb(std::string_view frame_rgb, std::int64_t frame_index, std::int64_t side) {
  const std::size_t frame_bytes = static_cast<std::size_t>(side * side * 3);
  if (frame_rgb.size() != frame_bytes) {
    throw RuntimeError("RIFE 全帧视觉核验帧不完整: frame=" + std::to_string(frame_index) + ", expected=" +
                       std::to_string(side * side * 3) + ", actual=" + std::to_string(frame_rgb.size()));
  }
  const std::size_t pixels = frame_bytes / 3;
  const auto* p = reinterpret_cast<const unsigned char*>(frame_rgb.data());
  double luma_sum = 0.0;
  double luma_square_sum = 0.0;
  double chroma_sum = 0.0;
  if (pixels <= kExactPixelLimit) {
    std::uint64_t l_sum = 0, l2_sum = 0, c_sum = 0;
    for (std::size_t i = 0; i < frame_bytes; i += 3) {
      const unsigned r = p[i], g = p[i + 1], b = p[i + 2];
      // Luma times 256: the weights add up to 256, so white gives 65280. Its square times the
      // pixel limit is about 8.52e15, below 2^53 (about 9.01e15), so the conversion to double
      // loses nothing.
      const std::uint64_t l = 77u * r + 150u * g + 29u * b;
      l_sum += l;
      l2_sum += l * l;
      c_sum += std::max({r, g, b}) - std::min({r, g, b});
    }
    luma_sum = static_cast<double>(l_sum) / 256.0;
    luma_square_sum = static_cast<double>(l2_sum) / 65536.0;
    chroma_sum = static_cast<double>(c_sum);
  } else {
    for (std::size_t i = 0; i < frame_bytes; i += 3) {
      const unsigned r = p[i], g = p[i + 1], b = p[i + 2];
      const double luma = (77.0 * r + 150.0 * g + 29.0 * b) / 256.0;
      luma_sum += luma;
      luma_square_sum += luma * luma;
      chroma_sum += static_cast<double>(std::max({r, g, b}) - std::min({r, g, b}));
    }
  }
  FrameMetrics m;
  m.index = frame_index;
  // A frame without pixels gives NaN for mean_luma and chroma instead of a division by zero.
  const double n = pixels == 0 ? std::nan("") : static_cast<double>(pixels);
  m.mean_luma = luma_sum / n;
  // Variance as the mean square minus the squared mean: half black, half white gives 32512.5 -
  // 16256.25, whose root is 127.5. Rounding can push a flat frame slightly below zero, and the
  // clamp keeps sqrt from returning NaN.
  m.luma_std = std::sqrt(std::max(0.0, luma_square_sum / n - m.mean_luma * m.mean_luma));
  m.chroma = chroma_sum / n;
  return m;
}

// The frame size is computed from side_, after the minimum has been applied, so the buffer and the
// scale filter agree on the same square.
VisualMetricsStream::VisualMetricsStream(media::RenderSettings render, std::string video_path,
                                         std::int64_t expected_frames, std::int64_t side)
    : render_(std::move(render)),
      video_path_(std::move(video_path)),
      expected_frames_(expected_frames),
      side_(std::max<std::int64_t>(RIFE_VISUAL_MIN_SIDE, side)),
      frame_bytes_(static_cast<std::size_t>(side_ * side_ * 3)) {}

VisualMetricsStream::~VisualMetricsStream() { close(); }

std::vector<std::string> VisualMetricsStream::command() const {
  const std::string side = std::to_string(side_);
  std::vector<std::string> argv = media::tool_command(media::Tool::Ffmpeg, {"-hide_banner", "-nostdin", "-v", "error"});
  const std::vector<std::string> threads = media::render_filter_thread_args(render_);
  argv.insert(argv.end(), threads.begin(), threads.end());
  // Passthrough stops ffmpeg from repeating or dropping frames to fit a rate, which would shift
  // the indexes. rgb24 is three bytes per pixel, matching frame_bytes_.
  argv.insert(argv.end(), {"-i", paths::abspath(video_path_), "-map", "0:v:0", "-an", "-sn", "-dn", "-vf",
                           "scale=" + side + ":" + side + ":flags=area,format=rgb24", "-frames:v",
                           std::to_string(expected_frames_), "-fps_mode", "passthrough", "-f", "rawvideo",
                           "-pix_fmt", "rgb24", "pipe:1"});
  return argv;
}

void VisualMetricsStream::start() {
  if (expected_frames_ <= 0) {
    // Marked Finished before throwing, so a later next() returns none and does not try to start
    // again.
    state_ = State::Finished;
    throw RuntimeError("RIFE 全帧视觉核验缺少有效帧数");
  }
  try {
    stderr_fd_ = open_anonymous_file();
    child_ = media::start_tool_stream(command(), proc::StderrFile{stderr_fd_});
  } catch (...) {
    // The error file may already be open when starting the child throws; this releases it.
    close();
    throw;
  }
  buffer_.resize(frame_bytes_);
  state_ = State::Running;
}

// Needs the error file still open, so callers take the tail before fail(), which closes the
// stream.
std::string VisualMetricsStream::stderr_tail() const {
  if (stderr_fd_ < 0) return "";
  return text::last_lines_keeping_os_error(text::strip(text::sanitize_utf8(read_whole_fd(stderr_fd_))), 8);
}

void VisualMetricsStream::fail(const std::string& message) {
  close();
  throw RuntimeError(message);
}

std::optional<FrameMetrics> VisualMetricsStream::next() {
  if (state_ == State::Finished) return std::nullopt;
  if (state_ == State::Created) start();
  if (frame_index_ < expected_frames_) {
    const std::size_t got = child_->read_exact(buffer_.data(), frame_bytes_);
    if (got < frame_bytes_) {
      // Waiting first lets ffmpeg finish writing its errors before they are read.
      child_->wait();
      const std::string tail = stderr_tail();
      fail("RIFE 全帧视觉核验只解码到 " + std::to_string(frame_index_) + "/" + std::to_string(expected_frames_) + " 帧" +
           (tail.empty() ? std::string() : ":\n" + tail));
    }
    // The record gets the index before the increment, so frames count from 0.
    return visual_metrics_from_rgb(buffer_, frame_index_++, side_);
  }
  // A full count of frames is not enough: a decoder that delivered them all but exits non-zero
  // still fails the stream.
  const int return_code = child_->wait();
  if (return_code != 0) {
    const std::string tail = stderr_tail();
    fail("RIFE 全帧视觉核验 FFmpeg 失败 (exit " + std::to_string(return_code) + "):\n" + tail);
  }
  close();
  return std::nullopt;
}

// May run repeatedly, as it does when the destructor follows an earlier close: the child is then
// already gone, and -1 prevents closing a descriptor number that has since been reused.
void VisualMetricsStream::close() noexcept {
  state_ = State::Finished;
  child_.reset();  // kills and reaps a child still running
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  stderr_fd_ = -1;
}

}  // namespace tvl::interpolation
