// Inputs at the edges of the in-process readers, against the tools they
// stand for: files ffprobe fails on (a stream whose decoder does not open)
// give no in-process report, so that ffprobe's own failure is what callers
// see; a cue of a few samples keeps the format the command line writes; a
// bounded conversion refuses an input that states more than its bound
// before decoding; and the direct WAV read leaves to the usual way every
// collected data whose content probe reaches the demuxer's request, or that
// starts with an ID3 tag.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/audio_decode.hpp"
#include "media/demuxer_internals.hpp"
#include "media/tools.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/test_util.hpp"

namespace md = tvl::media;

namespace {

// A WAV file of any header values and `data`.
std::string wav_bytes(int tag, int channels, std::uint32_t rate, int block_align, int bits, const std::string& extra,
                      const std::string& data) {
  return tvl::test::wav_header_bytes(tag, channels, rate, block_align, bits, extra,
                                     static_cast<std::uint32_t>(data.size())) +
         data;
}

// Little-endian fields of a format chunk's extra bytes.
std::string le16(int value) { return {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff)}; }

tvl::proc::RunResult run_tool(tvl::media::Tool tool, const std::vector<std::string>& args) {
  return tvl::media::run_tool(tvl::media::tool_command(tool, args));
}

void make(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-nostdin", "-y", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  const tvl::proc::RunResult run = run_tool(tvl::media::Tool::Ffmpeg, all);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
}

// A MOV of raw RGB pictures and PCM sound whose picture sample entry states
// `depth` bits per pixel (24 is the real one).
std::string mov_with_depth(const tvl::test::TempDir& dir, const std::string& name, int depth) {
  const std::string made = dir.file("raw.mov");
  if (!tvl::paths::exists(made)) {
    make({"-f", "lavfi", "-i", "testsrc=s=32x24:r=10:d=0.5", "-f", "lavfi", "-i", "sine=d=0.5", "-c:v", "rawvideo",
          "-pix_fmt", "rgb24", "-c:a", "pcm_s16le", "-shortest", made});
  }
  std::string bytes = tvl::fs::read_file(made);
  // The entry's depth field: 78 bytes past its "raw " format name.
  const std::size_t entry = bytes.find("raw ", bytes.find("stsd"));
  EXPECT_NE(entry, std::string::npos);
  bytes[entry + 78] = static_cast<char>(depth >> 8);
  bytes[entry + 79] = static_cast<char>(depth & 0xff);
  const std::string path = dir.file(name);
  tvl::fs::write_file_atomic(path, bytes);
  return path;
}

}  // namespace

TEST(DecodeRefusals, ReportsOnlyWhereFfprobeReports) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir{"tvl_refusals_"};
  const std::string silence(4000, '\0');
  const std::string ima_extra = le16(2) + le16(505);  // extra size, samples per block
  const struct {
    const char* name;
    std::string bytes;  // empty: a MOV made below
    int depth;          // of the MOV's picture entry
    bool ffprobe_fails;
  } cases[] = {
      {"plain.wav", wav_bytes(1, 1, 44100, 2, 16, "", silence), 0, false},
      {"no_channel.wav", wav_bytes(1, 0, 44100, 2, 16, "", silence), 0, true},
      {"65535_channels.wav", wav_bytes(1, 65535, 44100, 2, 16, "", silence), 0, true},
      {"ima_adpcm_7_bits.wav", wav_bytes(0x11, 1, 44100, 256, 7, ima_extra, silence), 0, true},
      {"ima_adpcm_3_channels.wav", wav_bytes(0x11, 3, 44100, 256, 4, ima_extra, silence), 0, true},
      {"raw_picture.mov", "", 24, false},
      {"broken_picture_entry.mov", "", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    if (c.bytes.empty()) {
      path = mov_with_depth(dir, c.name, c.depth);
    } else {
      tvl::fs::write_file_atomic(path, c.bytes);
    }
    const bool reported =
        run_tool(tvl::media::Tool::Ffprobe, {"-show_format", "-show_streams", "-of", "json", path}).exit_code == 0;
    ASSERT_EQ(reported, !c.ffprobe_fails);
    EXPECT_EQ(md::probe_reported_duration(path).has_value(), reported);
    md::OpenedAudioFile opened(path);
    EXPECT_EQ(opened.reported_duration().has_value(), reported);
    // The frame count read of the video check fails with the same files.
    const bool video_reported =
        run_tool(tvl::media::Tool::Ffprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                             "stream=nb_frames,avg_frame_rate,r_frame_rate", "-of", "json", path})
            .exit_code == 0;
    EXPECT_EQ(video_reported, reported);
    if (!video_reported) {
      EXPECT_FALSE(md::probe_video_header(path));
    }
  }
  EXPECT_TRUE(md::probe_video_header(dir.file("raw_picture.mov")));
}

// A cue of a few samples, which the resampler keeps to itself: the command
// line writes a file of the negotiated format with no frame in it.
TEST(DecodeRefusals, FewSamplesKeepTheFormatOfTheCommandLine) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir{"tvl_refusals_"};
  const struct {
    int rate, channels, frames;
  } inputs[] = {{48000, 1, 16}, {48000, 2, 16}, {32000, 1, 8}, {22050, 1, 16}, {44100, 1, 16}};
  const struct {
    md::AudioConversion conversion;
    std::vector<std::string> options;
  } conversions[] = {
      {{"", 2, 44100, md::PcmCodec::F32}, {"-map", "0:a:0", "-vn", "-ac", "2", "-ar", "44100", "-c:a", "pcm_f32le"}},
      {{"", 2, 44100, md::PcmCodec::S16}, {"-ac", "2", "-acodec", "pcm_s16le", "-ar", "44100"}},
  };
  for (const auto& in : inputs) {
    const std::string source = dir.file("tiny.wav");
    tvl::test::write_wav(source, in.frames, in.rate, in.channels, SF_FORMAT_PCM_16,
                         [](std::size_t i) { return static_cast<float>(i % 7) / 10.0f; });
    for (const auto& c : conversions) {
      SCOPED_TRACE(std::to_string(in.rate) + " Hz, " + std::to_string(in.channels) + " channels, " + c.options.back());
      std::vector<std::string> cli = {"-i", source};
      cli.insert(cli.end(), c.options.begin(), c.options.end());
      cli.push_back(dir.file("cli.wav"));
      make(cli);
      const tvl::test::WavData want = tvl::test::read_wav(dir.file("cli.wav"));
      const std::optional<md::PcmAudio> got = md::convert_audio_file(source, c.conversion);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->channels, want.info.channels);
      EXPECT_EQ(got->sample_rate, want.info.samplerate);
      EXPECT_EQ(got->samples, want.samples);
    }
  }
}

TEST(DecodeRefusals, BoundedConversionRefusesWhatItsInputStates) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir{"tvl_refusals_"};
  // A header that says 1 Hz: 7201 samples are two hours and a second.
  const std::string one_hertz = dir.file("one_hertz.wav");
  tvl::fs::write_file_atomic(one_hertz, wav_bytes(1, 1, 1, 2, 16, "", std::string(2 * 7201, '\x10')));
  const std::string tone = dir.file("tone.wav");
  tvl::test::make_sine_wav(tone, 1.0, 44100, 1);
  const struct {
    std::string path;
    std::string filters;
    double most_seconds;
    bool refused;
  } cases[] = {
      {one_hertz, "", md::MOST_CUE_SECONDS, true},
      {tone, "", 0.5, true},
      {tone, "", 2.0, false},
      {tone, "", 0.0, false},
      // Within the bound as stated, past it as decoded (slowed to 2 s).
      {tone, "atempo=0.5", 1.5, true},
      {tone, "atempo=0.5", 2.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.filters + " / " + std::to_string(c.most_seconds));
    const md::AudioConversion conversion{c.filters, 2, 44100, md::PcmCodec::F32, c.most_seconds};
    const std::string want = "配音音频过长（超过 " + std::to_string(static_cast<long long>(c.most_seconds)) + " 秒）: " + c.path;
    md::OpenedAudioFile opened(c.path);
    if (!c.refused) {
      EXPECT_TRUE(md::convert_audio_file(c.path, conversion));
      EXPECT_TRUE(opened.convert(conversion));
      continue;
    }
    EXPECT_EQ(tvl::test::error_of([&] { md::convert_audio_file(c.path, conversion); }), want);
    ASSERT_TRUE(opened.reported_duration());  // measured first, then converted from the same opening
    EXPECT_EQ(tvl::test::error_of([&] { opened.convert(conversion); }), want);
  }
}

// The direct read's content probe over collected bytes. An MP3 stream after
// a few other bytes scores 25 until more than 200 of its frames are seen,
// then exactly the demuxer's request (50); 16-bit PCM scores nothing, but
// bytes that begin with "ID3" are left to the usual way, whose probe skips
// the tag. A build without the direct read declines every time.
TEST(DecodeRefusals, DirectReadDeclinesAtTheRequestAndOnATag) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir dir{"tvl_refusals_"};
  make({"-f", "lavfi", "-i", "aevalsrc=0.4*sin(220*2*PI*t)|0.4*sin(440*2*PI*t):s=44100:d=9", "-c:a", "libmp3lame",
        "-b:a", "96k", "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3", dir.file("a.mp3")});
  const std::string mp3 = "\x55\x55\x55\x55" + tvl::fs::read_file(dir.file("a.mp3"));
  tvl::test::make_sine_wav(dir.file("tone.wav"), 1.0, 44100, 2);
  const std::string wav = tvl::fs::read_file(dir.file("tone.wav"));
  const std::string pcm = wav.substr(wav.find("data") + 8);
  ASSERT_GT(mp3.size(), 65536u);
  ASSERT_GT(pcm.size(), 65536u);
  const struct {
    const char* name;
    std::string data;
    bool declines;
  } cases[] = {
      {"MP3 frames scoring 25", mp3.substr(0, 32768), false},
      {"MP3 frames scoring exactly the request", mp3.substr(0, 65536), true},
      {"PCM", pcm.substr(0, 65536), false},
      {"PCM that starts with ID3", "ID3" + pcm.substr(3, 65533), true},
      {"PCM with ID3 further on", pcm.substr(0, 4) + "ID3" + pcm.substr(7, 65529), false},
  };
  const bool built = md::detail::wav_direct_read_built();
  for (const auto& c : cases) EXPECT_EQ(md::detail::direct_read_declines(c.data), c.declines || !built) << c.name;
}
