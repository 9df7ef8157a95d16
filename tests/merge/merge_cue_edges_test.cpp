// Cues at the edges of what the decoders read, through the real executable,
// once with the tools in use read in the process and once through the tools
// themselves (stand-in scripts in front of the real ffmpeg and ffprobe are
// not the library build): a cue of a few samples, cues ffprobe cannot report
// on, and a cue whose header makes it hours long. Both roads give the same
// answers and the same per-cue lines.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "support/backend_runner.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/test_util.hpp"

namespace {

using tvl::Json;
using Env = std::vector<std::pair<std::string, std::string>>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A 16-bit PCM WAV file whose header states any channel count and rate.
std::string pcm_wav_bytes(int channels, std::uint32_t rate, const std::string& data) {
  return tvl::test::wav_header_bytes(1, channels, rate, 2 * channels, 16, "", static_cast<std::uint32_t>(data.size())) +
         data;
}

struct Road {
  const char* name;
  bool tools;
};
const Road kRoads[] = {{"in process", false}, {"tools", true}};

class CueEdges : public ::testing::Test {
 protected:
  tvl::test::TempDir dir{"tvl_cue_edges_"};
  tvl::test::TempDir scratch{"tvl_cue_edges_tmp_"};
  std::string video = dir.file("source.mp4");

  void SetUp() override {
    TVL_SKIP_UNLESS_PROGRAMS("ffmpeg", "ffprobe");
    tvl::test::make_test_video(video, 3.0, 30, 64, 48, true);
    const std::string bin = dir.file("bin");
    tvl::fs::make_dirs(bin);
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      tvl::test::write_fake_tool(bin, tool, "exec '" + tvl::test::program_path(tool) + "' \"$@\"");
    }
  }

  // The environment of a road: the stand-ins first on the search path for
  // the tools' road.
  Env env_of(const Road& road) const {
    Env env = {{"TMPDIR", scratch.path()}};
    if (road.tools) {
      const char* path = std::getenv("PATH");
      env.emplace_back("PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"));
    }
    return env;
  }

  struct Run {
    Json result;
    std::string out;
  };
  Run run(const std::string& action, const Json& cues, const std::vector<std::string>& extra, const Road& road) {
    const std::string ref = dir.file("cues.json");
    tvl::fs::write_file_atomic(ref, tvl::pyjson::dumps(cues));
    tvl::test::BackendRequest req;
    req.args = {"--action", action, "--json", "--input", video, "--ref", ref};
    req.args.insert(req.args.end(), extra.begin(), extra.end());
    req.env = {{"TVL_RUNTIME_DIR", dir.file("runtime")}};
    const Env road_env = env_of(road);
    req.env.insert(req.env.end(), road_env.begin(), road_env.end());
    const tvl::test::BackendResult raw = tvl::test::run_backend(req);
    return {tvl::test::envelope_result(raw.out), raw.out + raw.err};
  }
};

// Sixteen samples at 48 kHz give the resampler nothing to put out: the cue
// is a prepared cue of no sample, as ffmpeg's decode of it is.
TEST_F(CueEdges, CueOfAFewSamplesOnTheExactTimeline) {
  const std::string tiny = dir.file("tiny.wav");
  tvl::test::write_wav(tiny, 16, 48000, 1, SF_FORMAT_PCM_16, [](std::size_t i) { return 0.01f * static_cast<float>(i); });
  const Json cues = Json::array({Json{{"start", 0.5}, {"end", 1.0}, {"path", tiny}, {"text", "hi"}}});
  Json previews[2];
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const Run preview = run("render_timeline_preview", cues, {"--strategy", "freeze_frame"}, road);
    EXPECT_EQ(preview.result["success"], true) << preview.out;
    previews[road.tools] = preview.result;
    const std::string output = dir.file(std::string("merged_") + (road.tools ? "tools" : "inproc") + ".mp4");
    const Run merge = run("merge", cues, {"--strategy", "freeze_frame", "--output", output}, road);
    EXPECT_EQ(merge.result, (Json{{"success", true}, {"output", output}})) << merge.out;
    EXPECT_TRUE(contains(merge.out, "[Timeline] cue=0 source=15 audio=0.000s ")) << merge.out;
    EXPECT_FALSE(contains(merge.out, "Format not recognised")) << merge.out;
  }
  EXPECT_EQ(previews[0], previews[1]);
}

// Files whose decoders ffprobe cannot open: it fails on them, so the simple
// merge reports the cue's measure as failed and mixes it unstretched (or not
// at all, where ffmpeg cannot decode it either), on both roads alike.
TEST_F(CueEdges, CuesFfprobeFailsOnAreNotMeasured) {
  const std::string no_channel = dir.file("no_channel.wav");
  tvl::fs::write_file_atomic(no_channel, pcm_wav_bytes(0, 44100, std::string(8000, '\x11')));
  const std::string many_channels = dir.file("many_channels.wav");
  tvl::fs::write_file_atomic(many_channels, pcm_wav_bytes(65535, 44100, std::string(8000, '\x11')));
  // A MOV whose picture sample entry states 7 bits per pixel of raw RGB.
  const std::string mov = dir.file("broken_picture.mov");
  {
    tvl::test::TempDir made{"tvl_cue_edges_mov_"};
    const std::vector<std::string> argv = {tvl::test::program_path("ffmpeg"), "-v", "error", "-y", "-f", "lavfi",
                                           "-i", "testsrc=s=32x24:r=10:d=1", "-f", "lavfi", "-i", "sine=d=1",
                                           "-c:v", "rawvideo", "-pix_fmt", "rgb24", "-c:a", "pcm_s16le", "-shortest",
                                           made.file("raw.mov")};
    ASSERT_EQ(tvl::proc::run(argv).exit_code, 0);
    std::string bytes = tvl::fs::read_file(made.file("raw.mov"));
    const std::size_t entry = bytes.find("raw ", bytes.find("stsd"));
    ASSERT_NE(entry, std::string::npos);
    bytes[entry + 79] = 7;
    tvl::fs::write_file_atomic(mov, bytes);
  }
  Json cues = Json::array();
  for (const std::string& path : {mov, no_channel, many_channels}) {
    cues.push_back(Json{{"start", 0.2 + 0.8 * static_cast<double>(cues.size())}, {"duration", 0.3}, {"path", path}});
  }
  Run runs[2];
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    runs[road.tools] = run("merge", cues, {"--output", dir.file("merged.mp4")}, road);
    const Run& r = runs[road.tools];
    EXPECT_EQ(count_of(r.out, "Error probing audio: ffprobe error (see stderr output for detail)\n"), 3u) << r.out;
    EXPECT_FALSE(contains(r.out, "dynamically aligned")) << r.out;
    EXPECT_FALSE(contains(r.out, "Aligning: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "[Mixer] Error processing segment " + no_channel + ": ")) << r.out;
    EXPECT_FALSE(contains(r.out, "[Mixer] Error processing segment " + mov)) << r.out;
  }
  EXPECT_EQ(runs[0].result, runs[1].result);
}

// A header that says 1 Hz makes 7201 samples two hours long: the simple
// merge refuses the cue on its measure, before it is stretched or read, on
// both roads; the exact timeline refuses it before decoding it.
TEST_F(CueEdges, CueLongerThanACueCanBeIsRefused) {
  const std::string slow = dir.file("one_hertz.wav");
  tvl::fs::write_file_atomic(slow, pcm_wav_bytes(1, 1, std::string(2 * 7201, '\x10')));
  const std::string refusal = "配音音频过长（超过 7200 秒）: " + slow;
  const Json cues = Json::array({Json{{"start", 0.5}, {"duration", 0.5}, {"path", slow}, {"text", "long"}}});
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    const Run r = run("merge", cues, {"--output", dir.file("merged.mp4")}, road);
    EXPECT_TRUE(contains(r.out, "[Mixer] Error processing segment " + slow + ": " + refusal + "\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Aligning: ")) << r.out;
  }
  const Run preview = run("render_timeline_preview", cues, {"--strategy", "freeze_frame"}, kRoads[0]);
  EXPECT_EQ(preview.result, (Json{{"success", false}, {"error", refusal}})) << preview.out;

  // Unmeasured (no stretching), the simple merge's standardised copy is
  // refused before it is decoded in the process.
  const Run plain = run("merge", cues, {"--output", dir.file("merged.mp4"), "--strategy", ""}, kRoads[0]);
  EXPECT_TRUE(contains(plain.out, "[Mixer] Error processing segment " + slow + ": " + refusal + "\n")) << plain.out;

  // The tools' roads read ffmpeg's decode back: its header is checked before
  // any sample is read. The stand-in writes what ffmpeg writes for this cue
  // (two hours and a second at 44100 Hz: float stereo for the exact
  // timeline, 16-bit stereo for the simple merge) as a sparse file, and runs
  // the real ffmpeg for everything else.
  const auto sparse_wav = [&](const std::string& name, int format, int bytes_per_frame) {
    const std::uint32_t data = 7201u * 44100u * static_cast<std::uint32_t>(bytes_per_frame);
    tvl::fs::write_file_atomic(dir.file("bin/" + name),
                               tvl::test::wav_header_bytes(format, 2, 44100, bytes_per_frame, bytes_per_frame * 4, "", data));
    return std::to_string(44ull + data);
  };
  const std::string float_size = sparse_wav("float_header", 3, 8);
  const std::string pcm_size = sparse_wav("pcm_header", 1, 4);
  tvl::test::write_fake_tool(dir.file("bin"), "ffmpeg",
                             "here=$(dirname \"$0\")\n"
                             "for a; do case \"$a\" in\n"
                             "  *.decoded.wav) cat \"$here/float_header\" > \"$a\"; exec truncate -s " + float_size +
                                 " \"$a\";;\n"
                             "  *_std.wav) cat \"$here/pcm_header\" > \"$a\"; exec truncate -s " + pcm_size +
                                 " \"$a\";;\n"
                             "esac; done\n"
                             "exec '" + tvl::test::program_path("ffmpeg") + "' \"$@\"");
  const Run tools = run("render_timeline_preview", cues, {"--strategy", "freeze_frame"}, kRoads[1]);
  EXPECT_EQ(tools.result, (Json{{"success", false}, {"error", refusal}})) << tools.out;
  const Run tools_plain = run("merge", cues, {"--output", dir.file("merged.mp4"), "--strategy", ""}, kRoads[1]);
  EXPECT_TRUE(contains(tools_plain.out, "[Mixer] Error processing segment " + slow + ": " + refusal + "\n"))
      << tools_plain.out;
}

}  // namespace
