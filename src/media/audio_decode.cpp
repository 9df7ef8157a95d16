#include "media/audio_decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/version.h>
#include <libswresample/swresample.h>
}

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "media/demuxer_internals.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::media {
namespace {

// ---- The libraries, loaded when first needed -------------------------------
// They are opened with dlopen rather than linked: they bring some hundred
// shared libraries along, which every start of the program would pay for.

#define TVL_FFMPEG_FUNCTIONS(X)             \
  X(avutil, av_channel_layout_compare)      \
  X(avutil, av_channel_layout_copy)         \
  X(avutil, av_channel_layout_default)      \
  X(avutil, av_channel_layout_describe)     \
  X(avutil, av_channel_layout_uninit)       \
  X(avutil, av_dict_free)                   \
  X(avutil, av_dict_set)                    \
  X(avutil, av_frame_alloc)                 \
  X(avutil, av_frame_free)                  \
  X(avutil, av_frame_unref)                 \
  X(avutil, av_get_media_type_string)       \
  X(avutil, av_get_sample_fmt_name)         \
  X(avutil, av_log_set_level)               \
  X(avutil, av_opt_set_int)                 \
  X(avutil, av_version_info)                \
  X(avutil, avutil_configuration)           \
  X(avcodec, av_packet_alloc)               \
  X(avcodec, av_packet_free)                \
  X(avcodec, av_packet_unref)               \
  X(avcodec, avcodec_alloc_context3)        \
  X(avcodec, avcodec_find_decoder)          \
  X(avcodec, avcodec_free_context)          \
  X(avcodec, avcodec_open2)                 \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_receive_frame)         \
  X(avcodec, avcodec_send_packet)           \
  X(avformat, av_find_input_format)         \
  X(avformat, av_read_frame)                \
  X(avformat, avformat_close_input)         \
  X(avformat, avformat_find_stream_info)    \
  X(avformat, avformat_open_input)          \
  X(avformat, avformat_version)             \
  X(avfilter, av_buffersink_get_ch_layout)  \
  X(avfilter, av_buffersink_get_frame)      \
  X(avfilter, av_buffersink_get_sample_rate) \
  X(avfilter, av_buffersrc_add_frame_flags) \
  X(avfilter, avfilter_get_by_name)         \
  X(avfilter, avfilter_graph_alloc)         \
  X(avfilter, avfilter_graph_config)        \
  X(avfilter, avfilter_graph_create_filter) \
  X(avfilter, avfilter_graph_free)          \
  X(avfilter, avfilter_graph_parse2)        \
  X(avfilter, avfilter_inout_free)          \
  X(avfilter, avfilter_link)

struct Libraries {
#define TVL_FFMPEG_POINTER(lib, fn) decltype(&::fn) fn = nullptr;
  TVL_FFMPEG_FUNCTIONS(TVL_FFMPEG_POINTER)
#undef TVL_FFMPEG_POINTER
};

Libraries g_libraries;

const char* const kLibraries[] = {"avutil", "swresample", "avcodec", "avformat", "avfilter"};

std::vector<std::string> library_sonames() {
  return {"libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR),
          "libswresample.so." + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR),
          "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
          "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR),
          "libavfilter.so." + std::to_string(LIBAVFILTER_VERSION_MAJOR)};
}

// Opens the five libraries of the major versions the headers name and takes
// every function; false when any is missing.
bool load_libraries() {
  const std::vector<std::string> sonames = library_sonames();
  std::map<std::string, void*> handles;
  for (std::size_t i = 0; i < sonames.size(); ++i) {
    void* handle = ::dlopen(sonames[i].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    handles[kLibraries[i]] = handle;
  }
  Libraries loaded;
  bool complete = true;
#define TVL_FFMPEG_LOAD(lib, fn)                                                 \
  loaded.fn = reinterpret_cast<decltype(&::fn)>(::dlsym(handles.at(#lib), #fn)); \
  complete = complete && loaded.fn != nullptr;
  TVL_FFMPEG_FUNCTIONS(TVL_FFMPEG_LOAD)
#undef TVL_FFMPEG_LOAD
  if (!complete) return false;
  g_libraries = loaded;
  // The libraries stay silent: every failure here only means "ask the tool".
  g_libraries.av_log_set_level(AV_LOG_QUIET);
  return true;
}

// The one loading of the libraries (on a thread of its own, started by the
// first caller); it ends before the process does.
const std::shared_future<bool>& library_loading() {
  static const std::shared_future<bool> loading = std::async(std::launch::async, [] {
                                                    try {
                                                      return load_libraries();
                                                    } catch (...) {
                                                      return false;
                                                    }
                                                  }).share();
  return loading;
}

// Whether the libraries are loaded (waits for the loading).
bool libraries_loaded() { return library_loading().get(); }

// The loaded functions; only called once libraries_loaded() said yes.
const Libraries& av() { return g_libraries; }

// ---- Which tool these libraries stand for ---------------------------------

// The file that starting `executable` runs: the first candidate of
// execvp's search that is an executable regular file.
std::optional<std::string> started_file(const std::string& executable) {
  for (const std::string& candidate : proc::exec_candidates(executable)) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool holds(const std::string& bytes, const std::string& piece) { return bytes.find(piece) != std::string::npos; }

// The program is the `tool` of this build: a dynamically linked program
// named `tool`, built from this version with this configuration, against
// the same major versions of the five libraries (which the dynamic loader
// then finds for it as it found them for us). Reading the file costs far
// less than starting it.
bool program_of_this_build(const std::string& file, const std::string& tool) {
  constexpr std::size_t kMostBytes = 64u << 20;
  const std::string bytes = fs::read_file(file, kMostBytes);
  if (bytes.size() >= kMostBytes || bytes.rfind("\x7f"
                                                "ELF",
                                                0) != 0)
    return false;
  if (!holds(bytes, std::string(1, '\0') + tool + std::string(1, '\0'))) return false;
  for (const std::string& soname : library_sonames()) {
    if (!holds(bytes, soname)) return false;
  }
  return libraries_loaded() && holds(bytes, av().av_version_info()) && holds(bytes, av().avutil_configuration());
}

// ---- Owned library objects -------------------------------------------------

struct InputCloser {
  void operator()(AVFormatContext* c) const { av().avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { av().avcodec_free_context(&c); }
};
struct GraphFreer {
  void operator()(AVFilterGraph* g) const { av().avfilter_graph_free(&g); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av().av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av().av_packet_free(&p); }
};
struct InOutFreer {
  void operator()(AVFilterInOut* io) const { av().avfilter_inout_free(&io); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;
using Codec = std::unique_ptr<AVCodecContext, CodecFreer>;
using Graph = std::unique_ptr<AVFilterGraph, GraphFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using InOut = std::unique_ptr<AVFilterInOut, InOutFreer>;

// The input as both tools open it (with their default demuxer options):
// its header read, no packet yet. The path comes through the file layer's
// door in (what it refuses throws, and the tools then answer it).
Input open_demuxer(const std::string& path) {
  const std::string input = fs::checked_input_path(path);
  AVDictionary* options = nullptr;
  av().av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
  AVFormatContext* ctx = nullptr;
  const int opened = av().avformat_open_input(&ctx, input.c_str(), nullptr, &options);
  av().av_dict_free(&options);
  if (opened < 0) return nullptr;
  return Input(ctx);
}

// ... and with the stream information both tools gather before reading.
Input open_input(const std::string& path) {
  Input input = open_demuxer(path);
  if (!input || av().avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
  return input;
}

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

// ffprobe opens the decoder of every stream before it reports anything,
// with its default options, and fails when one of them does not open; a
// stream that the probe left undetermined, or whose codec has no decoder,
// is passed over. The in-process report of an input is given only when this
// holds, so that an input ffprobe fails on is left to ffprobe.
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

// ---- 16-bit PCM WAV, read without the content probe ------------------------
// The WAV demuxer has the content of a 16-bit PCM stream probed (it may carry
// a compressed bitstream): the demuxing layer collects the stream's first
// packets, up to 32 (or up to the probe size), and whenever their bytes reach
// a new power of two, and once more at their end, runs every demuxer's probe
// over them. The stream only takes another codec when the best score belongs
// to one of the audio bitstream formats below and reaches the demuxer's
// request (more than AVPROBE_SCORE_EXTENSION). For a short cue those runs
// cost most of its decode. Here the packets come from the demuxer itself and
// only the formats that could take the stream over are run on the same
// bytes; while none reaches AVPROBE_SCORE_EXTENSION, the stream stays PCM as
// it does for the tools. Otherwise the file is decoded the usual way. This follows the
// demuxing code of the headers' libavformat version: it is done only when the loaded
// library is exactly that version, in a build that holds it (demuxer_internals.hpp).

constexpr int kProbePackets = 32;
constexpr std::size_t kProbeSize = 5000000;  // the "probesize" default
// The audio formats of the demuxing layer's list of codecs that a content
// probe may give a stream.
constexpr const char* kBitstreamFormats[] = {"aac", "ac3", "aptx", "dts", "eac3", "loas", "mp3", "truehd"};

// The bitstream formats' probes (those that have one); empty when the loaded
// libavformat is not the version of the headers, or the build has no direct read.
const std::vector<detail::ContentProbe>& bitstream_probes() {
  static const std::vector<detail::ContentProbe> probes = [] {
    std::vector<detail::ContentProbe> found;
    if (!detail::wav_direct_read_built() || av().avformat_version() != LIBAVFORMAT_VERSION_INT) return found;
    for (const char* name : kBitstreamFormats) {
      const AVInputFormat* format = av().av_find_input_format(name);
      if (const detail::ContentProbe probe = format ? detail::content_probe_of(*format) : nullptr) found.push_back(probe);
    }
    return found;
  }();
  return probes;
}

// A 16-bit PCM stream of the WAV demuxer, alone in its file, of a known
// sample rate (which keeps the probe's video and subtitle formats out).
bool plain_pcm_wav(const AVFormatContext& input) {
  return !bitstream_probes().empty() && input.iformat && std::strcmp(input.iformat->name, "wav") == 0 &&
         input.nb_streams == 1 && input.streams[0]->codecpar->codec_id == AV_CODEC_ID_PCM_S16LE &&
         input.streams[0]->codecpar->sample_rate > 0;
}

// floor(log2(v)), 0 for 0, as libavutil's av_log2.
int floor_log2(std::size_t v) { return static_cast<int>(std::bit_width(v | 1)) - 1; }

// The content probe over the packets as the demuxing layer runs it, limited
// to the formats that could take the stream over. A call answers false once
// one of them reaches AVPROBE_SCORE_EXTENSION (the stream might not stay PCM).
class BitstreamWatch {
 public:
  bool operator()(const AVPacket& packet) {
    if (done_) return true;
    const std::size_t before = size_;
    buffer_.resize(size_);
    buffer_.insert(buffer_.end(), packet.data, packet.data + packet.size);
    size_ = buffer_.size();
    ++packets_;
    done_ = packets_ >= kProbePackets || size_ >= kProbeSize;
    if (!done_ && floor_log2(size_) == floor_log2(before)) return true;
    return stays_pcm();
  }

  // At the end of the stream: the last probe over what was collected.
  bool finish() {
    if (done_ || packets_ == 0) return true;
    done_ = true;
    return stays_pcm();
  }

  // The probe over `data` as collected bytes.
  static bool stays_pcm_over(const std::string& data) {
    BitstreamWatch watch;
    watch.buffer_.assign(data.begin(), data.end());
    watch.size_ = data.size();
    return watch.stays_pcm();
  }

 private:
  bool stays_pcm() {
    // A leading ID3 tag shifts what the probes see: not followed here.
    if (size_ >= 3 && std::memcmp(buffer_.data(), "ID3", 3) == 0) return false;
    buffer_.resize(size_ + AVPROBE_PADDING_SIZE, 0);
    const AVProbeData data{nullptr, buffer_.data(), static_cast<int>(size_), nullptr};
    // A score equal to the request itself is left to the usual way as well,
    // which then takes the layer's own decision on those bytes.
    for (const auto probe : bitstream_probes()) {
      if (probe(&data) >= AVPROBE_SCORE_EXTENSION) return false;
    }
    return true;
  }

  std::vector<unsigned char> buffer_;
  std::size_t size_ = 0;
  int packets_ = 0;
  bool done_ = false;
};

// The demuxer's own next packet, past the demuxing layer (and its probe).
int read_demuxer_packet(AVFormatContext* input, AVPacket* packet) {
  const int got = detail::demuxer_packet(*input, *packet);
  if (got < 0) av().av_packet_unref(packet);
  return got;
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

// ffprobe writes a time as "%f" of ts * time base; the report is read back
// as a real.
double reported_seconds(std::int64_t ts, AVRational time_base) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(ts) * av_q2d(time_base));
  return std::strtod(buf, nullptr);
}

// The duration get_audio_duration takes from ffprobe's report of the
// opened input: the first audio stream's, else the container's.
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

// ffprobe prints a rational as "%d/%d".
std::string rational_text(AVRational q) { return std::to_string(q.num) + "/" + std::to_string(q.den); }

}  // namespace

namespace detail {
bool direct_read_declines(const std::string& data) {
  if (!libraries_loaded() || bitstream_probes().empty()) return true;
  return !BitstreamWatch::stays_pcm_over(data);
}
}  // namespace detail

AudioTooLong::AudioTooLong(const std::string& path, double most_seconds)
    : RuntimeError("配音音频过长（超过 " + std::to_string(static_cast<long long>(most_seconds)) + " 秒）: " + path) {}

void check_decoded_length(const std::string& path, std::int64_t frames, int rate, double most_seconds) {
  if (most_seconds > 0 && rate > 0 && static_cast<double>(frames) > most_seconds * rate) {
    throw AudioTooLong(path, most_seconds);
  }
}

void load_libraries_ahead() noexcept {
  try {
    library_loading();
  } catch (...) {
    // No thread to spare now: the first conversion tries again.
  }
}

bool same_library_build(const std::string& executable, const std::string& tool) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string key = tool + '\n' + executable;
  const auto it = known.find(key);
  if (it != known.end()) return it->second;
  bool same = false;
  try {
    const std::optional<std::string> file = started_file(executable);
    same = file && program_of_this_build(*file, tool);
  } catch (const std::exception&) {
    same = false;
  }
  known.emplace(key, same);
  return same;
}

std::optional<PcmAudio> convert_audio_file(const std::string& path, const AudioConversion& conversion) {
  try {
    if (!same_library_build(runtime::ffmpeg_exe(), "ffmpeg")) return std::nullopt;
    return convert(path, conversion);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const AudioTooLong&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// What `read` finds in the file opened as the ffprobe in use would open it;
// nothing when that ffprobe is not the libraries' build, the file does not
// open, or reading fails (the caller then asks ffprobe itself).
template <typename Result, typename Read>
std::optional<Result> read_as_ffprobe(const std::string& path, Read read) {
  try {
    if (!same_library_build(runtime::ffprobe_exe(), "ffprobe")) return std::nullopt;
    Input input = open_input(path);
    if (!input || !decoders_open_as_ffprobe(*input)) return std::nullopt;
    return read(*input);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<double> probe_reported_duration(const std::string& path) {
  return read_as_ffprobe<double>(path, reported_duration_of);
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
  try {
    if (!same_library_build(runtime::ffmpeg_exe(), "ffmpeg")) return std::nullopt;
    // The opening serves one conversion (the usual way, as it has been
    // probed already); any other opens the file afresh.
    if (!state_->input) return media::convert(state_->path, conversion);
    const Input input = std::move(state_->input);
    return convert_stream(*input, conversion, read_frame, NoWatch{});
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const AudioTooLong&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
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
