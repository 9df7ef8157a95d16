#pragma once
// The WAV direct read of the in-process decode, for the files of this folder
// only: a 16-bit PCM stream of the WAV demuxer is read from the demuxer
// itself, past the demuxing layer's content probe of its data, with only the
// audio bitstream formats that could take the stream over probed on the
// same bytes at the same points (BitstreamWatch). The two demuxer members it
// needs are reached in demuxer_internals.cpp; without them no file is plain
// here and every cue takes the usual way.
#include <cstddef>
#include <string>
#include <vector>

#include "media/av_libraries.hpp"

namespace tvl::media::detail {

// A 16-bit PCM stream of the WAV demuxer, alone in its file, of a known
// sample rate (which keeps the probe's video and subtitle formats out); false
// when the direct read is not built or the loaded libavformat is not the
// version of the headers.
bool plain_pcm_wav(const AVFormatContext& input);

// The content probe over the packets as the demuxing layer runs it, limited
// to the formats that could take the stream over. A call answers false once
// one of them reaches AVPROBE_SCORE_EXTENSION (the stream might not stay PCM).
class BitstreamWatch {
 public:
  bool operator()(const AVPacket& packet);

  // At the end of the stream: the last probe over what was collected.
  bool finish();

  // The probe over `data` as collected bytes.
  static bool stays_pcm_over(const std::string& data);

 private:
  bool stays_pcm();

  std::vector<unsigned char> buffer_;
  std::size_t size_ = 0;
  int packets_ = 0;
  bool done_ = false;
};

// The demuxer's own next packet, past the demuxing layer (and its probe).
int read_demuxer_packet(AVFormatContext* input, AVPacket* packet);

}  // namespace tvl::media::detail
