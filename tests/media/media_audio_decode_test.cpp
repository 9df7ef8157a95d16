// Cue audio decoded in the process against the ffmpeg / ffprobe runs it
// stands for: the same samples, bit for bit, over a table of rates, channel
// layouts, sample formats and codecs, for every conversion the render side
// asks for; the same durations and video frame counts as ffprobe's report;
// and none (the tool runs)
// whenever the tool in use is not the library build. The tables also run in
// a build without the WAV direct read (TVL_TEST_WITHOUT_DIRECT_READ), where
// every cue takes the usual in-process decode and gives the same samples.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "media/audio_decode.hpp"
#include "media/demuxer_internals.hpp"
#include "media/tools.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/test_util.hpp"

namespace md = tvl::media;
using tvl::Json;

namespace {


void run_ok(const std::vector<std::string>& arguments) {
  tvl::proc::RunOptions options;
  options.stdout_mode = tvl::proc::Output::Discard;
  const tvl::proc::RunResult run =
      tvl::media::run_tool(tvl::media::tool_command(tvl::media::Tool::Ffmpeg, arguments), options);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
}

// Distinct tones per channel, so that a down-mix shows in the samples.
std::string tones(int rate, int channels, double seconds) {
  std::string expr;
  for (int c = 0; c < channels; ++c) {
    if (c) expr += "|";
    expr += "0.4*sin(" + std::to_string(220 * (c + 1)) + "*2*PI*t)";
  }
  return "aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

struct Input {
  const char* name;  // file name; its extension picks the container
  int rate;
  int channels;
  std::vector<std::string> codec;  // ffmpeg output options
  double seconds = 1.3;
  // A compressed stream written by this muxer and stored, after `lead_bytes`
  // zero bytes, as the data of a 16-bit PCM WAV: the tools' content probe
  // reads it as that codec when it sees enough of it in the first packets.
  const char* bitstream = nullptr;
  std::size_t lead_bytes = 0;
  const char* tools_codec = nullptr;  // the codec ffprobe names for such a file
  // The conversion is left to ffmpeg: its decoder meets data it refuses,
  // which the command line passes over.
  bool left_to_the_tool = false;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> table = {
      {"s16_8k_mono.wav", 8000, 1, {"-c:a", "pcm_s16le"}},
      {"s16_16k_stereo.wav", 16000, 2, {"-c:a", "pcm_s16le"}},
      {"s16_22050_mono.wav", 22050, 1, {"-c:a", "pcm_s16le"}},
      {"f32_24k_stereo.wav", 24000, 2, {"-c:a", "pcm_f32le"}},
      {"s16_44100_stereo.wav", 44100, 2, {"-c:a", "pcm_s16le"}},
      {"f32_44100_mono.wav", 44100, 1, {"-c:a", "pcm_f32le"}},
      {"s16_48k_51.wav", 48000, 6, {"-c:a", "pcm_s16le"}},
      {"f32_48k_51.wav", 48000, 6, {"-c:a", "pcm_f32le"}},
      {"mp3_24k_mono.mp3", 24000, 1, {"-c:a", "libmp3lame", "-b:a", "64k"}},
      {"mp3_44100_stereo.mp3", 44100, 2, {"-c:a", "libmp3lame"}},
      {"aac_48k_stereo.m4a", 48000, 2, {"-c:a", "aac"}},
      {"aac_22050_mono.m4a", 22050, 1, {"-c:a", "aac"}},
      {"aac_48k_51.m4a", 48000, 6, {"-c:a", "aac"}},
      // More packets than the content probe of 16-bit PCM looks at.
      {"s16_8k_mono_long.wav", 8000, 1, {"-c:a", "pcm_s16le"}, 9.0},
      // 16-bit PCM WAVs whose data the probe takes for another codec: from
      // the first probe, from a later one, only from the last one (at the
      // end of the file), and never (the stream starts past the probed bytes).
      {"ac3_in_pcm.wav", 48000, 2, {"-c:a", "ac3"}, 1.3, "ac3", 0, "ac3"},
      {"mp3_in_pcm_later.wav", 44100, 2, {"-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0"}, 1.3,
       "mp3", 16384, "mp3"},
      {"mp3_in_pcm_at_the_end.wav", 44100, 2, {"-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0"}, 1.3,
       "mp3", 31000, "mp3"},
      {"ac3_past_the_probe.wav", 48000, 2, {"-c:a", "ac3"}, 1.3, "ac3", 32 * 4096 + 512, "pcm_s16le"},
      // Data that starts with the MP3 muxer's ID3 tag: the probe skips the
      // tag and takes the frames after it for MP3 (whose decoder then
      // refuses the tag's bytes).
      {"mp3_after_id3_in_pcm.wav", 44100, 2, {"-c:a", "libmp3lame", "-write_xing", "0"}, 1.3, "mp3", 0, "mp3", true},
  };
  return table;
}

// A conversion and the command line it stands for (IN and OUT are filled in).
struct Conversion {
  const char* name;
  md::AudioConversion conversion;
  std::vector<std::string> before_output;  // options after "-i IN"
};

const std::vector<Conversion>& conversions() {
  static const std::vector<Conversion> table = {
      {"prepared cue",
       {"", 2, 44100, md::PcmCodec::F32},
       {"-map", "0:a:0", "-vn", "-ac", "2", "-ar", "44100", "-c:a", "pcm_f32le"}},
      {"standardised cue", {"", 2, 44100, md::PcmCodec::S16}, {"-ac", "2", "-acodec", "pcm_s16le", "-ar", "44100"}},
      {"micro speed-up",
       {"atempo=1.050000", 2, 44100, md::PcmCodec::F32},
       {"-filter:a", "atempo=1.050000", "-ac", "2", "-ar", "44100", "-c:a", "pcm_f32le"}},
      {"stretch",
       {"atempo=2.0,atempo=1.5", 0, 0, md::PcmCodec::S16},
       {"-filter_complex", "[0]atempo=2.0[s0];[s0]atempo=1.5[s1]", "-map", "[s1]"}},
  };
  return table;
}

struct Samples {
  int channels = 0;
  int rate = 0;
  std::vector<float> data;
};

Samples read_back(const std::string& path) {
  const tvl::test::WavData w = tvl::test::read_wav(path);
  return {w.info.channels, w.info.samplerate, w.samples};
}

bool bitwise_equal(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// What get_audio_duration reads from ffprobe's report.
std::optional<double> ffprobe_duration(const std::string& path) {
  const tvl::proc::RunResult run = tvl::media::run_tool(
      tvl::media::tool_command(tvl::media::Tool::Ffprobe, {"-show_format", "-show_streams", "-of", "json", path}));
  if (run.exit_code != 0) return std::nullopt;
  const Json report = tvl::pyjson::loads(run.stdout_text);
  for (const Json& stream : report.at("streams")) {
    if (stream.at("codec_type") == "audio") return tvl::pyjson::to_float(stream.at("duration"));
  }
  return tvl::pyjson::to_float(report.at("format").at("duration"));
}

// The version text the programs of the library build carry.
std::string av_version_text() {
  const tvl::proc::RunResult run =
      tvl::media::run_tool(tvl::media::tool_command(tvl::media::Tool::Ffmpeg, {"-version"}));
  const std::string first = run.stdout_text.substr(0, run.stdout_text.find('\n'));
  const std::string prefix = "ffmpeg version ";
  return first.substr(prefix.size(), first.find(' ', prefix.size()) - prefix.size());
}

}  // namespace

void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A 16-bit PCM WAV header for `data_bytes` bytes of data.
std::string pcm_wav_header(int rate, int channels, std::size_t data_bytes) {
  std::string h = "RIFF";
  put_le(h, static_cast<std::uint32_t>(36 + data_bytes), 4);
  h += "WAVEfmt ";
  put_le(h, 16, 4);
  put_le(h, 1, 2);  // PCM
  put_le(h, static_cast<std::uint32_t>(channels), 2);
  put_le(h, static_cast<std::uint32_t>(rate), 4);
  put_le(h, static_cast<std::uint32_t>(rate * channels * 2), 4);
  put_le(h, static_cast<std::uint32_t>(channels * 2), 2);
  put_le(h, 16, 2);
  h += "data";
  put_le(h, static_cast<std::uint32_t>(data_bytes), 4);
  return h;
}

// The input table, made once per test process.
struct InputFiles {
  tvl::test::TempDir dir{"tvl_decode_inputs_"};
  InputFiles() {
    for (const Input& in : inputs()) {
      const std::string path = dir.file(in.name);
      const std::string made = in.bitstream ? path + ".stream" : path;
      std::vector<std::string> make = {
          "-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i", tones(in.rate, in.channels, in.seconds)};
      make.insert(make.end(), in.codec.begin(), in.codec.end());
      if (in.bitstream) make.insert(make.end(), {"-f", in.bitstream});
      make.push_back(made);
      run_ok(make);
      if (!in.bitstream) continue;
      const std::string stream = tvl::fs::read_file(made);
      // Whole frames of 16-bit stereo: up to 3 more zero bytes lead, or
      // follow a stream that starts the data.
      const std::size_t pad = (4 - (in.lead_bytes + stream.size()) % 4) % 4;
      const std::string data = in.lead_bytes == 0 ? stream + std::string(pad, '\0')
                                                  : std::string(in.lead_bytes + pad, '\0') + stream;
      tvl::fs::write_file_atomic(path, pcm_wav_header(in.rate, in.channels, data.size()) + data);
      tvl::fs::remove_file(made);
    }
  }
};
const InputFiles& input_files() {
  static InputFiles files;  // removed at exit
  return files;
}

// Every input of the table through one conversion, in the process and by ffmpeg.
void expect_command_line_samples(const Conversion& c) {
  tvl::test::TempDir dir{"tvl_decode_"};
  for (const Input& in : inputs()) {
    SCOPED_TRACE(std::string(in.name) + " / " + c.name);
    const std::string source = input_files().dir.file(in.name);
    const std::string out = dir.file("cli.wav");
    std::vector<std::string> cli = {"-hide_banner", "-nostdin", "-y", "-i", source};
    cli.insert(cli.end(), c.before_output.begin(), c.before_output.end());
    cli.push_back(out);
    run_ok(cli);
    const Samples expected = read_back(out);
    const std::optional<md::PcmAudio> got = md::convert_audio_file(source, c.conversion);
    if (in.left_to_the_tool) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->channels, expected.channels);
    EXPECT_EQ(got->sample_rate, expected.rate);
    EXPECT_EQ(got->samples.size(), expected.data.size());
    EXPECT_TRUE(bitwise_equal(got->samples, expected.data));
  }
}

TEST(InProcessAudio, PreparedCueDecodeMatchesTheCommandLine) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  expect_command_line_samples(conversions()[0]);
}
TEST(InProcessAudio, StandardisedCopyMatchesTheCommandLine) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  expect_command_line_samples(conversions()[1]);
}
TEST(InProcessAudio, MicroSpeedupMatchesTheCommandLine) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  expect_command_line_samples(conversions()[2]);
}
TEST(InProcessAudio, StretchMatchesTheCommandLine) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  expect_command_line_samples(conversions()[3]);
}

// The direct read is in this build or left out as the build says, and its
// content probe runs exactly when it is in.
TEST(InProcessAudio, DirectReadIsInTheBuildOrLeftOut) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
#ifdef TVL_TEST_WITHOUT_DIRECT_READ
  EXPECT_FALSE(md::detail::wav_direct_read_built());
#endif
  const std::string silence(65536, '\0');  // no bitstream format's probe takes it
  EXPECT_EQ(md::detail::direct_read_declines(silence), !md::detail::wav_direct_read_built());
}

// The stored bitstreams are read by the tools as the table says, so that
// the conversions above compare both readings.
TEST(InProcessAudio, StoredBitstreamsAreProbedAsTheToolsDo) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  for (const Input& in : inputs()) {
    if (!in.bitstream) continue;
    SCOPED_TRACE(in.name);
    const tvl::proc::RunResult run = tvl::media::run_tool(tvl::media::tool_command(
        tvl::media::Tool::Ffprobe, {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                    input_files().dir.file(in.name)}));
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, std::string(in.tools_codec) + "\n");
  }
}

TEST(InProcessAudio, DurationsMatchFfprobe) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  for (const Input& in : inputs()) {
    SCOPED_TRACE(in.name);
    const std::string source = input_files().dir.file(in.name);
    EXPECT_EQ(md::probe_reported_duration(source), ffprobe_duration(source));
  }
}

// One opening serves the measure and the first conversion; a later
// conversion opens the file again: every answer is that of the separate
// calls, for every input of the table and every conversion, and for inputs
// that give none.
TEST(InProcessAudio, OneOpeningGivesTheAnswersOfSeparateCalls) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir{"tvl_decode_"};
  std::vector<std::string> sources;
  for (const Input& in : inputs()) sources.push_back(input_files().dir.file(in.name));
  const std::string video = dir.file("picture.mp4");
  tvl::test::make_test_video(video, 1.0, 30, 64, 48, false);
  sources.push_back(video);                    // no audio: no samples, the container's duration
  sources.push_back(dir.file("missing.wav"));  // neither
  for (const std::string& source : sources) {
    for (const Conversion& c : conversions()) {
      SCOPED_TRACE(source + " / " + c.name);
      const std::optional<md::PcmAudio> separate = md::convert_audio_file(source, c.conversion);
      md::OpenedAudioFile file(source);
      EXPECT_EQ(file.reported_duration(), md::probe_reported_duration(source));
      EXPECT_EQ(file.reported_duration(), md::probe_reported_duration(source));  // asked twice
      for (int round = 0; round < 2; ++round) {
        const std::optional<md::PcmAudio> got = file.convert(c.conversion);
        ASSERT_EQ(got.has_value(), separate.has_value());
        if (got) {
          EXPECT_EQ(got->channels, separate->channels);
          EXPECT_EQ(got->sample_rate, separate->sample_rate);
          EXPECT_TRUE(bitwise_equal(got->samples, separate->samples));
        }
      }
      EXPECT_EQ(file.reported_duration(), md::probe_reported_duration(source));  // after the opening was used
    }
  }
  // Not the library build: none, as from the separate calls.
  tvl::test::ToolSwap swap(tvl::test::write_fake_tool(dir.path(), "tool", "exit 1"),
                           tvl::test::write_fake_tool(dir.path(), "probe", "exit 1"));
  md::OpenedAudioFile file(sources.front());
  EXPECT_FALSE(file.reported_duration());
  EXPECT_FALSE(file.convert(conversions()[1].conversion));
}

// What the video check reads from ffprobe's report: none when it states no
// frame count (or has no video stream, or fails).
std::optional<md::VideoHeader> ffprobe_video_header(const std::string& path) {
  const tvl::proc::RunResult run = tvl::media::run_tool(tvl::media::tool_command(
      tvl::media::Tool::Ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=nb_frames,avg_frame_rate,r_frame_rate", "-of", "json", path}));
  if (run.exit_code != 0) return std::nullopt;
  const Json report = tvl::pyjson::loads(run.stdout_text);
  if (!report.contains("streams") || report.at("streams").empty()) return std::nullopt;
  const Json& stream = report.at("streams").at(0);
  if (!stream.contains("nb_frames")) return std::nullopt;
  return md::VideoHeader{*tvl::pyjson::to_int(stream.at("nb_frames")), stream.at("avg_frame_rate").get<std::string>(),
                         stream.at("r_frame_rate").get<std::string>()};
}

void expect_same_header(const std::optional<md::VideoHeader>& got, const std::optional<md::VideoHeader>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) return;
  EXPECT_EQ(got->frame_count, want->frame_count);
  EXPECT_EQ(got->avg_frame_rate, want->avg_frame_rate);
  EXPECT_EQ(got->r_frame_rate, want->r_frame_rate);
}

TEST(InProcessAudio, VideoHeadersMatchFfprobe) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir{"tvl_video_header_"};
  const struct {
    const char* name;
    std::vector<std::string> options;  // ffmpeg output options of a 1 s test picture
    bool stated;                       // the container states a frame count
  } cases[] = {
      {"plain.mp4", {"-r", "30"}, true},
      {"ntsc.mp4", {"-r", "30000/1001"}, true},
      {"with_sound.mov", {"-r", "25", "-c:a", "aac"}, true},
      {"stateless.mkv", {"-r", "30"}, false},
      {"sound_only.wav", {"-vn"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    std::vector<std::string> args = {"-hide_banner", "-nostdin", "-y", "-f", "lavfi", "-i",
                                     "testsrc2=size=64x48:rate=30:duration=1", "-f", "lavfi", "-i",
                                     "sine=duration=1", "-c:v", "libx264", "-preset", "ultrafast"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(path);
    run_ok(args);
    const std::optional<md::VideoHeader> got = md::probe_video_header(path);
    EXPECT_EQ(got.has_value(), c.stated);
    expect_same_header(got, ffprobe_video_header(path));
  }
  EXPECT_FALSE(md::probe_video_header(dir.file("missing.mp4")));
  tvl::test::ToolSwap swap(tvl::runtime::ffmpeg_exe(), tvl::test::write_fake_tool(dir.path(), "probe", "exit 1"));
  EXPECT_FALSE(md::probe_video_header(dir.file("plain.mp4")));
}

// A 6-channel WAV of libsndfile and a video-only file: inputs whose layout
// or stream list the tools read in their own way.
TEST(InProcessAudio, UnusualInputs) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir{"tvl_decode_"};
  const std::string six = dir.file("six.wav");
  tvl::test::write_wav(six, 9000, 32000, 6, SF_FORMAT_PCM_16,
                       [](std::size_t i) { return static_cast<float>(i % 97) / 200.0f - 0.2f; });
  const std::string out = dir.file("cli.wav");
  run_ok({"-hide_banner", "-nostdin", "-y", "-i", six, "-map", "0:a:0", "-vn", "-ac", "2", "-ar", "44100", "-c:a",
          "pcm_f32le", out});
  const std::optional<md::PcmAudio> got = md::convert_audio_file(six, conversions()[0].conversion);
  ASSERT_TRUE(got);
  EXPECT_TRUE(bitwise_equal(got->samples, read_back(out).data));
  EXPECT_EQ(md::probe_reported_duration(six), ffprobe_duration(six));

  const std::string video = dir.file("picture.mp4");
  tvl::test::make_test_video(video, 1.0, 30, 64, 48, false);
  EXPECT_FALSE(md::convert_audio_file(video, conversions()[0].conversion));  // no audio: ffmpeg's own error
  EXPECT_EQ(md::probe_reported_duration(video), ffprobe_duration(video));    // the container's duration
  EXPECT_FALSE(md::convert_audio_file(dir.file("missing.wav"), conversions()[0].conversion));
  EXPECT_FALSE(md::probe_reported_duration(dir.file("missing.wav")));
}

// Only the programs of the library build are stood in for: stand-in
// scripts, a wrapper around the real tool and a program of another build
// make the tools run; an exact copy of the real program is the same build.
TEST(InProcessAudio, OnlyForTheLibraryBuild) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir{"tvl_decode_"};
  const std::string wav = dir.file("a.wav");
  tvl::test::make_sine_wav(wav, 0.2, 44100, 2);
  ASSERT_TRUE(md::convert_audio_file(wav, conversions()[0].conversion));
  // The real program's file, and a copy of it with one byte of its version changed.
  std::string real;
  for (const std::string& candidate : tvl::proc::exec_candidates(tvl::runtime::ffmpeg_exe())) {
    if (real.empty() && ::access(candidate.c_str(), X_OK) == 0) real = candidate;
  }
  ASSERT_FALSE(real.empty());
  std::string program = tvl::fs::read_file(real);
  const auto copy_as = [&](const std::string& name, const std::string& bytes) {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string copy = copy_as("ffmpeg_copy", program);
  const std::size_t version = program.find(av_version_text());
  ASSERT_NE(version, std::string::npos);
  program[version + av_version_text().size() - 1] ^= 1;
  const struct {
    const char* name;
    std::string tool;
    bool same;
  } cases[] = {
      {"failing", tvl::test::write_fake_tool(dir.path(), "failing", "exit 1"), false},
      {"wrapper", tvl::test::write_fake_tool(dir.path(), "wrapper", "exec '" + real + "' \"$@\""), false},
      {"other build", copy_as("ffmpeg_other", program), false},
      {"missing", dir.file("none"), false},
      {"copy", copy, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(md::same_library_build(c.tool, "ffmpeg"), c.same);
    tvl::test::ToolSwap swap(c.tool, tvl::runtime::ffprobe_exe());
    EXPECT_EQ(md::convert_audio_file(wav, conversions()[0].conversion).has_value(), c.same);
  }
  EXPECT_TRUE(md::same_library_build(tvl::runtime::ffmpeg_exe(), "ffmpeg"));
  EXPECT_TRUE(md::same_library_build(tvl::runtime::ffprobe_exe(), "ffprobe"));
  EXPECT_FALSE(md::same_library_build(tvl::runtime::ffmpeg_exe(), "ffprobe"));
  {
    tvl::test::ToolSwap swap(tvl::runtime::ffmpeg_exe(), tvl::test::write_fake_tool(dir.path(), "probe", "exit 1"));
    EXPECT_FALSE(md::probe_reported_duration(wav));
  }
}
