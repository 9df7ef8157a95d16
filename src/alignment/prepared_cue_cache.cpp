/*
 * Turns one dubbed cue into a float WAV ready for the timeline: decode to 44100 Hz stereo, trim
 * and fade with gain, limit the peaks, write, and return the frame count that survived. Beside
 * that path stand the cache helpers, which derive an entry's file name from the source's path,
 * timestamp, size and gain and check an entry's header, but neither look an entry up nor fill it;
 * that is left to the caller. The speed-up works on an already prepared file and replaces its
 * output only once the new audio is complete.
 */
#include "alignment/prepared_cue_cache.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <vector>

#include "media/audio_decode.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/render_constants.hpp"
#include "media/sndfile_handle.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::alignment {
namespace {

// Removes a scratch file on every way out; a failed removal is ignored.
struct ScratchFile {
  // Empty means there is nothing to remove; the speed-up clears it once the file has been renamed
  // into place.
  std::string path;
  ~ScratchFile() {
    if (!path.empty()) fs::remove_file(path);
  }
};

// The frames of ffmpeg's decode of `cue`, refused (naming the cue) before
// they are read when they run longer than a cue may.
AudioBuffer read_float_frames(const std::string& path, const std::string& cue, int& sample_rate) {
  media::SndFile file(path, SFM_READ);
  const SF_INFO& info = file.info();
  // Must stay ahead of the resize below, which allocates from the header's frame count: ten
  // seconds of stereo at 44100 Hz is already 882000 floats.
  media::check_decoded_length(cue, info.frames, info.samplerate, media::MOST_CUE_SECONDS);
  sample_rate = info.samplerate;
  AudioBuffer buffer;
  buffer.channels = info.channels;
  buffer.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(file.get(), buffer.samples.data(), info.frames);
  if (got < 0) throw media::SndfileError("Error reading '" + path + "': " + file.error_text());
  // A read may deliver fewer frames than the header announced. Cutting the buffer to what arrived
  // keeps zero samples from being counted as part of the cue.
  buffer.samples.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
  return buffer;
}

// One channel duplicated, more than two cut to the first two.
AudioBuffer to_stereo(AudioBuffer in) {
  if (in.channels == 2) return in;
  const std::int64_t frames = in.frames();
  AudioBuffer out;
  out.channels = 2;
  out.samples.resize(static_cast<std::size_t>(frames) * 2);
  const int ch = in.channels;
  // Samples are interleaved, so frame i starts at i * ch. Mono a, b becomes a, a, b, b; with six
  // channels, frame 1 takes samples 6 and 7.
  for (std::int64_t i = 0; i < frames; ++i) {
    const float left = in.samples[static_cast<std::size_t>(i * ch)];
    const float right = ch == 1 ? left : in.samples[static_cast<std::size_t>(i * ch + 1)];
    out.samples[static_cast<std::size_t>(2 * i)] = left;
    out.samples[static_cast<std::size_t>(2 * i + 1)] = right;
  }
  return out;
}

// The header is stamped 44100 Hz without any resampling, so the signal must already be at that
// rate.
void write_float_wav(const std::string& path, const AudioBuffer& signal) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(media::ADVANCED_SAMPLE_RATE);
  info.channels = signal.channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  media::SndFile file(path, SFM_WRITE, info);
  const sf_count_t frames = signal.frames();
  if (sf_writef_float(file.get(), signal.samples.data(), frames) != frames) {
    throw media::SndfileError("Error writing '" + path + "': " + file.error_text());
  }
  // Closing explicitly lets a failure at the close reach the caller as an error.
  file.close_checked(path);
}

// The decode of a dubbed cue: the first audio stream, two channels at
// 44100 Hz, 32-bit float. Made in the process when the libraries can promise
// ffmpeg's samples; otherwise ffmpeg writes it into the ".decoded.wav"
// scratch file beside the output, which is read and removed.
AudioBuffer decode_cue(const std::string& input_path, const std::string& output_path) {
  const media::AudioConversion conversion{"", 2, static_cast<int>(media::ADVANCED_SAMPLE_RATE), media::PcmCodec::F32,
                                          media::MOST_CUE_SECONDS};
  if (std::optional<media::PcmAudio> pcm = media::convert_audio_file(paths::abspath(input_path), conversion)) {
    return AudioBuffer{std::move(pcm->samples), pcm->channels};
  }
  // Declared before ffmpeg runs, so a partial file from a failed decode is removed too.
  ScratchFile decoded{output_path + ".decoded.wav"};
  media::run_ffmpeg_command({"-i", fs::checked_input_path(input_path), "-map", "0:a:0", "-vn", "-ac", "2", "-ar", "44100",
                      "-c:a", "pcm_f32le", decoded.path},
                     "TTS 音频解码");
  int sample_rate = 0;
  AudioBuffer signal = read_float_frames(decoded.path, paths::abspath(input_path), sample_rate);
  // Everything after this treats a frame as 1/44100 s, so another rate would shift the fades and
  // the cue's length.
  if (sample_rate != media::ADVANCED_SAMPLE_RATE) {
    throw RuntimeError("TTS 音频采样率异常: " + std::to_string(sample_rate));
  }
  return to_stereo(std::move(signal));
}

// The sped-up cue into `tempo_path`: in the process (written with
// libsndfile) when the libraries can promise ffmpeg's samples, else by ffmpeg.
void speed_up(const std::string& prepared_path, double factor, const std::string& tempo_path) {
  // Both routes get this same text, so they apply the same rounded factor: 1.05 becomes
  // "atempo=1.050000".
  const std::string filter = "atempo=" + num::format_fixed(factor, 6);
  const media::AudioConversion conversion{filter, 2, static_cast<int>(media::ADVANCED_SAMPLE_RATE), media::PcmCodec::F32};
  if (std::optional<media::PcmAudio> pcm = media::convert_audio_file(paths::abspath(prepared_path), conversion)) {
    write_float_wav(tempo_path, AudioBuffer{std::move(pcm->samples), pcm->channels});
    return;
  }
  media::run_ffmpeg_command({"-i", paths::abspath(prepared_path), "-filter:a", filter, "-ac", "2", "-ar", "44100", "-c:a",
                      "pcm_f32le", tempo_path},
                     "TTS 音频微提速");
}

}  // namespace

// The gain of the compressed part depends on the whole cue's peak, so the signal must be complete
// before the call. With a peak of 1.2 the slope is 0.09 / 0.3 = 0.3: a sample of 1.2 becomes 0.99,
// 1.0 becomes 0.93, and 0.9 or less stays as it is. Signs are kept.
void soft_limit(AudioBuffer& signal) {
  float peak_f = 0.0f;
  for (float x : signal.samples) peak_f = std::max(peak_f, std::fabs(x));
  const double peak = static_cast<double>(peak_f);
  if (!(peak > 0.99)) return;
  const float knee = 0.9f;
  const float slope = static_cast<float>(0.09 / std::max(peak - 0.9, 0.000001));
  for (float& x : signal.samples) {
    const float magnitude = std::fabs(x);
    if (magnitude > knee) {
      const float limited = knee + (magnitude - knee) * slope;
      x = x < 0 ? -limited : limited;
    }
  }
}

std::int64_t prepare_tts_audio_pcm(const std::string& input_path, const std::string& output_path,
                                   double tts_volume) {
  // The gain is applied inside the polish, before the limiter, so the limiter sees the final
  // levels. In the other order a gain above 1 could lift peaks past 0.99 again.
  AudioBuffer signal = polish_tts_segment(decode_cue(input_path, output_path), media::ADVANCED_SAMPLE_RATE, tts_volume);
  soft_limit(signal);
  write_float_wav(output_path, signal);
  return signal.frames();
}

std::optional<std::string> ensure_prepared_cache(const std::optional<std::string>& prepared_cache) {
  if (!prepared_cache || prepared_cache->empty()) return std::nullopt;
  try {
    fs::make_dirs(*prepared_cache);
  } catch (const std::system_error& e) {
    // A cache that cannot be made is not fatal: the caller gets none and carries on without reuse.
    runtime::print_line("[Timeline] 无法准备预处理缓存目录，本次不复用: " +
               os_error_text(e, os_error_filename(e, *prepared_cache)));
    return std::nullopt;
  }
  return prepared_cache;
}

std::string prepared_cache_key(const std::string& source_path, double tts_volume) {
  const std::optional<fs::Stat> st = fs::stat(source_path);
  if (!st) {
    // The status call's own reason: a path below a regular file or an
    // unreadable folder is not a missing file.
    const int err = errno;
    if (err == ENOENT || err == 0) throw FileNotFoundError(os_error_text(ENOENT, source_path));
    throw OsError(err, os_error_text(err, source_path));
  }
#if defined(__APPLE__)
  const std::string path_field = text::lower(paths::abspath(source_path));
#else
  // Linux volumes tell letter cases apart: two such files are two entries.
  const std::string path_field = paths::abspath(source_path);
#endif
  // A NUL cannot occur in a path, so neighbouring fields cannot run together. Touching or resizing
  // the source gives a new key; gains that agree to four decimals, such as 1.0 and 1.00001, share
  // one.
  std::string key = path_field;
  key.push_back('\0');
  key += std::to_string(st->mtime_ns);
  key.push_back('\0');
  key += std::to_string(st->size);
  key.push_back('\0');
  key += num::format_fixed(tts_volume, 4);
  key.push_back('\0');
  key += std::to_string(media::ADVANCED_SAMPLE_RATE);
  return key;
}

std::string prepared_audio_cache_path(const std::string& cache_dir, const std::string& source_path,
                                      double tts_volume) {
  // Hashing gives a name of fixed length without path separators, however long the source path is.
  return paths::join(cache_dir, crypto::sha256_hex(prepared_cache_key(source_path, tts_volume)) + ".wav");
}

std::int64_t read_prepared_sample_count(const std::string& path) {
  return read_prepared_sample_count(media::SndFile(path, SFM_READ));
}

std::int64_t read_prepared_sample_count(const media::SndFile& file) {
  if (file.info().samplerate != media::ADVANCED_SAMPLE_RATE) throw RuntimeError("cached cue has the wrong sample rate");
  if (file.info().frames <= 0) throw RuntimeError("cached cue is empty");
  return static_cast<std::int64_t>(file.info().frames);
}

// The result is built under a scratch name beside the output, so a failed filter or an empty
// result leaves an existing output_path untouched.
std::int64_t apply_micro_speedup(const std::string& prepared_path, double factor, const std::string& output_path) {
  ScratchFile tempo{output_path + ".tempo.wav"};
  speed_up(prepared_path, factor, tempo.path);
  std::int64_t frames = 0;
  {
    media::SndFile file(tempo.path, SFM_READ);
    // Counted from the file itself, since dividing the old count by the factor need not give the
    // exact length.
    frames = static_cast<std::int64_t>(file.info().frames);
  }
  if (frames <= 0) throw RuntimeError("微提速后的音频为空");
  // Both names share a directory, so the rename replaces the output in one step.
  if (std::rename(tempo.path.c_str(), output_path.c_str()) != 0) {
    const int err = errno;
    throw OsError(err, os_error_text(err, tempo.path, output_path));
  }
  tempo.path.clear();
  return frames;
}

}  // namespace tvl::alignment
