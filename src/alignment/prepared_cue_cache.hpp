#pragma once
// Prepared cue files: one dubbed cue decoded to 32-bit float stereo PCM at
// 44100 Hz, polished and soft-limited, with an exact frame count; the
// content-keyed cache that keeps them between renders; and the small
// per-cue speed-up of the exact timeline.
#include <cstdint>
#include <optional>
#include <string>

#include "alignment/cue_polish.hpp"
#include "media/sndfile_handle.hpp"

namespace tvl::alignment {

// Decodes input_path (in the process with ffmpeg's own libraries when they
// stand for the ffmpeg in use, else with ffmpeg itself; the same samples
// either way), polishes and limits it and writes a float WAV to output_path;
// returns the frames written (the cue's audio_samples). ffmpeg's
// ".decoded.wav" scratch file beside the output is always removed. A cue
// that decodes to more than media::MOST_CUE_SECONDS is refused with
// media::AudioTooLong before its samples are held.
std::int64_t prepare_tts_audio_pcm(const std::string& input_path, const std::string& output_path,
                                   double tts_volume);

// Soft limiter: when the peak exceeds 0.99, magnitudes above 0.9 are
// compressed so that the peak lands on 0.99; otherwise nothing changes.
void soft_limit(AudioBuffer& signal);

// The cache directory to use: none for an absent or empty value, or when
// it cannot be created (after one "[Timeline] ..." log line).
std::optional<std::string> ensure_prepared_cache(const std::optional<std::string>& prepared_cache);

// The cache key text: absolute normalised source path (lower-cased on macOS,
// whose volumes ignore letter case; kept as is elsewhere), mtime in ns, size,
// gain with four decimals and "44100", separated by NUL characters.
std::string prepared_cache_key(const std::string& source_path, double tts_volume);

// cache_dir / sha256(key) + ".wav"; the entry need not exist. Throws
// FileNotFoundError when the source file does not exist.
std::string prepared_audio_cache_path(const std::string& cache_dir, const std::string& source_path,
                                      double tts_volume);

// Frame count of a cache entry from its header. RuntimeError "cached cue has
// the wrong sample rate" / "cached cue is empty", or the audio library's
// error for a file it cannot open.
std::int64_t read_prepared_sample_count(const std::string& path);
// The same checks on a file already open.
std::int64_t read_prepared_sample_count(const media::SndFile& file);

// Speeds a prepared cue up by `factor` into output_path (the input is never
// touched; in the process or by ffmpeg, as the decode) and returns the new
// file's frame count.
std::int64_t apply_micro_speedup(const std::string& prepared_path, double factor, const std::string& output_path);

}  // namespace tvl::alignment
