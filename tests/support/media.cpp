#include "support/media.hpp"

#include <sys/stat.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/test_util.hpp"

namespace tvl::test {
namespace {

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Runs a tool and returns its output; throws when it fails.
std::string run_tool(const std::vector<std::string>& argv, proc::Output out = proc::Output::Discard) {
  proc::RunOptions options;
  options.stdout_mode = out;
  options.stderr_tail_lines = 12;
  options.timeout = std::chrono::minutes(2);
  proc::RunResult r = proc::run(argv, options);
  if (r.exit_code != 0 || r.timed_out) {
    throw std::runtime_error(argv[0] + " failed (exit " + std::to_string(r.exit_code) + "):\n" + r.stderr_text);
  }
  return r.stdout_text;
}

std::vector<std::string> ffmpeg_head() { return {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"}; }

}  // namespace

TempDir::TempDir(std::string_view prefix) : path_(fs::make_temp_dir(prefix)) {}

TempDir::~TempDir() { fs::remove_all(path_); }

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

void make_sine_wav(const std::string& path, double seconds, int rate, int channels, double freq) {
  auto argv = ffmpeg_head();
  argv.insert(argv.end(), {"-f", "lavfi", "-i",
                           "sine=frequency=" + num(freq) + ":sample_rate=" + std::to_string(rate) +
                               ":duration=" + num(seconds),
                           "-ac", std::to_string(channels), "-c:a", "pcm_s16le", path});
  run_tool(argv);
}

void make_silence_wav(const std::string& path, double seconds, int rate, int channels) {
  auto argv = ffmpeg_head();
  argv.insert(argv.end(), {"-f", "lavfi", "-i", "anullsrc=r=" + std::to_string(rate) + ":cl=mono", "-t",
                           num(seconds), "-ac", std::to_string(channels), "-c:a", "pcm_s16le", path});
  run_tool(argv);
}

void make_test_video(const std::string& path, double seconds, int fps, int width, int height, bool with_audio) {
  auto argv = ffmpeg_head();
  argv.insert(argv.end(), {"-f", "lavfi", "-i",
                           "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                               ":rate=" + std::to_string(fps) + ":duration=" + num(seconds)});
  if (with_audio) {
    argv.insert(argv.end(), {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100:duration=" + num(seconds)});
  }
  argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  if (with_audio) argv.insert(argv.end(), {"-c:a", "aac", "-shortest"});
  argv.push_back(path);
  run_tool(argv);
}

void make_aac_video(const std::string& path, double seconds, const AacForm& form) {
  auto argv = ffmpeg_head();
  argv.insert(argv.end(), {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=" + num(seconds), "-f", "lavfi",
                           "-i", "sine=frequency=660:sample_rate=" + std::to_string(form.rate) + ":duration=" + num(seconds),
                           "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-ac",
                           std::to_string(form.channels), "-c:a", "aac", "-b:a", form.bitrate, "-shortest", path});
  run_tool(argv);
}

std::string m4a_audio_of(const std::string& input, const std::vector<std::string>& audio_args) {
  TempDir dir("tvl_m4a_");
  const std::string output = dir.file("audio.m4a");
  auto argv = ffmpeg_head();
  argv.insert(argv.end(), {"-i", input, "-vn"});
  argv.insert(argv.end(), audio_args.begin(), audio_args.end());
  argv.push_back(output);
  run_tool(argv);
  return fs::read_file(output);
}

void make_sine_mp3(const std::string& path, double seconds, int rate) {
  auto argv = ffmpeg_head();
  argv.insert(argv.end(), {"-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + num(seconds),
                           "-ac", "1", "-c:a", "libmp3lame", "-b:a", "32k", path});
  run_tool(argv);
}

std::string wav_header_bytes(int format_tag, int channels, std::uint32_t rate, int block_align, int bits,
                             const std::string& extra, std::uint32_t data_bytes) {
  const auto le = [](std::uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
  };
  const std::string fmt = le(static_cast<std::uint32_t>(format_tag), 2) + le(static_cast<std::uint32_t>(channels), 2) +
                          le(rate, 4) + le(rate * static_cast<std::uint32_t>(block_align), 4) +
                          le(static_cast<std::uint32_t>(block_align), 2) + le(static_cast<std::uint32_t>(bits), 2) +
                          extra;
  const std::uint32_t riff_bytes = static_cast<std::uint32_t>(4 + 8 + fmt.size() + 8) + data_bytes;
  return "RIFF" + le(riff_bytes, 4) + "WAVEfmt " + le(static_cast<std::uint32_t>(fmt.size()), 4) + fmt + "data" +
         le(data_bytes, 4);
}

void make_speech_wav(const std::string& path, const std::string& text) {
  run_tool({"espeak-ng", "-w", path, "--", text});
}

void write_ffmpeg_stand_in(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\n"
                         "if [ -n \"$MERGE_TEST_FAIL_ON\" ]; then\n"
                         "  for a in \"$@\"; do case \"$a\" in *\"$MERGE_TEST_FAIL_ON\"*)\n"
                         "    echo 'forced failure' >&2; exit 3;; esac; done\n"
                         "fi\n"
                         "if [ -n \"$MERGE_TEST_BLOCK\" ]; then\n"
                         "  for a in \"$@\"; do case \"$a\" in *_render_tmp.mp4)\n"
                         "    ffmpeg \"$@\" || exit $?; mkdir -p \"$MERGE_TEST_BLOCK/inner\"; exit 0;; esac; done\n"
                         "fi\n"
                         "cut=\n"
                         "if [ -n \"$MERGE_TEST_CUT_ON\" ]; then\n"
                         "  for a in \"$@\"; do case \"$a\" in *\"$MERGE_TEST_CUT_ON\"*) cut=1;; esac; done\n"
                         "fi\n"
                         "if [ -n \"$cut\" ]; then\n"
                         "  n=$#; i=0\n"
                         "  for a in \"$@\"; do\n"
                         "    i=$((i + 1)); [ \"$i\" -eq \"$n\" ] && set -- \"$@\" -frames:v 5; set -- \"$@\" \"$a\"\n"
                         "  done\n"
                         "  shift \"$n\"\n"
                         "  if [ -n \"$MERGE_TEST_CUT_STATUS\" ]; then\n"
                         "    ffmpeg \"$@\"; echo 'cut short' >&2; exit \"$MERGE_TEST_CUT_STATUS\"\n"
                         "  fi\n"
                         "fi\n"
                         "exec ffmpeg \"$@\"\n";
  ::chmod(path.c_str(), 0755);
}

void run_ffmpeg(const std::vector<std::string>& args) {
  auto argv = ffmpeg_head();
  argv.insert(argv.end(), args.begin(), args.end());
  run_tool(argv);
}

std::vector<std::string> video_frame_hashes(const std::string& video) {
  auto argv = ffmpeg_head();
  argv.insert(argv.end(), {"-i", video, "-map", "0:v:0", "-f", "framemd5", "-"});
  std::vector<std::string> hashes;
  for (const std::string& line : split_lines(run_tool(argv, proc::Output::Capture))) {
    if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
  }
  return hashes;
}

std::string grey_frame(const std::string& video, double seconds) {
  auto argv = ffmpeg_head();
  argv.insert(argv.end(), {"-ss", num(seconds), "-i", video, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
  return run_tool(argv, proc::Output::Capture);
}

std::vector<float> mono_samples(const std::string& media, int rate) {
  auto argv = ffmpeg_head();
  argv.insert(argv.end(), {"-i", media, "-map", "0:a:0", "-ac", "1", "-ar", std::to_string(rate), "-f", "f32le", "-"});
  const std::string bytes = run_tool(argv, proc::Output::Capture);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

std::string program_path(const std::string& name) {
  const char* env = ::getenv("PATH");
  std::string paths = env ? env : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= paths.size()) {
    std::size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    std::string dir = paths.substr(start, end - start);
    if (dir.empty()) dir = ".";
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    start = end + 1;
  }
  return "";
}

bool have_program(const std::string& name) { return !program_path(name).empty(); }

}  // namespace tvl::test
