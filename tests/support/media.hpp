#pragma once
// Tiny media files for tests, made with ffmpeg, sox and espeak-ng (found on
// the search path), and a self-removing temporary folder.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::test {

// A fresh folder (mode 0700) under the system temporary directory, removed
// with its content on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tvl_test_");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;  // path() + "/" + name

 private:
  std::string path_;
};

// Each throws std::runtime_error (with the tool's last error lines) when the
// tool fails.
void make_sine_wav(const std::string& path, double seconds, int rate = 44100, int channels = 2,
                   double freq = 440.0);
void make_silence_wav(const std::string& path, double seconds, int rate = 44100, int channels = 2);
// testsrc2 picture (libx264, yuv420p) and, with_audio, a sine tone (AAC).
void make_test_video(const std::string& path, double seconds, int fps = 30, int width = 320, int height = 240,
                     bool with_audio = true);
// Runs ffmpeg (quiet, overwriting) with `args`; throws like the makers above.
void run_ffmpeg(const std::vector<std::string>& args);
// Writes an executable ffmpeg stand-in at `path` that runs the real ffmpeg
// (from PATH), except that, when one of its arguments holds the text of
//   MERGE_TEST_FAIL_ON: it prints "forced failure" and exits with 3;
//   MERGE_TEST_CUT_ON: it writes only the first 5 video frames (then, with
//     MERGE_TEST_CUT_STATUS set, prints "cut short" and exits with it);
//   and for MERGE_TEST_BLOCK, after a run that writes a "*_render_tmp.mp4"
//   target, it puts a folder "inner" into the path that variable names.
void write_ffmpeg_stand_in(const std::string& path);
// The framemd5 hashes of a video's first video stream, one a frame.
std::vector<std::string> video_frame_hashes(const std::string& video);
// An audio track already in AAC.
struct AacForm {
  const char* name;
  int rate;
  int channels;
  const char* bitrate;  // "64k"
};
// One unlike what recognition's extraction writes, one in its very form.
inline constexpr AacForm AAC_FORMS[] = {{"mono AAC at 64k, 22.05 kHz", 22050, 1, "64k"},
                                        {"stereo AAC at 128k, 44.1 kHz", 44100, 2, "128k"}};
// testsrc2 picture (libx264) and a sine tone in `form`.
void make_aac_video(const std::string& path, double seconds, const AacForm& form);
// The bytes of the M4A file ffmpeg writes from "-y", "-i", `input`, "-vn",
// `audio_args` ("-c:a", "copy"; "-c:a", "aac", "-b:a", "128k"), made in a
// temporary folder.
std::string m4a_audio_of(const std::string& input, const std::vector<std::string>& audio_args);
// A sine tone as a mono MP3 (libmp3lame).
void make_sine_mp3(const std::string& path, double seconds, int rate = 24000);
// The header of a WAV file with any values, for files no writer would make:
// the format chunk holds the format tag, channels, rate, the byte rate
// (rate × block align), block align, bits per sample and `extra`; the data
// chunk that follows is said to hold `data_bytes` bytes (not included).
std::string wav_header_bytes(int format_tag, int channels, std::uint32_t rate, int block_align, int bits,
                             const std::string& extra, std::uint32_t data_bytes);
// Spoken English text (espeak-ng), a mono WAV.
void make_speech_wav(const std::string& path, const std::string& text);

// Reading media back (ffmpeg on the search path; std::runtime_error when it
// fails): the frame shown at `seconds` as 8-bit grey pixels, row by row, and
// the first audio stream as mono floats (full scale 1.0) at `rate`.
std::string grey_frame(const std::string& video, double seconds);
std::vector<float> mono_samples(const std::string& media, int rate);

// Whether a program can be found on the search path.
bool have_program(const std::string& name);
// Where on the search path it is found; empty when it is not.
std::string program_path(const std::string& name);

}  // namespace tvl::test
