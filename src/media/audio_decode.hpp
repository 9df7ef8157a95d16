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
//   probe_video_header: see below.
// All answer none whenever they cannot promise that: the ffmpeg / ffprobe
// in use (runtime/tool_paths) is not the build these libraries come from
// (checked once per executable, by reading the program file), the input
// has no or several audio streams, its format changes mid-stream, or any
// library call fails. The caller then runs the tool itself, so its errors
// and results stay those of the tool. A 16-bit PCM WAV is read without the
// command line's content probe of its data whenever that probe provably
// leaves it PCM (see the source). Never throws (but std::bad_alloc);
// safe to call from several threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvl::media {

// The output encoder of the command line the conversion stands for.
enum class PcmCodec { F32, S16 };

struct AudioConversion {
  std::string filters;  // a "-filter:a" chain; empty: none
  int channels = 0;     // "-ac"; 0: as the filters leave it
  int sample_rate = 0;  // "-ar"; 0: as the filters leave it
  PcmCodec codec = PcmCodec::F32;
};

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

// Starts loading the libraries on another thread (once per process), so
// that a first conversion soon after finds them ready.
void load_libraries_ahead() noexcept;

// Whether starting `executable` runs the `tool` ("ffmpeg", "ffprobe") of the
// library build that the process opens (its version, its configuration, the
// same library major versions, dynamically linked). Remembered per
// executable path; loads the libraries.
bool same_library_build(const std::string& executable, const std::string& tool);

}  // namespace tvl::media
