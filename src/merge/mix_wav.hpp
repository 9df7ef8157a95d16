#pragma once
// The simple merge's mix as a WAV file: 2-channel 44.1 kHz 16-bit PCM, the
// samples clipped by libsndfile's own conversion. Written into a file, or
// made block by block for a reader that cannot seek (the early mux's named
// pipe): both give the same bytes, header and samples, and neither holds
// more of the encoded mix than one block. Errors are media::SndfileError.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "merge/simple_mix.hpp"

namespace tvl::merge {

// The mix written into `path`, in blocks.
void write_mix_wav(const MixBuffer& mix, const std::string& path);

// The bytes write_mix_wav writes, for a reader that reads them in order.
// Making one encodes nothing and sends nothing yet: the header is made first
// with the sizes the file gets once every frame is in (libsndfile writes
// them when it closes a file it can seek in), so whatever fails here fails
// before the reader has seen a byte. The buffer must outlive the stream.
class MixWavStream {
 public:
  explicit MixWavStream(const MixBuffer& mix);
  ~MixWavStream();
  MixWavStream(const MixWavStream&) = delete;
  MixWavStream& operator=(const MixWavStream&) = delete;

  // Hands every byte, in order, to `send` a block (at most 256 KiB) at a
  // time. False as soon as `send` refuses a block (its reader has gone);
  // libsndfile's failures raise. Once only.
  bool send(const std::function<bool(std::string_view)>& send);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tvl::merge
