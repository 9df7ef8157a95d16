#include "media/demuxer_internals.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/error.h>
}

#include <cerrno>

// TVL_WAV_DIRECT_READ comes from the build (1 unless it was turned off); the
// headers' version decides whether the members are still there to read.
#if !defined(TVL_WAV_DIRECT_READ)
#error "TVL_WAV_DIRECT_READ must be defined by the build (0 or 1)"
#endif
#if TVL_WAV_DIRECT_READ && LIBAVFORMAT_VERSION_MAJOR < 61
#define TVL_DEMUXER_INTERNALS 1
#else
#define TVL_DEMUXER_INTERNALS 0
#endif

namespace tvl::media::detail {

bool wav_direct_read_built() { return TVL_DEMUXER_INTERNALS != 0; }

#if TVL_DEMUXER_INTERNALS

ContentProbe content_probe_of(const AVInputFormat& format) { return format.read_probe; }

int demuxer_packet(AVFormatContext& input, AVPacket& packet) { return input.iformat->read_packet(&input, &packet); }

#else

ContentProbe content_probe_of(const AVInputFormat&) { return nullptr; }

int demuxer_packet(AVFormatContext&, AVPacket&) { return AVERROR(ENOSYS); }

#endif

}  // namespace tvl::media::detail
