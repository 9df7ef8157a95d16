// Cue audio decoded and filtered in the process as ffmpeg's command line
// would (media/audio_decode.hpp): the stream's decoder, the filter graph of
// one simple audio stream, the conversion to its end, and the one opening
// that serves a measure and a conversion.
#include "media/audio_decode.hpp"

extern "C" {
#include <libavutil/opt.h>
}

#include <cstdio>
#include <cstring>
#include <memory>

#include "media/av_libraries.hpp"
#include "media/ffprobe_readings.hpp"
#include "media/wav_direct_read.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::media {
namespace {

using detail::av;
using detail::BitstreamWatch;
using detail::Codec;
using detail::Frame;
using detail::Graph;
using detail::InOut;
using detail::Input;
using detail::Packet;
using detail::decoders_open_as_ffprobe;
using detail::open_demuxer;
using detail::open_input;
using detail::plain_pcm_wav;
using detail::read_demuxer_packet;
using detail::reported_duration_of;

// The one audio stream of the input; none for zero or several (the tools'
// stream choices only agree for one).
std::optional<int> only_audio_stream(const AVFormatContext* input) {
  std::optional<int> found;
  for (unsigned i = 0; i < input->nb_streams; ++i) {
    if (input->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (found) return std::nullopt;
    found = static_cast<int>(i);
  }
  return found;
}

// The decoder as ffmpeg opens it: the stream's parameters, its time base,
// an unknown channel layout replaced by the default one of its channel count.
// One thread: libavcodec's threaded decoding gives the same samples, and a
// cue is far too short to gain from it (the cues are decoded side by side).
Codec open_decoder(const AVStream* stream) {
  const AVCodec* codec = av().avcodec_find_decoder(stream->codecpar->codec_id);
  if (!codec) return nullptr;
  Codec ctx(av().avcodec_alloc_context3(codec));
  if (!ctx || av().avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return nullptr;
  ctx->pkt_timebase = stream->time_base;
  if (ctx->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && ctx->ch_layout.nb_channels > 0) {
    const int channels = ctx->ch_layout.nb_channels;
    av().av_channel_layout_uninit(&ctx->ch_layout);
    av().av_channel_layout_default(&ctx->ch_layout, channels);
  }
  AVDictionary* raw = nullptr;
  av().av_dict_set(&raw, "threads", "1", 0);
  const int opened = av().avcodec_open2(ctx.get(), codec, &raw);
  av().av_dict_free(&raw);
  if (opened < 0) return nullptr;
  return ctx;
}

// The output side's format filter, as the command line words it.
std::string output_format_args(const AudioConversion& conversion) {
  std::string args = conversion.codec == PcmCodec::F32 ? "sample_fmts=flt" : "sample_fmts=s16";
  if (conversion.sample_rate > 0) args += ":sample_rates=" + std::to_string(conversion.sample_rate);
  if (conversion.channels > 0) {
    AVChannelLayout layout;
    av().av_channel_layout_default(&layout, conversion.channels);
    char name[128];
    if (av().av_channel_layout_describe(&layout, name, sizeof name) < 0) return {};
    args += std::string(":channel_layouts=") + name;
  }
  return args;
}

// The filter graph of one simple audio stream of the command line:
// abuffer (from the first decoded frame) -> the chain ("anull" when none)
// -> aformat -> abuffersink (all channel counts).
struct StreamGraph {
  Graph graph;
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  int format = -1;
  int sample_rate = 0;
  AVChannelLayout layout{};
  ~StreamGraph() { av().av_channel_layout_uninit(&layout); }

  // Filters are made and linked in the command line's order (the chain,
  // the source, the sink, the format filter): the format negotiation, and
  // with it where a conversion lands, follows that order.
  bool configure(const AVFrame* first, const AudioConversion& conversion) {
    graph.reset(av().avfilter_graph_alloc());
    if (!graph) return false;
    // No worker threads: audio filters run on the calling thread anyway.
    graph->nb_threads = 1;
    format = first->format;
    sample_rate = first->sample_rate;
    if (av().av_channel_layout_copy(&layout, &first->ch_layout) < 0) return false;
    const std::string source_args = source_arguments();
    const std::string format_args = output_format_args(conversion);
    if (source_args.empty() || format_args.empty()) return false;

    const std::string chain = conversion.filters.empty() ? "anull" : conversion.filters;
    AVFilterInOut* in_raw = nullptr;
    AVFilterInOut* out_raw = nullptr;
    const int parsed = av().avfilter_graph_parse2(graph.get(), chain.c_str(), &in_raw, &out_raw);
    InOut inputs(in_raw);
    InOut outputs(out_raw);
    if (parsed < 0 || !inputs || inputs->next || !outputs || outputs->next) return false;

    if (av().avfilter_graph_create_filter(&source, av().avfilter_get_by_name("abuffer"), "in", source_args.c_str(),
                                          nullptr, graph.get()) < 0 ||
        av().avfilter_link(source, 0, inputs->filter_ctx, static_cast<unsigned>(inputs->pad_idx)) < 0) {
      return false;
    }
    AVFilterContext* format_filter = nullptr;
    if (av().avfilter_graph_create_filter(&sink, av().avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                          graph.get()) < 0 ||
        av().av_opt_set_int(sink, "all_channel_counts", 1, AV_OPT_SEARCH_CHILDREN) < 0 ||
        av().avfilter_graph_create_filter(&format_filter, av().avfilter_get_by_name("aformat"), "format_out",
                                          format_args.c_str(), nullptr, graph.get()) < 0 ||
        av().avfilter_link(outputs->filter_ctx, static_cast<unsigned>(outputs->pad_idx), format_filter, 0) < 0 ||
        av().avfilter_link(format_filter, 0, sink, 0) < 0) {
      return false;
    }
    return av().avfilter_graph_config(graph.get(), nullptr) >= 0;
  }

  // abuffer's arguments for the first frame's format.
  std::string source_arguments() const {
    const char* format_name = av().av_get_sample_fmt_name(static_cast<AVSampleFormat>(format));
    if (!format_name || sample_rate <= 0) return {};
    std::string args = "time_base=1/" + std::to_string(sample_rate) + ":sample_rate=" + std::to_string(sample_rate) +
                       ":sample_fmt=" + format_name;
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC) return args + ":channels=" + std::to_string(layout.nb_channels);
    char name[256];
    if (av().av_channel_layout_describe(&layout, name, sizeof name) < 0) return {};
    return args + ":channel_layout=" + name;
  }

  // A frame whose format differs from the first one would make the command
  // line rebuild its graph; that is not followed here.
  bool same_format(const AVFrame* frame) const {
    return frame->format == format && frame->sample_rate == sample_rate &&
           av().av_channel_layout_compare(&frame->ch_layout, &layout) == 0;
  }
};

// Appends a packed output frame, 16-bit values as libsndfile reads them.
void append_frame(const AVFrame* frame, PcmCodec codec, PcmAudio& out) {
  const std::size_t count = static_cast<std::size_t>(frame->nb_samples) * static_cast<std::size_t>(out.channels);
  if (codec == PcmCodec::F32) {
    const auto* data = reinterpret_cast<const float*>(frame->data[0]);
    out.samples.insert(out.samples.end(), data, data + count);
  } else {
    const auto* data = reinterpret_cast<const std::int16_t*>(frame->data[0]);
    const float scale = 1.0f / static_cast<float>(0x8000);
    for (std::size_t i = 0; i < count; ++i) out.samples.push_back(scale * static_cast<float>(data[i]));
  }
}

// Everything the sink holds now (until it asks for more, or ends). Room for
// about `expected_seconds` of output is made when the first frame comes; a
// frame that would take the result past the conversion's bound is refused
// before it is held (AudioTooLong naming `path`).
bool drain_sink(StreamGraph& g, AVFrame* frame, const AudioConversion& conversion, double expected_seconds,
                const char* path, PcmAudio& out) {
  const PcmCodec codec = conversion.codec;
  for (;;) {
    const int got = av().av_buffersink_get_frame(g.sink, frame);
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
    if (got < 0) return false;
    if (out.channels == 0) {
      out.channels = frame->ch_layout.nb_channels;
      out.sample_rate = frame->sample_rate;
      AVChannelLayout usual{};
      av().av_channel_layout_default(&usual, out.channels);
      out.default_layout = av().av_channel_layout_compare(&frame->ch_layout, &usual) == 0;
      if (expected_seconds > 0 && expected_seconds < 3600) {
        const double frames = expected_seconds * out.sample_rate + 8192;
        out.samples.reserve(static_cast<std::size_t>(frames) * static_cast<std::size_t>(out.channels));
      }
    }
    const bool packed = frame->format == (codec == PcmCodec::F32 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16);
    const bool same = packed && frame->ch_layout.nb_channels == out.channels && frame->sample_rate == out.sample_rate;
    if (same) {
      check_decoded_length(path, out.frames() + frame->nb_samples, out.sample_rate, conversion.most_seconds);
      append_frame(frame, codec, out);
    }
    av().av_frame_unref(frame);
    if (!same) return false;
  }
}

// Decodes and filters the stream to its end.
class Conversion {
 public:
  Conversion(const AudioConversion& c, AVCodecContext* decoder, double expected_seconds, const char* path)
      : conversion_(c), decoder_(decoder), expected_seconds_(expected_seconds), path_(path) {}

  // One packet (or, with nullptr, the end of the stream).
  bool send(const AVPacket* packet) {
    if (av().avcodec_send_packet(decoder_, packet) < 0) return false;
    return receive_frames();
  }

  // Flushes the graph; the samples are complete afterwards. A graph that
  // gave no frame at all (a few samples that the resampler keeps) still has
  // the format it negotiated: the command line writes a file of that format
  // with no frame in it, and so the result has its channels and rate.
  bool finish() {
    if (!graph_.graph) return false;  // no frame decoded at all: left to the tool
    if (av().av_buffersrc_add_frame_flags(graph_.source, nullptr, 0) < 0) return false;
    if (!drain_sink(graph_, output_.get(), conversion_, expected_seconds_, path_, result_)) return false;
    return result_.channels > 0 || take_sink_format();
  }

  bool ready() const { return decoded_ && output_; }

  PcmAudio take() { return std::move(result_); }

 private:
  bool receive_frames() {
    for (;;) {
      const int got = av().avcodec_receive_frame(decoder_, decoded_.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) return false;
      const bool pushed = push(decoded_.get());
      av().av_frame_unref(decoded_.get());
      if (!pushed) return false;
    }
  }

  bool take_sink_format() {
    AVChannelLayout layout{};
    if (av().av_buffersink_get_ch_layout(graph_.sink, &layout) < 0) return false;
    result_.channels = layout.nb_channels;
    result_.sample_rate = av().av_buffersink_get_sample_rate(graph_.sink);
    AVChannelLayout usual{};
    av().av_channel_layout_default(&usual, result_.channels);
    result_.default_layout = av().av_channel_layout_compare(&layout, &usual) == 0;
    av().av_channel_layout_uninit(&layout);
    return result_.channels > 0 && result_.sample_rate > 0;
  }

  bool push(AVFrame* frame) {
    if (!graph_.graph) {
      if (!graph_.configure(frame, conversion_)) return false;
    } else if (!graph_.same_format(frame)) {
      return false;
    }
    frame->pts = next_pts_;
    next_pts_ += frame->nb_samples;
    if (av().av_buffersrc_add_frame_flags(graph_.source, frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
    return drain_sink(graph_, output_.get(), conversion_, expected_seconds_, path_, result_);
  }

  const AudioConversion& conversion_;
  AVCodecContext* decoder_;
  double expected_seconds_;
  const char* path_;
  StreamGraph graph_;
  Frame decoded_{av().av_frame_alloc()};
  Frame output_{av().av_frame_alloc()};
  std::int64_t next_pts_ = 0;
  PcmAudio result_;
};

// Decodes and filters the one audio stream of the input to its end, its
// packets taken from `read` (av_read_frame or the demuxer's own reader) and
// each shown to `watch` first, which can stop the run.
template <typename Read, typename Watch>
std::optional<PcmAudio> convert_stream(AVFormatContext& input, const AudioConversion& conversion, Read read,
                                       Watch watch) {
  const std::optional<int> index = only_audio_stream(&input);
  if (!index) return std::nullopt;
  for (unsigned i = 0; i < input.nb_streams; ++i) {
    if (static_cast<int>(i) != *index) input.streams[i]->discard = AVDISCARD_ALL;
  }
  Codec decoder = open_decoder(input.streams[*index]);
  Packet packet(av().av_packet_alloc());
  if (!decoder || !packet) return std::nullopt;
  const AVStream* stream = input.streams[*index];
  const double expected_seconds =
      stream->duration != AV_NOPTS_VALUE ? static_cast<double>(stream->duration) * av_q2d(stream->time_base) : 0.0;
  const char* path = input.url ? input.url : "";
  const double stated_seconds =
      expected_seconds > 0 || input.duration == AV_NOPTS_VALUE ? expected_seconds
                                                               : static_cast<double>(input.duration) / AV_TIME_BASE;
  if (conversion.most_seconds > 0 && stated_seconds > conversion.most_seconds) {
    throw AudioTooLong(path, conversion.most_seconds);
  }
  Conversion run(conversion, decoder.get(), expected_seconds, path);
  if (!run.ready()) return std::nullopt;
  for (;;) {
    const int got = read(&input, packet.get());
    if (got == AVERROR_EOF) break;
    if (got < 0) return std::nullopt;
    const bool ours = packet->stream_index == *index;
    const bool sent = !ours || (watch(*packet) && run.send(packet.get()));
    av().av_packet_unref(packet.get());
    if (!sent) return std::nullopt;
  }
  if (!watch.finish() || !run.send(nullptr) || !run.finish()) return std::nullopt;
  return run.take();
}

int read_frame(AVFormatContext* input, AVPacket* packet) { return av().av_read_frame(input, packet); }

// For the usual way: nothing to watch.
struct NoWatch {
  bool operator()(const AVPacket&) const { return true; }
  bool finish() const { return true; }
};

std::optional<PcmAudio> convert(const std::string& path, const AudioConversion& conversion) {
  Input input = open_demuxer(path);
  if (!input) return std::nullopt;
  if (plain_pcm_wav(*input)) {
    if (std::optional<PcmAudio> pcm = convert_stream(*input, conversion, read_demuxer_packet, BitstreamWatch{})) {
      return pcm;
    }
    input = open_demuxer(path);  // the usual way, from the start
    if (!input) return std::nullopt;
  }
  if (av().avformat_find_stream_info(input.get(), nullptr) < 0) return std::nullopt;
  return convert_stream(*input, conversion, read_frame, NoWatch{});
}

}  // namespace

AudioTooLong::AudioTooLong(const std::string& path, double most_seconds)
    : RuntimeError("配音音频过长（超过 " + std::to_string(static_cast<long long>(most_seconds)) + " 秒）: " + path) {}

void check_decoded_length(const std::string& path, std::int64_t frames, int rate, double most_seconds) {
  if (most_seconds > 0 && rate > 0 && static_cast<double>(frames) > most_seconds * rate) {
    throw AudioTooLong(path, most_seconds);
  }
}

namespace {

// A conversion in the process, or nothing when the libraries fail on it (the
// tools then convert the file). Running out of memory and a cue past the
// length bound are answers of their own and go on.
template <typename Convert>
std::optional<PcmAudio> in_process_or_tools(Convert convert_now) {
  try {
    if (!same_library_build(runtime::ffmpeg_exe(), "ffmpeg")) return std::nullopt;
    return convert_now();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const AudioTooLong&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<PcmAudio> convert_audio_file(const std::string& path, const AudioConversion& conversion) {
  return in_process_or_tools([&] { return convert(path, conversion); });
}

// ---- One opening for a measure and a conversion ----------------------------

struct OpenedAudioFile::State {
  std::string path;
  Input input;               // opened and not read yet
  bool open_failed = false;  // the last opening failed (the file is not opened again to be measured)
};

OpenedAudioFile::OpenedAudioFile(std::string path) : state_(std::make_unique<State>()) {
  state_->path = std::move(path);
}
OpenedAudioFile::~OpenedAudioFile() = default;

const std::string& OpenedAudioFile::path() const { return state_->path; }

std::optional<double> OpenedAudioFile::reported_duration() {
  try {
    if (!same_library_build(runtime::ffprobe_exe(), "ffprobe")) return std::nullopt;
    if (!state_->input && !state_->open_failed) {
      state_->input = open_input(state_->path);
      state_->open_failed = !state_->input;
    }
    // An input whose decoders do not all open stays open for the conversion
    // (the command line opens only the audio decoder); ffprobe reports it.
    if (!state_->input || !decoders_open_as_ffprobe(*state_->input)) return std::nullopt;
    return reported_duration_of(*state_->input);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<PcmAudio> OpenedAudioFile::convert(const AudioConversion& conversion) {
  return in_process_or_tools([&]() -> std::optional<PcmAudio> {
    // The opening serves one conversion (the usual way, as it has been
    // probed already); any other opens the file afresh.
    if (!state_->input) return media::convert(state_->path, conversion);
    const Input input = std::move(state_->input);
    return convert_stream(*input, conversion, read_frame, NoWatch{});
  });
}

}  // namespace tvl::media
