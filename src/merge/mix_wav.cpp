#include "merge/mix_wav.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "media/sndfile_handle.hpp"

namespace tvl::merge {
namespace {

constexpr sf_count_t IO_BLOCK_FRAMES = 65536;
constexpr sf_count_t BYTES_PER_FRAME = 4;  // two 16-bit samples
constexpr std::size_t SEND_BLOCK_BYTES = static_cast<std::size_t>(IO_BLOCK_FRAMES * BYTES_PER_FRAME);

// The mix's file: 16-bit PCM WAV, stereo, at the mix rate.
SF_INFO mix_file_info() {
  SF_INFO info{};
  info.samplerate = static_cast<int>(MIX_SAMPLE_RATE);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  return info;
}

// Writes the mix's frames, clipped, into an open file; the library's text
// when a write fails.
std::optional<std::string> write_mix_frames(SNDFILE* file, const MixBuffer& mix) {
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  for (std::int64_t at = 0; at < mix.frames; at += IO_BLOCK_FRAMES) {
    const sf_count_t n = static_cast<sf_count_t>(std::min<std::int64_t>(IO_BLOCK_FRAMES, mix.frames - at));
    if (sf_writef_float(file, mix.samples.data() + at * 2, n) != n) return std::string(sf_strerror(file));
  }
  return std::nullopt;
}

// A file for libsndfile's virtual I/O that keeps a position and a length
// and hands each write to `take` (false: the write fails). Nothing is read
// back: libsndfile reads nothing of a WAV file it writes.
struct VirtualFile {
  sf_count_t at = 0;
  sf_count_t length = 0;
  std::function<bool(sf_count_t offset, const char* bytes, sf_count_t count)> take;

  static VirtualFile& of(void* data) { return *static_cast<VirtualFile*>(data); }
  static sf_count_t get_length(void* data) { return of(data).length; }
  static sf_count_t seek(sf_count_t offset, int whence, void* data) {
    VirtualFile& f = of(data);
    const sf_count_t base = whence == SEEK_CUR ? f.at : whence == SEEK_END ? f.length : 0;
    if (base + offset < 0) return -1;
    f.at = base + offset;
    return f.at;
  }
  static sf_count_t read(void*, sf_count_t, void*) { return 0; }
  static sf_count_t write(const void* in, sf_count_t count, void* data) {
    VirtualFile& f = of(data);
    if (!f.take(f.at, static_cast<const char*>(in), count)) return 0;
    f.at += count;
    f.length = std::max(f.length, f.at);
    return count;
  }
  static sf_count_t tell(void* data) { return of(data).at; }

  SNDFILE* open() {
    static SF_VIRTUAL_IO io{get_length, seek, read, write, tell};
    SF_INFO info = mix_file_info();
    SNDFILE* file = sf_open_virtual(&io, SFM_WRITE, &info, this);
    if (!file) throw media::SndfileError("Error writing the mix: " + std::string(sf_strerror(nullptr)));
    return file;
  }
};

// The header libsndfile closes a mix file of `frames` frames with: the
// frames' bytes are counted, not made (raw zero blocks that are dropped),
// and only what lies before the first frame is kept.
std::string final_mix_header(std::int64_t frames) {
  std::string header;
  std::optional<sf_count_t> data_start;  // known once the file is open
  bool grew = false;
  VirtualFile probe;
  probe.take = [&](sf_count_t offset, const char* bytes, sf_count_t count) {
    const sf_count_t end = offset + count;
    if (data_start && offset >= *data_start) return true;  // frames (or what follows them)
    if (data_start && end > *data_start) {
      grew = true;
      return false;
    }
    if (header.size() < static_cast<std::size_t>(end)) header.resize(static_cast<std::size_t>(end));
    std::memcpy(header.data() + offset, bytes, static_cast<std::size_t>(count));
    return true;
  };
  SNDFILE* file = probe.open();
  data_start = probe.length;
  const std::vector<char> zeros(SEND_BLOCK_BYTES, 0);
  for (std::int64_t left = frames * BYTES_PER_FRAME; left > 0;) {
    const sf_count_t n = static_cast<sf_count_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(zeros.size())));
    if (sf_write_raw(file, zeros.data(), n) != n) {
      const std::string why = sf_strerror(file);
      sf_close(file);
      throw media::SndfileError("Error writing the mix: " + why);
    }
    left -= n;
  }
  if (sf_close(file) != 0 || grew || header.size() != static_cast<std::size_t>(*data_start)) {
    throw media::SndfileError("Error writing the mix: its header cannot be made ahead");
  }
  return header;
}

}  // namespace

void write_mix_wav(const MixBuffer& mix, const std::string& path) {
  SF_INFO info = mix_file_info();
  media::SndFile file(path, SFM_WRITE, info);
  if (const std::optional<std::string> why = write_mix_frames(file.get(), mix)) {
    throw media::SndfileError("Error writing '" + path + "': " + *why);
  }
  file.close_checked(path);
}

// The stream's own file: what libsndfile writes before the first frame (its
// provisional header, and the final one when it closes) is dropped, since
// the final header was made ahead and stands first in the block; the frames
// and anything after them must come in order, and go out a block at a time.
struct MixWavStream::State {
  const MixBuffer& mix;
  std::string block;
  sf_count_t data_start = 0;
  sf_count_t next = 0;  // the offset the reader gets next
  bool out_of_order = false;
  bool refused = false;
  const std::function<bool(std::string_view)>* send = nullptr;
  VirtualFile file;
  SNDFILE* handle = nullptr;

  explicit State(const MixBuffer& m) : mix(m) {
    block = final_mix_header(mix.frames);
    data_start = static_cast<sf_count_t>(block.size());
    next = data_start;
    block.reserve(SEND_BLOCK_BYTES + block.size());
    file.take = [this](sf_count_t offset, const char* bytes, sf_count_t count) { return take(offset, bytes, count); };
    handle = file.open();
  }
  ~State() {
    if (handle) sf_close(handle);
  }

  bool flush() {
    if (block.empty() || refused) return !refused;
    refused = !(*send)(block);
    block.clear();
    return !refused;
  }
  bool take(sf_count_t offset, const char* bytes, sf_count_t count) {
    if (offset + count <= data_start) return true;  // a header: the final one is sent already
    if (offset != next || !send) {
      out_of_order = true;
      return false;
    }
    next += count;
    for (std::size_t left = static_cast<std::size_t>(count); left > 0;) {
      const std::size_t n = std::min(left, SEND_BLOCK_BYTES - block.size());
      block.append(bytes, n);
      bytes += n;
      left -= n;
      if (block.size() == SEND_BLOCK_BYTES && !flush()) return false;
    }
    return true;
  }
};

MixWavStream::MixWavStream(const MixBuffer& mix) : state_(std::make_unique<State>(mix)) {}

MixWavStream::~MixWavStream() = default;

bool MixWavStream::send(const std::function<bool(std::string_view)>& send) {
  State& s = *state_;
  s.send = &send;
  const std::optional<std::string> why = write_mix_frames(s.handle, s.mix);
  SNDFILE* handle = s.handle;
  s.handle = nullptr;
  const bool closed = sf_close(handle) == 0;
  if (s.refused) return false;
  if (why || !closed || s.out_of_order) {
    throw media::SndfileError("Error writing the mix: " + (why ? *why : std::string("the encoder wrote out of order")));
  }
  return s.flush();
}

}  // namespace tvl::merge
