#pragma once
// The FFmpeg libraries of the in-process decode (media/audio_decode), for
// the files of this folder only: the functions taken from them when first
// needed (dlopen of the major versions the headers name, on a thread of its
// own), owners of their objects, and the opening of an input as both tools
// open it. av() may only be called once libraries_loaded() said yes.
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

#include <future>
#include <memory>
#include <string>

namespace tvl::media::detail {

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

// The one loading of the libraries (on a thread of its own, started by the
// first caller); it ends before the process does.
const std::shared_future<bool>& library_loading();

// Whether the libraries are loaded (waits for the loading).
bool libraries_loaded();

// The loaded functions; only called once libraries_loaded() said yes.
const Libraries& av();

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
Input open_demuxer(const std::string& path);

// ... and with the stream information both tools gather before reading.
Input open_input(const std::string& path);

}  // namespace tvl::media::detail
