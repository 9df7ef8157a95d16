#pragma once
// Cue audio decoded in the process with the FFmpeg libraries, and the
// duration report and video frame count of ffprobe read the same way, so
// that a cue or a clip check costs no child process. Each answer is exactly what the command line of the same library
// build gives:
//   convert_audio_file: the samples of the WAV that
//     ffmpeg -i IN [-filter:a F] [-ac C] [-ar R] -c:a pcm_f32le|pcm_s16le OUT.wav
//   writes, as libsndfile reads them back (floats; 16-bit values / 32768);
//   probe_reported_duration: the seconds that get_audio_duration reads from
//     ffprobe -show_format -show_streams -of json IN;
//   probe_video_header, probe_video_stream_duration: see below.
// All answer none whenever they cannot promise that: the ffmpeg / ffprobe
// in use (runtime/tool_paths) is not the build these libraries come from
// (checked once per executable, by reading the program file), the input
// has no or several audio streams, its format changes mid-stream, or any
// library call fails. The caller then runs the tool itself, so its errors
// and results stay those of the tool. A 16-bit PCM WAV is read without the
// command line's content probe of its data whenever that probe provably
// leaves it PCM (see the source). The ffprobe readings also answer none
// when a stream's decoder does not open, as ffprobe then fails. Never
// throws (but std::bad_alloc, and AudioTooLong for a bounded conversion);
// safe to call from several threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace tvl::media {

// The output encoder of the command line the conversion stands for.
enum class PcmCodec { F32, S16 };

struct AudioConversion {
  std::string filters;  // a "-filter:a" chain; empty: none
  int channels = 0;     // "-ac"; 0: as the filters leave it
  int sample_rate = 0;  // "-ar"; 0: as the filters leave it
  PcmCodec codec = PcmCodec::F32;
  // The longest result allowed, in seconds; 0: no bound. An input that
  // states a longer duration is refused before anything is decoded, and a
  // result that grows longer as it is decoded is refused then (AudioTooLong).
  double most_seconds = 0.0;
};

// The longest a dubbed cue may run once decoded: 2 hours. A cue is one line
// of speech placed on the source video; nothing near this length can be
// one, while a header that lies about its rate (1 Hz converted to 44100 Hz)
// would otherwise be decoded whole into memory. Two hours of the prepared
// form (32-bit float stereo) are about 2.5 GB, what the simple merge's mix
// buffer of a two-hour source holds anyway.
inline constexpr double MOST_CUE_SECONDS = 7200.0;

// A cue refused by that bound: "配音音频过长（超过 N 秒）: " + its path.
struct AudioTooLong : RuntimeError {
  AudioTooLong(const std::string& path, double most_seconds);
};

// Throws AudioTooLong for `path` when `frames` at `rate` Hz run longer than
// `most_seconds` (no bound when that is 0 or less). For the tools' road,
// which checks the header of the tool's result before it reads the samples.
void check_decoded_length(const std::string& path, std::int64_t frames, int rate, double most_seconds);

struct PcmAudio {
  std::vector<float> samples;  // interleaved
  int channels = 0;
  int sample_rate = 0;
  // The channel layout is the default one of its channel count (what a WAV
  // file without a channel mask reads back as).
  bool default_layout = false;
  std::int64_t frames() const { return channels > 0 ? static_cast<std::int64_t>(samples.size()) / channels : 0; }
};

// The single audio stream of `path` (absolute) through `conversion`.
std::optional<PcmAudio> convert_audio_file(const std::string& path, const AudioConversion& conversion);

// The duration get_audio_duration takes from ffprobe's report of `path`
// (absolute): the first audio stream's, else the container's.
std::optional<double> probe_reported_duration(const std::string& path);

// One input opened once for a caller that measures it and then converts it
// (a cue that is measured, then stretched or standardised): the answers are
// those of probe_reported_duration and convert_audio_file of the file, with
// the same reasons for none, but the measure and the first conversion share
// one opening: the measure's probe of the content (most of the cost of a
// short cue) is not run a second time, and the conversion reads the packets
// it read. A later conversion opens the file again. Not for use by several
// threads at once.
class OpenedAudioFile {
 public:
  explicit OpenedAudioFile(std::string path);  // absolute; opened when first asked
  ~OpenedAudioFile();
  OpenedAudioFile(const OpenedAudioFile&) = delete;
  OpenedAudioFile& operator=(const OpenedAudioFile&) = delete;

  const std::string& path() const;
  std::optional<double> reported_duration();                   // as probe_reported_duration
  std::optional<PcmAudio> convert(const AudioConversion& conversion);  // as convert_audio_file

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What the video check reads from
//   ffprobe -select_streams v:0 -show_entries stream=nb_frames,avg_frame_rate,r_frame_rate IN
// for the first video stream of `path` (absolute): the frame count the
// container states and both rates as "num/den". None (as above) also when
// the container states no frame count; the caller then asks ffprobe.
struct VideoHeader {
  std::int64_t frame_count = 0;
  std::string avg_frame_rate;
  std::string r_frame_rate;
};
std::optional<VideoHeader> probe_video_header(const std::string& path);

// The first video stream's "duration" in the report of
//   ffprobe -show_format -show_streams -of json IN
// for `path` (absolute), as the source video's duration reads it first;
// none (as above) also when that report gives the stream no duration above
// zero, where the reading goes on to other members and so to ffprobe.
std::optional<double> probe_video_stream_duration(const std::string& path);

namespace detail {
// Whether the direct read of a 16-bit PCM WAV (see the source), having
// collected `data` as the stream's first bytes, leaves the file to the usual
// way: a bitstream format's probe reaches the score at which the demuxing
// layer may hand the stream to it, or the bytes begin with an ID3 tag. True
// when the libraries cannot run the probes. For tests.
bool direct_read_declines(const std::string& data);
}  // namespace detail

// Starts loading the libraries on another thread (once per process), so
// that a first conversion soon after finds them ready.
void load_libraries_ahead() noexcept;

// Whether starting `executable` runs the `tool` ("ffmpeg", "ffprobe") of the
// library build that the process opens (its version, its configuration, the
// same library major versions, dynamically linked). Remembered per
// executable path; loads the libraries.
bool same_library_build(const std::string& executable, const std::string& tool);

}  // namespace tvl::media
