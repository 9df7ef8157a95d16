// What ffprobe reports of an input, read in the process: the durations and
// the video header, from the input opened as the ffprobe in use opens it.
#include "media/ffprobe_readings.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "media/audio_decode.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::media {
namespace detail {
namespace {

// ffprobe writes a time as "%f" of ts * time base; the report is read back
// as a real.
double reported_seconds(std::int64_t ts, AVRational time_base) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(ts) * av_q2d(time_base));
  return std::strtod(buf, nullptr);
}

}  // namespace

bool decoders_open_as_ffprobe(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream* stream = input.streams[i];
    if (stream->codecpar->codec_id == AV_CODEC_ID_PROBE) continue;
    const AVCodec* codec = av().avcodec_find_decoder(stream->codecpar->codec_id);
    if (!codec) continue;
    Codec ctx(av().avcodec_alloc_context3(codec));
    if (!ctx || av().avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return false;
    ctx->pkt_timebase = stream->time_base;
    if (av().avcodec_open2(ctx.get(), codec, nullptr) < 0) return false;
  }
  return true;
}

std::optional<double> reported_duration_of(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream* stream = input.streams[i];
    const AVMediaType type = stream->codecpar->codec_type;
    // A stream of no known kind has no "codec_type" in the report.
    if (!av().av_get_media_type_string(type)) return std::nullopt;
    if (type != AVMEDIA_TYPE_AUDIO) continue;
    if (stream->duration == AV_NOPTS_VALUE) return std::nullopt;
    return reported_seconds(stream->duration, stream->time_base);
  }
  if (input.duration == AV_NOPTS_VALUE) return std::nullopt;
  return reported_seconds(input.duration, AV_TIME_BASE_Q);
}

std::optional<double> video_stream_duration_of(const AVFormatContext& input) {
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    const AVStream* stream = input.streams[i];
    if (!av().av_get_media_type_string(stream->codecpar->codec_type)) return std::nullopt;
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (stream->duration == AV_NOPTS_VALUE || stream->time_base.den == 0) return std::nullopt;
    const double seconds = reported_seconds(stream->duration, stream->time_base);
    if (!std::isfinite(seconds) || !(seconds > 0.0)) return std::nullopt;
    return seconds;
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// ffprobe prints a rational as "%d/%d".
std::string rational_text(AVRational q) { return std::to_string(q.num) + "/" + std::to_string(q.den); }

// What `read` finds in the file opened as the ffprobe in use would open it;
// nothing when that ffprobe is not the libraries' build, the file does not
// open, or reading fails (the caller then asks ffprobe itself).
template <typename Result, typename Read>
std::optional<Result> read_as_ffprobe(const std::string& path, Read read) {
  try {
    if (!same_library_build(runtime::ffprobe_exe(), "ffprobe")) return std::nullopt;
    detail::Input input = detail::open_input(path);
    if (!input || !detail::decoders_open_as_ffprobe(*input)) return std::nullopt;
    return read(*input);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<double> probe_reported_duration(const std::string& path) {
  return read_as_ffprobe<double>(path, detail::reported_duration_of);
}

std::optional<double> probe_video_stream_duration(const std::string& path) {
  return read_as_ffprobe<double>(path, detail::video_stream_duration_of);
}

std::optional<VideoHeader> probe_video_header(const std::string& path) {
  return read_as_ffprobe<VideoHeader>(path, [](const AVFormatContext& input) -> std::optional<VideoHeader> {
    for (unsigned i = 0; i < input.nb_streams; ++i) {
      const AVStream* stream = input.streams[i];
      if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
      if (stream->nb_frames <= 0) return std::nullopt;
      return VideoHeader{stream->nb_frames, rational_text(stream->avg_frame_rate), rational_text(stream->r_frame_rate)};
    }
    return std::nullopt;
  });
}

}  // namespace tvl::media
