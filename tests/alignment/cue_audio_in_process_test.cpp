// The cue audio of the render side made in the process against the same
// work done by the tools: a pass-through stand-in (the real ffmpeg/ffprobe,
// except that it does not answer "-version") makes every step run the tools
// as before. Prepared cues, speed-ups, stretches, standardised copies, the
// simple mix and the timeline preparation come out sample for sample the
// same, with the same lines in the same order and the same per-cue errors.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "main/render_settings.hpp"
#include "alignment/prepared_cue_cache.hpp"
#include "alignment/timeline_preparation.hpp"
#include "media/audio_decode.hpp"
#include "media/render_profiles.hpp"
#include "media/time_stretch.hpp"
#include "merge/simple_mix.hpp"
#include "platform/errors.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {
// The profile these renders run under: the default one.
const tvl::media::RenderSettings kRender;
}  // namespace

namespace al = tvl::alignment;
namespace mg = tvl::merge;
using tvl::Json;

namespace {


// The tools in use, made to refuse "-version": the in-process paths decline
// and the tools do the work.
struct ToolsOnly {
  tvl::test::TempDir dir{"tvl_tools_only_"};
  std::optional<tvl::test::ToolSwap> swap;
  ToolsOnly() {
    const auto wrap = [&](const std::string& name, const std::string& real) {
      return tvl::test::write_fake_tool(dir.path(), name,
                                        "[ \"$1\" = -version ] && exit 1\nexec '" + real + "' \"$@\"");
    };
    swap.emplace(wrap("ffmpeg", tvl::runtime::ffmpeg_exe()), wrap("ffprobe", tvl::runtime::ffprobe_exe()));
  }
};

std::vector<float> samples_of(const std::string& path) { return tvl::test::read_wav(path).samples; }

bool same(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Log text with the random parts of temporary names taken out.
std::string masked(const std::string& out) {
  return std::regex_replace(out, std::regex("tvl_[A-Za-z0-9_]+\\.wav|/tvl_tools_only_[A-Za-z0-9_]+"), "<tmp>");
}

struct Dubs {
  tvl::test::TempDir dir{"tvl_dubs_"};
  std::vector<std::string> files;
  Dubs() {
    struct Made {
      const char* name;
      std::vector<std::string> args;
    };
    const Made made[] = {
        {"mono24k.mp3", {"-f", "lavfi", "-i", "sine=f=300:r=24000:d=1.4", "-c:a", "libmp3lame"}},
        {"surround48k.m4a", {"-f", "lavfi", "-i", "sine=f=500:r=48000:d=0.9", "-ac", "6", "-c:a", "aac"}},
        {"stereo16k.wav", {"-f", "lavfi", "-i", "sine=f=700:r=16000:d=1.1", "-ac", "2", "-c:a", "pcm_s16le"}},
        {"float8k.wav", {"-f", "lavfi", "-i", "sine=f=900:r=8000:d=0.7", "-c:a", "pcm_f32le"}},
        // Two channels that are not left and right: their WAV keeps the layout.
        {"centre_back.wav",
         {"-f", "lavfi", "-i", "sine=f=400:r=22050:d=0.8", "-af", "pan=FC+BC|c0=c0|c1=0.5*c0", "-c:a", "pcm_s16le"}},
    };
    for (const Made& m : made) {
      std::vector<std::string> argv = {tvl::runtime::ffmpeg_exe(), "-hide_banner", "-nostdin", "-y", "-loglevel", "error"};
      argv.insert(argv.end(), m.args.begin(), m.args.end());
      argv.push_back(dir.file(m.name));
      if (tvl::proc::run(argv).exit_code != 0) ADD_FAILURE() << m.name;
      files.push_back(dir.file(m.name));
    }
    std::ofstream(dir.file("not_audio.wav")) << "plain text";
  }
};
Dubs& dubs() {
  static Dubs d;  // removed at exit
  return d;
}

}  // namespace

// Every cue tool, once in the process and once through the tools.
TEST(CueAudioInProcess, ToolsGiveTheSameSamples) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir work{"tvl_inproc_"};
  for (std::size_t i = 0; i < dubs().files.size(); ++i) {
    const std::string& dub = dubs().files[i];
    SCOPED_TRACE(dub);
    struct Result {
      std::int64_t prepared_frames = 0, sped_frames = 0;
      std::vector<float> prepared, sped, stretched, standardised;
      tvl::media::LogLines stretch_lines;
    } r[2];
    for (int tools = 0; tools < 2; ++tools) {
      std::optional<ToolsOnly> only;
      if (tools) only.emplace();
      // The first round is really made in the process, the second by the tools.
      EXPECT_EQ(tvl::media::convert_audio_file(dub, {"", 2, 44100, tvl::media::PcmCodec::F32}).has_value(), !tools);
      const std::string base = work.file(std::to_string(i) + "_" + std::to_string(tools));
      r[tools].prepared_frames = al::prepare_tts_audio_pcm(dub, base + "_prepared.wav", 1.2);
      r[tools].prepared = samples_of(base + "_prepared.wav");
      r[tools].sped_frames = al::apply_micro_speedup(base + "_prepared.wav", 1.07, base + "_sped.wav");
      r[tools].sped = samples_of(base + "_sped.wav");
      ASSERT_TRUE(tvl::media::align_audio(dub, base + "_stretched.wav", 0.45, &r[tools].stretch_lines));
      r[tools].stretched = samples_of(base + "_stretched.wav");
      r[tools].standardised = mg::read_standardised(dub, "_std.wav");
      for (std::string& line : r[tools].stretch_lines) {
        const std::size_t at = line.find(base);
        if (at != std::string::npos) line.replace(at, base.size(), "<base>");
      }
    }
    EXPECT_EQ(r[0].prepared_frames, r[1].prepared_frames);
    EXPECT_TRUE(same(r[0].prepared, r[1].prepared));
    EXPECT_EQ(r[0].sped_frames, r[1].sped_frames);
    EXPECT_TRUE(same(r[0].sped, r[1].sped));
    EXPECT_TRUE(same(r[0].stretched, r[1].stretched));
    EXPECT_TRUE(same(r[0].standardised, r[1].standardised));
    EXPECT_EQ(r[0].stretch_lines, r[1].stretch_lines);
  }
  // An input that is no audio at all keeps the tools' own errors.
  const std::string bad = dubs().dir.file("not_audio.wav");
  const std::string decode_error =
      tvl::test::error_of([&] { al::prepare_tts_audio_pcm(bad, work.file("x.wav"), 1.2); });
  EXPECT_EQ(decode_error.rfind("TTS 音频解码失败 (exit 1):\n", 0), 0u) << decode_error;
  EXPECT_EQ(tvl::test::error_of([&] { mg::read_standardised(bad, "_std.wav"); }),
            "ffmpeg error (see stderr output for detail)");
}

// The simple mix of a cue list (stretched, plain, failing and skipped cues,
// overlaps) is the same buffer with the same log both ways, whatever the
// number of threads.
TEST(CueAudioInProcess, SimpleMixMatchesTheTools) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  Json cues = Json::array();
  const double starts[] = {0.0, 0.5, 1.0, 1.2, 1.6};
  for (std::size_t i = 0; i < dubs().files.size(); ++i) {
    cues.push_back({{"start", starts[i]}, {"duration", 0.6}, {"path", dubs().files[i]}});
  }
  cues.push_back({{"start", 2.0}, {"end", 2.5}, {"path", dubs().dir.file("not_audio.wav")}});
  cues.push_back({{"start", 2.2}, {"end", 2.5}, {"path", dubs().dir.file("missing.wav")}});
  cues.push_back({{"start", 9.0}, {"end", 9.5}, {"path", dubs().files[0]}});
  std::string reference_log;
  std::vector<float> reference;
  for (const char* profile : {"compatible", "fast"}) {
    const tvl::media::RenderSettings render = tvl::main::decode_render_profile(std::string(profile), std::nullopt);
    for (int tools = 0; tools < 2; ++tools) {
      SCOPED_TRACE(std::string(profile) + (tools ? " / tools" : " / in process"));
      std::optional<ToolsOnly> only;
      if (tools) only.emplace();
      mg::MixBuffer mix(mg::mix_frame_count(3.0));
      mg::MixTally tally;
      const std::string log =
          masked(tvl::test::capture_output([&] { tally = mg::mix_cues(render, mix, al::decode_cue_list(cues), true, 1.2); }).out);
      // Five cues mixed, one past the end skipped; the first of the two that
      // failed is the one that is no audio.
      EXPECT_EQ(tally.mixed, 5u);
      EXPECT_EQ(tally.skipped, 1u);
      EXPECT_EQ(tally.not_mixed, 2u);
      EXPECT_EQ(tally.first_index, 5u);
      EXPECT_EQ(tally.first_failure, "ffmpeg error (see stderr output for detail)");
      if (reference.empty()) {
        reference = mix.samples;
        reference_log = log;
        continue;
      }
      EXPECT_TRUE(same(mix.samples, reference));
      EXPECT_EQ(log, reference_log);
    }
  }
  for (const char* line :
       {"[Mixer] Segment 0 dynamically aligned: 1.46s -> 0.60s\n", "[Mixer] Error processing segment ",
        "Error probing audio: ", "[Mixer] Warning: Segment 7 starts after video ends. Skipping.\n"}) {
    EXPECT_NE(reference_log.find(line), std::string::npos) << line << reference_log;
  }
}

// The timeline preparation of the exact merge (with its speed-ups encoded):
// the same plan, the same prepared files and the same lines both ways.
TEST(CueAudioInProcess, TimelinePreparationMatchesTheTools) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
  tvl::test::TempDir work{"tvl_inproc_timeline_"};
  const std::string video = work.file("v.mp4");
  tvl::test::make_test_video(video, 4.0, 30, 64, 48, false);
  Json cues = Json::array();
  const double starts[] = {0.2, 1.7, 2.6, 3.4, 1.0};
  for (std::size_t i = 0; i < dubs().files.size(); ++i) {
    cues.push_back({{"start", starts[i]}, {"duration", 0.7}, {"path", dubs().files[i]}, {"text", "t"}});
  }
  std::string logs[2];
  std::vector<std::vector<float>> prepared[2];
  Json plans[2];
  for (int tools = 0; tools < 2; ++tools) {
    std::optional<ToolsOnly> only;
    if (tools) only.emplace();
    const std::string job = work.file(tools ? "job_tools" : "job_inproc");
    std::filesystem::create_directories(job);
    const al::CueList decoded = al::decode_cue_list(cues);
    logs[tools] = tvl::test::capture_output([&] {
                    const al::PreparedTimeline t =
                        al::detail::prepare_advanced_timeline(kRender, video, decoded, job, 1.2, true);
                    plans[tools] = Json::array();
                    for (const auto& [index, path] : t.prepared_audio) {
                      plans[tools].push_back(t.plan.cues()[static_cast<std::size_t>(index)].audio_samples());
                      prepared[tools].push_back(samples_of(path));
                    }
                  }).out;
  }
  EXPECT_NE(logs[0].find("[Timeline] 微提速 "), std::string::npos) << logs[0];
  EXPECT_EQ(logs[0], logs[1]);
  EXPECT_EQ(plans[0], plans[1]);
  ASSERT_EQ(prepared[0].size(), prepared[1].size());
  for (std::size_t i = 0; i < prepared[0].size(); ++i) EXPECT_TRUE(same(prepared[0][i], prepared[1][i])) << i;
}
