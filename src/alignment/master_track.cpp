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
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <optional>
#include <stdexcept>
#include <vector>

#include "alignment/render_constants.hpp"
#include "alignment/sndfile_handle.hpp"
#include "platform/errors.hpp"

namespace tvl::alignment {
namespace {

constexpr std::int64_t kBlockFrames = ADVANCED_SAMPLE_RATE;  // frames per read, write and silence piece
constexpr int kChannels = 2;

void write_frames(SndFile& target, const std::int16_t* frames, sf_count_t count, const std::string& path) {
  if (sf_writef_short(target.get(), frames, count) != count) {
    throw SndfileError("Error writing '" + path + "': " + target.error_text());
  }
}

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool host_is_little_endian() {
  const std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// Reads the whole buffer at offset unless the file ends first; returns the
// bytes read, or -1 on an error.
ssize_t pread_full(int fd, void* buffer, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// One prepared cue file, opened once. The audio library reads its header;
// when that says little-endian 32-bit float WAV and our own walk over the
// RIFF chunks finds the data chunk where the library placed it, the frames
// are read straight from the file (they are the very floats the library
// would hand out); any other file is read through the library.
class CueSource {
 public:
  explicit CueSource(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) {
      handle_ = sf_open_fd(fd_, SFM_READ, &info_, SF_FALSE);
      if (!handle_) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    if (!handle_) {
      // Opened by name so that a failure reads exactly as the library words it.
      info_ = SF_INFO{};
      handle_ = sf_open(path.c_str(), SFM_READ, &info_);
      if (!handle_) throw SndfileError("Error opening '" + path + "': " + std::string(sf_strerror(nullptr)));
      return;
    }
    direct_ = false && find_direct_data();
    if (direct_) {
#if defined(POSIX_FADV_SEQUENTIAL)
      ::posix_fadvise(fd_, data_offset_, 0, POSIX_FADV_SEQUENTIAL);
#endif
    }
  }
  ~CueSource() {
    if (handle_) sf_close(handle_);
    if (fd_ >= 0) ::close(fd_);
  }
  CueSource(const CueSource&) = delete;
  CueSource& operator=(const CueSource&) = delete;

  const SF_INFO& info() const { return info_; }

  // Reads up to count frames into out; returns the number read, 0 at the end.
  std::int64_t read(float* out, std::int64_t count) {
    if (!direct_) {
      const sf_count_t got = sf_readf_float(handle_, out, count);
      return got > 0 ? got : 0;
    }
    const std::int64_t want = std::min(count, info_.frames - position_);
    if (want <= 0) return 0;
    const std::size_t bytes = static_cast<std::size_t>(want) * kFrameBytes;
    const ssize_t got = pread_full(fd_, out, bytes, data_offset_ + static_cast<off_t>(position_ * kFrameBytes));
    if (got <= 0) return 0;
    const std::int64_t frames = static_cast<std::int64_t>(got) / static_cast<std::int64_t>(kFrameBytes);
    position_ += frames;
    return frames;
  }

 private:
  static constexpr std::size_t kFrameBytes = sizeof(float) * kChannels;

  bool find_direct_data() {
    const int major = info_.format & SF_FORMAT_TYPEMASK;
    const int endian = info_.format & SF_FORMAT_ENDMASK;
    if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX) || (info_.format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT ||
        (endian != SF_ENDIAN_FILE && endian != SF_ENDIAN_LITTLE) || info_.channels != kChannels ||
        !host_is_little_endian() || sizeof(float) != 4) {
      return false;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    const off_t file_size = st.st_size;
    unsigned char head[12];
    if (pread_full(fd_, head, sizeof head, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0) {
      return false;
    }
    off_t pos = 12;
    for (int chunks = 0; chunks < 64 && pos + 8 <= file_size; ++chunks) {
      unsigned char chunk[8];
      if (pread_full(fd_, chunk, sizeof chunk, pos) != 8) return false;
      const std::uint32_t size = le32(chunk + 4);
      if (std::memcmp(chunk, "data", 4) == 0) {
        const off_t offset = pos + 8;
        const off_t available = std::min<off_t>(static_cast<off_t>(size), file_size - offset);
        // The library agrees on where the frames start (it leaves the file
        // there after reading the header) and on how many there are.
        if (::lseek(fd_, 0, SEEK_CUR) != offset) return false;
        if (available / static_cast<off_t>(kFrameBytes) != info_.frames) return false;
        data_offset_ = offset;
        return true;
      }
      pos += 8 + static_cast<off_t>(size) + static_cast<off_t>(size & 1u);
    }
    return false;
  }

  int fd_ = -1;
  SNDFILE* handle_ = nullptr;
  SF_INFO info_{};
  bool direct_ = false;
  off_t data_offset_ = 0;
  std::int64_t position_ = 0;
};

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
    if (sample_rate == ADVANCED_SAMPLE_RATE && fits && host_is_little_endian()) {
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
      throw SndfileError("Error writing '" + path_ + "': " + system_error_text(errno));
    }
    frames_ += count;
  }

  void silence(std::int64_t count) {
    if (count <= 0) return;
    if (library_) {
      write_frames(*library_, zero_block_.data(), count, path_);
      return;
    }
    frames_ += count;  // a hole until the next frames or the close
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
    if (error) throw SndfileError("Error closing '" + path_ + "': " + system_error_text(error));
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
  std::optional<SndFile> library_;
  std::vector<std::int16_t> zero_block_;
};

}  // namespace

namespace {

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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TVL_MASTER_AVX2 1
namespace {

// The same steps as the SSE2 loop below, sixteen samples at a time. The
// 256-bit pack works within each 128-bit half, so the 64-bit quarters are put
// back in order afterwards.
__attribute__((target("avx2"))) std::size_t float_to_pcm16_avx2(const float* in, std::int16_t* out,
                                                                std::size_t count) {
  const __m256 scale = _mm256_set1_ps(2147483648.0f);
  const __m256 top = _mm256_set1_ps(2147483520.0f);
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m256 a = _mm256_min_ps(top, _mm256_mul_ps(_mm256_loadu_ps(in + i), scale));
    const __m256 b = _mm256_min_ps(top, _mm256_mul_ps(_mm256_loadu_ps(in + i + 8), scale));
    const __m256i ia = _mm256_srai_epi32(_mm256_cvtps_epi32(a), 16);
    const __m256i ib = _mm256_srai_epi32(_mm256_cvtps_epi32(b), 16);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(ia, ib), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  return i;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace
#endif

void float_to_pcm16(const float* in, std::int16_t* out, std::size_t count) {
  std::size_t i = 0;
#if defined(TVL_MASTER_AVX2)
  if (kHasAvx2) i = float_to_pcm16_avx2(in, out, count);
#endif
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

void write_master_audio(const TimelinePlan& plan, const std::map<std::int64_t, std::string>& prepared_audio,
                        const std::string& output_path) {
  std::vector<float> read_block(static_cast<std::size_t>(kBlockFrames * kChannels));
  std::vector<std::int16_t> pcm_block(static_cast<std::size_t>(kBlockFrames * kChannels));
  std::int64_t cursor = 0;

  // The most frames the file can get: a plan whose last cue runs past its
  // end is written up to that cue's end before it fails.
  std::int64_t max_frames = plan.total_samples();
  for (const PlannedCue& cue : plan.cues()) max_frames = std::max(max_frames, cue.audio_end_sample());
  MasterFile target(output_path, static_cast<int>(plan.sample_rate()), max_frames);

  auto write_silence = [&](std::int64_t count) {
    while (count > 0) {
      const std::int64_t piece = std::min(count, kBlockFrames);
      target.silence(piece);
      count -= piece;
    }
  };

  for (const PlannedCue& cue : plan.cues()) {
    if (cue.audio_start_sample() < cursor) {
      throw RuntimeError("时间轴音频发生重叠: cue=" + std::to_string(cue.index()));
    }
    write_silence(cue.audio_start_sample() - cursor);
    std::int64_t written = 0;
    const auto entry = prepared_audio.find(cue.index());
    if (entry == prepared_audio.end()) throw std::out_of_range(std::to_string(cue.index()));
    {
      CueSource source(entry->second);
      if (source.info().samplerate != plan.sample_rate() || source.info().channels != kChannels) {
        throw RuntimeError("预处理音频格式不一致: cue=" + std::to_string(cue.index()));
      }
      while (written < cue.audio_samples()) {
        const std::int64_t want = std::min(kBlockFrames, cue.audio_samples() - written);
        const std::int64_t got = source.read(read_block.data(), want);
        if (got <= 0) break;
        float_to_pcm16(read_block.data(), pcm_block.data(), static_cast<std::size_t>(got) * kChannels);
        target.write(pcm_block.data(), got);
        written += got;
      }
    }
    if (written < cue.audio_samples()) write_silence(cue.audio_samples() - written);
    cursor = cue.audio_end_sample();
  }
  if (cursor > plan.total_samples()) throw RuntimeError("主音轨超过最终视频时间轴");
  write_silence(plan.total_samples() - cursor);
  target.close_checked();
}

}  // namespace tvl::alignment
