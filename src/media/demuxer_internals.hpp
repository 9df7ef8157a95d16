#pragma once
// The two members of libavformat's demuxer description that the WAV direct
// read (audio_decode.cpp) reaches past the public interface: a demuxer's
// content probe and its own packet reader. libavformat 61 (FFmpeg 7) took
// both out of the public AVInputFormat, so they are compiled only when the
// build asks for the direct read (the CMake option TVL_WAV_DIRECT_READ) and
// the headers are older than that. Otherwise wav_direct_read_built() is
// false, no demuxer has a probe here, and every cue is decoded the usual
// way. The fence is this one source file, so that a test build can link it
// compiled without the direct read. Needs no FFmpeg header; never throws.
extern "C" {
struct AVFormatContext;
struct AVInputFormat;
struct AVPacket;
struct AVProbeData;
}

namespace tvl::media::detail {

// Whether this build holds the direct read.
bool wav_direct_read_built();

// The content probe of `format`; none when it has no probe or the direct
// read is not built.
using ContentProbe = int (*)(const AVProbeData*);
ContentProbe content_probe_of(const AVInputFormat& format);

// The demuxer's own next packet of `input`, past the demuxing layer (and its
// content probe): its reader's result. AVERROR(ENOSYS), leaving `packet` as
// it is, when the direct read is not built.
int demuxer_packet(AVFormatContext& input, AVPacket& packet);

}  // namespace tvl::media::detail
