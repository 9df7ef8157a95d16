// The WAV direct read of the in-process decode.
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

#include "media/wav_direct_read.hpp"

#include <bit>
#include <cstring>

#include "media/audio_decode.hpp"
#include "media/demuxer_internals.hpp"

namespace tvl::media {
namespace detail {
namespace {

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

// floor(log2(v)), 0 for 0, as libavutil's av_log2.
int floor_log2(std::size_t v) { return static_cast<int>(std::bit_width(v | 1)) - 1; }

}  // namespace

bool plain_pcm_wav(const AVFormatContext& input) {
  return !bitstream_probes().empty() && input.iformat && std::strcmp(input.iformat->name, "wav") == 0 &&
         input.nb_streams == 1 && input.streams[0]->codecpar->codec_id == AV_CODEC_ID_PCM_S16LE &&
         input.streams[0]->codecpar->sample_rate > 0;
}

bool BitstreamWatch::operator()(const AVPacket& packet) {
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

bool BitstreamWatch::finish() {
  if (done_ || packets_ == 0) return true;
  done_ = true;
  return stays_pcm();
}

bool BitstreamWatch::stays_pcm_over(const std::string& data) {
  BitstreamWatch watch;
  watch.buffer_.assign(data.begin(), data.end());
  watch.size_ = data.size();
  return watch.stays_pcm();
}

bool BitstreamWatch::stays_pcm() {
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

int read_demuxer_packet(AVFormatContext* input, AVPacket* packet) {
  const int got = detail::demuxer_packet(*input, *packet);
  if (got < 0) av().av_packet_unref(packet);
  return got;
}

bool direct_read_declines(const std::string& data) {
  if (!libraries_loaded() || bitstream_probes().empty()) return true;
  return !BitstreamWatch::stays_pcm_over(data);
}

}  // namespace detail
}  // namespace tvl::media
