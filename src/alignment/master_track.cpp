#include "alignment/master_track.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <optional>
#include <stdexcept>
#include <vector>

#include "media/render_constants.hpp"
#include "media/sndfile_handle.hpp"
#include "platform/errors.hpp"

namespace tvl::alignment {
namespace {

constexpr std::int64_t kBlockFrames = media::ADVANCED_SAMPLE_RATE;  // frames per read, write and silence block
constexpr int kChannels = 2;

void write_frames(media::SndFile& target, const std::int16_t* frames, sf_count_t count, const std::string& path) {
  if (sf_writef_short(target.get(), frames, count) != count) {
    throw media::SndfileError("Error writing '" + path + "': " + target.error_text());
  }
}

bool host_is_little_endian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

void put_le16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_le32(unsigned char* p, std::uint32_t v) {
  put_le16(p, v);
  put_le16(p + 2, v >> 16);
}

std::string system_error_text(int error) { return "System error : " + std::string(std::strerror(error)) + "."; }

// The master file. For the usual track (the render rate, a size that fits a
// RIFF header, a regular file) it is written here directly: the canonical
// 44-byte header that the audio library writes for 16-bit stereo WAV,
// followed by the frames, with silence left as a hole that the file system
// fills with zeros. Anything else goes through the audio library.
class MasterFile {
 public:
  static constexpr std::int64_t kHeaderBytes = 44;
  static constexpr std::int64_t kFrameBytes = sizeof(std::int16_t) * kChannels;

  MasterFile(const std::string& path, int sample_rate, std::int64_t max_frames) : path_(path), rate_(sample_rate) {
    const bool fits = max_frames >= 0 && max_frames <= (0xFFFFFFFFLL - kHeaderBytes) / kFrameBytes;
    if (sample_rate == media::ADVANCED_SAMPLE_RATE && fits && host_is_little_endian()) {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      struct stat st {};
      if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd_);
        fd_ = -1;
      }
      if (fd_ >= 0) {
        write_header();  // sizes of an empty file until the close
        if (failed_) {
          ::close(fd_);
          fd_ = -1;
          failed_ = false;
        }
      }
    }
    if (fd_ < 0) {
      SF_INFO info{};
      info.samplerate = sample_rate;
      info.channels = kChannels;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      library_.emplace(path, SFM_WRITE, info);
      zero_block_.assign(static_cast<std::size_t>(kBlockFrames * kChannels), 0);
    }
  }
  ~MasterFile() {
    try {
      close_checked();
    } catch (...) {
    }
  }
  MasterFile(const MasterFile&) = delete;
  MasterFile& operator=(const MasterFile&) = delete;

  void write(const std::int16_t* frames, std::int64_t count) {
    if (library_) {
      write_frames(*library_, frames, count, path_);
      return;
    }
    const std::size_t bytes = static_cast<std::size_t>(count * kFrameBytes);
    if (!pwrite_all(frames, bytes, kHeaderBytes + frames_ * kFrameBytes)) {
      throw media::SndfileError("Error writing '" + path_ + "': " + system_error_text(errno));
    }
    frames_ += count;
  }

  void silence(std::int64_t count) {
    if (count <= 0) return;
    if (!library_) {
      frames_ += count;  // a hole until the next frames or the close
      return;
    }
    while (count > 0) {
      const std::int64_t block = std::min(count, kBlockFrames);
      write_frames(*library_, zero_block_.data(), block, path_);
      count -= block;
    }
  }

  // Closes the file with its final header; reports a failed close.
  void close_checked() {
    if (library_) {
      library_->close_checked(path_);
      return;
    }
    if (fd_ < 0) return;
    const int fd = fd_;
    int error = 0;
    if (::ftruncate(fd, static_cast<off_t>(kHeaderBytes + frames_ * kFrameBytes)) != 0) error = errno;
    if (!error) {
      write_header();
      if (failed_) error = errno;
    }
    fd_ = -1;
    if (::close(fd) != 0 && !error) error = errno;
    if (error) throw media::SndfileError("Error closing '" + path_ + "': " + system_error_text(error));
  }

 private:
  bool pwrite_all(const void* data, std::size_t size, std::int64_t offset) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, static_cast<const char*>(data) + done, size - done,
                                 static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void write_header() {
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(frames_ * kFrameBytes);
    unsigned char h[kHeaderBytes];
    std::memcpy(h, "RIFF", 4);
    put_le32(h + 4, data_bytes + static_cast<std::uint32_t>(kHeaderBytes - 8));
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le32(h + 16, 16);
    put_le16(h + 20, 1);  // integer PCM
    put_le16(h + 22, kChannels);
    put_le32(h + 24, static_cast<std::uint32_t>(rate_));
    put_le32(h + 28, static_cast<std::uint32_t>(rate_ * kFrameBytes));
    put_le16(h + 32, static_cast<std::uint32_t>(kFrameBytes));
    put_le16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put_le32(h + 40, data_bytes);
    if (!pwrite_all(h, sizeof h, 0)) failed_ = true;
  }

  std::string path_;
  int rate_;
  int fd_ = -1;
  bool failed_ = false;
  std::int64_t frames_ = 0;
  std::optional<media::SndFile> library_;
  std::vector<std::int16_t> zero_block_;
};

// libsndfile's float -> 16-bit path with clipping: scale to 32 bits
// (x * 2^31, exact), clip, round to nearest even, keep the upper 16 bits.
inline std::int16_t pcm16_of(float x) {
  const float s = x * 2147483648.0f;
  if (s != s) return -32768;
  if (s >= 2147483648.0f) return 32767;
  if (s <= -2147483648.0f) return -32768;
  return static_cast<std::int16_t>(static_cast<std::int32_t>(std::lrintf(s)) >> 16);
}

}  // namespace

void float_to_pcm16(const float* in, std::int16_t* out, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight samples per step. min(c, s) keeps NaN (the operand order matters),
  // and cvtps2dq turns NaN and values below -2^31 into INT32_MIN, as the
  // scalar path does; c is the largest float below 2^31.
  const __m128 scale = _mm_set1_ps(2147483648.0f);
  const __m128 top = _mm_set1_ps(2147483520.0f);
  for (; i + 8 <= count; i += 8) {
    const __m128 a = _mm_min_ps(top, _mm_mul_ps(_mm_loadu_ps(in + i), scale));
    const __m128 b = _mm_min_ps(top, _mm_mul_ps(_mm_loadu_ps(in + i + 4), scale));
    const __m128i ia = _mm_srai_epi32(_mm_cvtps_epi32(a), 16);
    const __m128i ib = _mm_srai_epi32(_mm_cvtps_epi32(b), 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(ia, ib));
  }
#endif
  for (; i < count; ++i) out[i] = pcm16_of(in[i]);
}

void write_master_audio(const timeline::TimelinePlan& plan, const std::map<std::int64_t, std::string>& prepared_audio,
                        const std::string& output_path) {
  std::vector<float> read_block(static_cast<std::size_t>(kBlockFrames * kChannels));
  std::vector<std::int16_t> pcm_block(static_cast<std::size_t>(kBlockFrames * kChannels));
  std::int64_t cursor = 0;

  // The most frames the file can get: a plan whose last cue runs past its
  // end is written up to that cue's end before it fails.
  std::int64_t max_frames = plan.total_samples();
  for (const timeline::PlannedCue& cue : plan.cues()) max_frames = std::max(max_frames, cue.audio_end_sample());
  MasterFile target(output_path, static_cast<int>(plan.sample_rate()), max_frames);

  for (const timeline::PlannedCue& cue : plan.cues()) {
    if (cue.audio_start_sample() < cursor) {
      throw RuntimeError("时间轴音频发生重叠: cue=" + std::to_string(cue.index()));
    }
    target.silence(cue.audio_start_sample() - cursor);
    std::int64_t written = 0;
    const auto entry = prepared_audio.find(cue.index());
    if (entry == prepared_audio.end()) throw std::out_of_range(std::to_string(cue.index()));
    {
      media::SndFile source(entry->second, SFM_READ);
      if (source.info().samplerate != plan.sample_rate() || source.info().channels != kChannels) {
        throw RuntimeError("预处理音频格式不一致: cue=" + std::to_string(cue.index()));
      }
      while (written < cue.audio_samples()) {
        const std::int64_t want = std::min(kBlockFrames, cue.audio_samples() - written);
        const sf_count_t got = sf_readf_float(source.get(), read_block.data(), want);
        if (got <= 0) break;
        float_to_pcm16(read_block.data(), pcm_block.data(), static_cast<std::size_t>(got) * kChannels);
        target.write(pcm_block.data(), got);
        written += got;
      }
    }
    if (written < cue.audio_samples()) target.silence(cue.audio_samples() - written);
    cursor = cue.audio_end_sample();
  }
  if (cursor > plan.total_samples()) throw RuntimeError("主音轨超过最终视频时间轴");
  target.silence(plan.total_samples() - cursor);
  target.close_checked();
}

}  // namespace tvl::alignment
