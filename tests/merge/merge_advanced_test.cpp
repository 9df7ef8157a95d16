/*
 * Checks the merge that lays dubbed cues over a video, from its small parts up to whole runs. Some
 * tests compare progress values, filter text and mux arguments directly. The others start a copy
 * of the backend executable on generated media: the preview action gives the plan, the merge
 * action renders it, and ffprobe and ffmpeg read the result back for comparison with that plan.
 * Forced failures must leave an existing target as it was and no temporary files behind. The last
 * test rebuilds the same merge from its separate steps and demands identical frames and audio.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/render_settings.hpp"
#include "alignment/master_track.hpp"
#include "alignment/timeline_preparation.hpp"
#include "interpolation/trusted_runtime.hpp"
#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "merge/master_mux.hpp"
#include "merge/segmented_render.hpp"
#include "merge/source_segments.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"
#include "support/backend_runner.hpp"
#include "support/media.hpp"
#include "support/rife_runtime.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {
// The profile these renders run under: the default one.
const tvl::media::RenderSettings kRender;
}  // namespace

namespace {

using tvl::Json;
using tvl::test::TempDir;
using namespace tvl::merge;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns the text after each progress mark in printed order, repeats kept. The mark with its
// space is 11 characters, so "[PROGRESS] 70" gives "70".
std::vector<std::string> progress_values(const std::string& out) {
  std::vector<std::string> values;
  for (const std::string& line : tvl::test::split_lines(out)) {
    if (line.rfind("[PROGRESS] ", 0) == 0) values.push_back(line.substr(11));
  }
  return values;
}

// The expected values fit 15 + 55 * (p + 1) / chunks, rounded down, with p counted from 0. For 3
// chunks that is 15 + 18 = 33, 15 + 36 = 51 and 15 + 55 = 70.
TEST(SegmentedRender, ProgressAfterEachChunk) {
  struct Case {
    std::size_t chunks;
    std::vector<int> printed;  // the distinct values in order
  };
  const std::vector<Case> cases = {{3, {33, 51, 70}}, {1, {70}}, {2, {42, 70}}};
  for (const Case& c : cases) {
    std::vector<int> printed;
    for (std::size_t p = 0; p < c.chunks; ++p) {
      const int v = segment_progress(p, c.chunks);
      if (printed.empty() || printed.back() != v) printed.push_back(v);
    }
    EXPECT_EQ(printed, c.printed) << c.chunks;
  }
  EXPECT_EQ(segment_progress(0, 56), 15);
  EXPECT_EQ(segment_progress(55, 56), 70);
  std::vector<int> many;
  for (std::size_t p = 0; p < 5000; ++p) {
    const int v = segment_progress(p, 5000);
    if (many.empty() || many.back() != v) many.push_back(v);
  }
  // There are 56 whole numbers from 15 to 70, so this count and the two ends fit a rise that skips
  // none of them.
  EXPECT_EQ(many.size(), 56u);
  EXPECT_EQ(many.front(), 15);
  EXPECT_EQ(many.back(), 70);
}

TEST(SegmentedRender, ConcatFilter) {
  // settb and setpts=N give frame n the time n / 30 whatever times the clips carried. tpad then
  // repeats the last frame without end and trim stops after 115 frames, so a short input is filled
  // up and a long one is cut to the exact count.
  EXPECT_EQ(concat_video_filter(115, 30, false, ""),
            "settb=expr=1/30,setpts=N,fps=fps=30:start_time=0:round=near,tpad=stop=-1:stop_mode=clone,"
            "trim=end_frame=115,settb=expr=1/30,setpts=N");
  // The flag adds the pixel format and the BT.709 marks; setparams marks the frames without
  // converting them. The subtitle filter comes last, when frame times already count from the start
  // of the timeline.
  EXPECT_EQ(concat_video_filter(7, 30, true, "ass=_timeline_subtitles.ass"),
            "settb=expr=1/30,setpts=N,fps=fps=30:start_time=0:round=near,tpad=stop=-1:stop_mode=clone,"
            "trim=end_frame=7,settb=expr=1/30,setpts=N,format=yuv420p,setparams=range=limited:"
            "color_primaries=bt709:color_trc=bt709:colorspace=bt709,ass=_timeline_subtitles.ass");
  TempDir dir{"tvl_concat_"};
  EXPECT_EQ(tvl::test::error_of([&] { concat_timeline_clips(kRender, {}, 10, dir.file("o.mp4"), 30, dir.path()); }),
            "没有可拼接的视频片段");
}

TEST(MasterMux, ArgumentsWithAndWithoutMusic) {
  TempDir dir{"tvl_mux_"};
  const std::string music = dir.file("music.wav");
  tvl::test::make_silence_wav(music, 0.1);
  // A folder with a WAV name exists as a path but is no music file, so the arguments must come out
  // as those without music.
  tvl::fs::make_dirs(dir.file("folder.wav"));
  const std::vector<std::string> tail = {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-ar", "44100", "-ac", "2",
                                         "-shortest", "-movflags", "+faststart", "rel/out.mp4"};
  // The dub is the first input of amix, so duration=first ends the mix with the dub, not with the
  // music. normalize=0 keeps amix from scaling the inputs down, and the limiter then holds the sum
  // at 0.98.
  auto graph = [](const std::string& volume) {
    return "[1:a:0]asetpts=PTS-STARTPTS,aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo[tts];"
           "[2:a:0]asetpts=PTS-STARTPTS,aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,volume=" +
           volume + "[bgm];[tts][bgm]amix=inputs=2:duration=first:dropout_transition=0:normalize=0,"
                    "alimiter=limit=0.98[aout]";
  };
  struct Case {
    std::optional<std::string> bgm;
    double volume;
    std::string want_volume;  // empty: no music
  };
  // A volume below zero is raised to 0, one above 1 is kept, and NaN falls back to 0.3. With a
  // folder, a missing file, an empty path or no path the volume does not matter, as no music input
  // is added.
  const std::vector<Case> cases = {{music, 0.3, "0.300000"},    {music, -2.0, "0.000000"},
                                   {music, 1.25, "1.250000"},   {music, NAN, "0.300000"},
                                   {dir.file("folder.wav"), 0.3, ""}, {dir.file("missing.wav"), 0.3, ""},
                                   {std::string(), 0.3, ""},    {std::nullopt, 0.3, ""}};
  for (const Case& c : cases) {
    std::vector<std::string> want = {"-i", tvl::paths::abspath("v.mp4"), "-i", tvl::paths::abspath("a.wav")};
    if (c.want_volume.empty()) {
      want.insert(want.end(), {"-map", "0:v:0", "-map", "1:a:0"});
    } else {
      want.insert(want.end(), {"-i", music, "-filter_complex", graph(c.want_volume), "-map", "0:v:0", "-map", "[aout]"});
    }
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(master_mux_arguments("v.mp4", "a.wav", "rel/out.mp4", c.bgm, c.volume), want)
        << c.bgm.value_or("<none>") << " " << c.volume;
  }
}

// ---- Through the real executable ------------------------------------------

struct Probe {
  long frames = -1;
  std::string rate;
  long audio_samples = -1;
  std::string audio;  // codec,rate,channels
  std::string colour;
};

// key=value lines of one ffprobe stream entry.
std::map<std::string, std::string> stream_fields(const std::string& path, const std::string& stream,
                                                 const std::string& entries, bool count = false) {
  namespace m = tvl::media;
  // The exit code is not looked at: a probe that prints no key=value lines yields an empty map.
  // Counting frames decodes the whole stream, so it is done only on request.
  std::vector<std::string> args = {"-v", "error", "-select_streams", stream};
  if (count) args.push_back("-count_frames");
  args.insert(args.end(), {"-show_entries", "stream=" + entries, "-of", "default=nw=1", path});
  std::map<std::string, std::string> fields;
  for (const std::string& line : tvl::test::split_lines(m::run_tool(m::tool_command(m::Tool::Ffprobe, args)).stdout_text)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return fields;
}

Probe probe(const std::string& path) {
  namespace m = tvl::media;
  Probe p;
  // The map is not const, because operator[] adds an empty string for a field that ffprobe did not
  // print; the test for empty keeps stol from throwing on it.
  auto v = stream_fields(path, "v:0", "nb_read_frames,r_frame_rate,color_range,color_space", true);
  if (!v["nb_read_frames"].empty()) p.frames = std::stol(v["nb_read_frames"]);
  p.rate = v["r_frame_rate"];
  p.colour = v["color_range"] + "/" + v["color_space"];
  auto a = stream_fields(path, "a:0", "codec_name,sample_rate,channels");
  p.audio = a["codec_name"] + "," + a["sample_rate"] + "," + a["channels"];
  const auto pcm = m::run_tool(
      m::tool_command(m::Tool::Ffmpeg, {"-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac", "2", "-"}));
  // Two channels of 16 bits make 4 bytes per sample, so 176400 bytes are 44100 samples, one
  // second.
  if (pcm.exit_code == 0) p.audio_samples = static_cast<long>(pcm.stdout_text.size() / 4);
  return p;
}

// Luma of frame k (0-based) of a video.
std::string luma_frame(const std::string& path, long k) {
  namespace m = tvl::media;
  // The comma inside eq() is escaped, as a bare one would end the select filter. Gray output is
  // one byte per pixel, so a 64x48 frame is 3072 bytes.
  const auto r = m::run_tool(m::tool_command(
      m::Tool::Ffmpeg, {"-v", "error", "-i", path, "-vf", "select=eq(n\\," + std::to_string(k) + ")", "-frames:v", "1",
                        "-f", "rawvideo", "-pix_fmt", "gray", "-"}));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

// Mean absolute luma difference of frame k of two videos.
double frame_difference(const std::string& a, const std::string& b, long k) {
  const std::string x = luma_frame(a, k);
  const std::string y = luma_frame(b, k);
  EXPECT_EQ(x.size(), y.size());
  if (x.empty() || x.size() != y.size()) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // char may be signed, in which case a luma of 200 would read as -56; the cast to unsigned char
    // comes first for that reason.
    sum += std::abs(static_cast<int>(static_cast<unsigned char>(x[i])) - static_cast<unsigned char>(y[i]));
  }
  return sum / static_cast<double>(x.size());
}

// Largest absolute sample (full scale 1.0) of the audio between two times.
double audio_peak(const std::string& path, double from, double to) {
  namespace m = tvl::media;
  const auto r = m::run_tool(m::tool_command(
      m::Tool::Ffmpeg, {"-v", "error", "-i", path, "-map", "0:a:0", "-af",
                        "atrim=start=" + std::to_string(from) + ":end=" + std::to_string(to), "-f", "s16le", "-"}));
  double peak = 0;
  // Goes through the channels as they lie interleaved and leaves out an odd byte at the end.
  // memcpy reads the two bytes without needing them aligned, in the machine's own byte order,
  // which has to be little-endian to match s16le.
  for (std::size_t i = 0; i + 1 < r.stdout_text.size(); i += 2) {
    std::int16_t v = 0;
    std::memcpy(&v, r.stdout_text.data() + i, 2);
    peak = std::max(peak, std::abs(static_cast<double>(v)) / 32768.0);
  }
  return peak;
}

// One app folder for the whole file: the executable (copied, so the folder
// it runs from holds a manifest that trusts the stand-in interpolator) and
// the ffmpeg stand-in of the test support (failing, cutting or blocking on
// request).
struct App {
  TempDir dir{"tvl_merge_app_"};
  std::string exe = dir.file("tovalin-backend");
  std::string rife = dir.file("rife");
  App() {
    std::filesystem::copy_file(tvl::test::backend_executable(false), exe);
    ::chmod(exe.c_str(), 0755);
    tvl::test::make_rife_runtime(rife);
    std::ofstream(dir.file("macos-rife-manifest.json"))
        << tvl::test::rife_manifest_for(rife, tvl::test::rife_runtime_files(),
                                        tvl::interpolation::current_rife_platform_word());
    tvl::fs::make_dirs(dir.file("ffmpeg/bin"));
    const std::string wrapper = dir.file("ffmpeg/bin/ffmpeg");
    tvl::test::write_ffmpeg_stand_in(wrapper);
  }
};
const App& app() {
  // Built on the first call and shared by the tests that follow, so the executable is copied and
  // the runtime made once per process.
  static const App a;
  return a;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folders, media
// and interpolator log. A test writes its cues with write_cues, and merge_ok then asks for the
// plan, runs the merge and compares the two; tests that force a failure call run and expect_clean
// themselves.
class ExactMerge : public ::testing::Test {
 protected:
  TempDir dir{"tvl_exact_merge_"};
  // Given to the executable as TMPDIR, apart from the media, so that expect_clean can look for
  // leftovers there.
  TempDir tmp{"tvl_exact_merge_tmp_"};
  std::string runtime = dir.file("runtime");
  std::string video = dir.file("source.mp4");
  std::string long_cue = dir.file("long.wav");
  std::string short_cue = dir.file("short.wav");
  std::string tiny_cue = dir.file("tiny.wav");
  std::string music = dir.file("music.wav");
  std::string argv_log = dir.file("rife_argv.log");

  void SetUp() override {
    tvl::fs::make_dirs(runtime);
    tvl::test::make_test_video(video, 3.0, 30, 64, 48, true);
    tvl::test::make_sine_wav(long_cue, 1.6, 24000, 1, 330);
    tvl::test::make_sine_wav(short_cue, 0.4, 44100, 2, 550);
    // 0.03 s is shorter than one frame at 30 fps (0.033 s), so this dub fits a cue of 0.034 s
    // without stretching.
    tvl::test::make_sine_wav(tiny_cue, 0.03, 44100, 2, 500);
    tvl::test::make_sine_wav(music, 5.0, 48000, 2, 220);
  }

  // Writing under the same name replaces the earlier cues, so a test that needs two lists passes a
  // second name.
  std::string write_cues(const Json& cues, const std::string& name = "cues.json") {
    const std::string path = dir.file(name);
    tvl::fs::write_file_atomic(path, tvl::pyjson::dumps(cues));
    return path;
  }
  // One cue runs long (1.6 s of dub before the next cue 0.8 s later), one fits.
  Json stretched_cues() const {
    return Json::array({{{"start", 0.5}, {"end", 1.0}, {"path", long_cue}, {"text", "first line"}},
                        {{"start", 1.3}, {"end", 2.0}, {"path", short_cue}, {"text", "second"}}});
  }
  Json fitting_cues() const {
    return Json::array({{{"start", 0.5}, {"end", 1.2}, {"path", short_cue}, {"text", "only"}}});
  }

  struct Run {
    Json result;
    std::string out;
  };
  // Starts the copied executable with one action, its folders redirected into the fixture. The
  // result is taken from standard output alone, while out holds standard output followed by
  // standard error, so the order of lines between the two streams cannot be read from it.
  Run run(const std::string& action, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    tvl::test::BackendRequest req;
    req.executable = app().exe;
    req.args = {"--action", action, "--json"};
    req.args.insert(req.args.end(), args.begin(), args.end());
    req.env = {{"TVL_RUNTIME_DIR", runtime}, {"TMPDIR", tmp.path()}, {"TVL_RIFE_DIR", app().rife},
               {"RIFE_STANDIN_ARGV_LOG", argv_log}};
    req.env.insert(req.env.end(), env.begin(), env.end());
    const auto raw = tvl::test::run_backend(req);
    Run r{nullptr, raw.out + raw.err};
    r.result = tvl::test::envelope_result(raw.out);
    return r;
  }
  // The result carries the plan: total_frames, total_samples, chunks and cues. It has to be asked
  // for with the same cues and strategy as the merge it is compared with.
  Json preview(const std::string& ref, const std::string& strategy) {
    const Run r = run("render_timeline_preview", {"--input", video, "--ref", ref, "--strategy", strategy});
    EXPECT_EQ(r.result.value("success", false), true) << r.out;
    return r.result;
  }
  // A merge that must succeed and match the preview's frame count.
  Run merge_ok(const std::string& ref, const std::string& strategy, const std::string& output,
               const std::vector<std::string>& extra = {}) {
    const Json plan = preview(ref, strategy);
    std::vector<std::string> args = {"--input", video, "--ref", ref, "--strategy", strategy, "--output", output};
    args.insert(args.end(), extra.begin(), extra.end());
    Run r = run("merge", args);
    EXPECT_EQ(r.result, (Json{{"success", true}, {"output", output}})) << r.out;
    const Probe p = probe(output);
    EXPECT_EQ(p.frames, plan["total_frames"].get<long>()) << strategy;
    EXPECT_EQ(p.rate, "30/1");
    EXPECT_EQ(p.audio, "aac,44100,2");
    // AAC ends on a whole 1024-sample frame.
    const long samples = plan["total_samples"].get<long>();
    // For a plan of 132300 samples (3 s), 130 frames of 1024 are the first to cover them and give
    // 133120, which is 820 more and so under the limit.
    EXPECT_GE(p.audio_samples, samples);
    EXPECT_LT(p.audio_samples, samples + 1024);
    expect_clean(output);
    return r;
  }
  // Job folders are looked for in two places, the runtime cache and the temporary folder. Beside
  // the output, for kept.mp4, neither _kept_render_tmp.mp4 nor a name like
  // _kept_123_abcdefgh_render_tmp.mp4 may remain.
  void expect_clean(const std::string& output) {
    for (const std::string& root : {runtime + "/.cache/render-workspaces", tmp.path() + "/tvl-render-workspaces"}) {
      for (const std::string& name : tvl::test::files_in(root)) EXPECT_NE(name.rfind("job-", 0), 0u) << root << name;
    }
    const std::string stem = tvl::paths::splitext(tvl::paths::basename(output)).first;
    EXPECT_FALSE(tvl::paths::exists(tvl::paths::join(tvl::paths::dirname(output), "_" + stem + "_render_tmp.mp4")));
    // The stem goes into the pattern as it is, so output names in these tests must have no
    // characters with a meaning in a regex.
    const std::regex own("_" + stem + "_[0-9]+_[a-z0-9_]{8}_render_tmp\\.mp4");
    for (const std::string& name : tvl::test::files_in(tvl::paths::dirname(output))) {
      EXPECT_FALSE(std::regex_match(name, own)) << name;
    }
  }
  // A log that does not exist cannot be opened and yields no lines, so it counts as 0 runs.
  long interpolator_runs() const {
    std::ifstream in(argv_log);
    long n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
};

TEST_F(ExactMerge, FreezeFrameSinglePassWithSubtitlesAndMusic) {
  // A fitting cue at 1.2 s (nothing to borrow), then one that runs long.
  const std::string ref = write_cues(
      Json::array({{{"start", 1.2}, {"end", 1.8}, {"path", short_cue}, {"text", "first line"}},
                   {{"start", 2.0}, {"end", 2.4}, {"path", long_cue}, {"text", "second"}}}));
  const std::string out = dir.file("dubbed.mp4");
  const Run r = merge_ok(ref, "freeze_frame", out,
                         {"--subtitle_style", "{\"enabled\": true}", "--bgm_path", music, "--bgm_volume", "0.5"});
  // A single pass reports no chunks, so 15 is followed directly by 70.
  EXPECT_EQ(progress_values(r.out), (std::vector<std::string>{"5", "15", "70", "82", "95", "100"})) << r.out;
  for (const char* line : {"[AdvancedMerge] Starting with strategy: freeze_frame\n",
                           "[AdvancedMerge] Burning subtitles in the final timeline encode ...\n",
                           "[Subtitles] Canvas 64x48\n", "Advanced merge complete: "}) {
    EXPECT_TRUE(contains(r.out, line)) << line << r.out;
  }
  EXPECT_TRUE(contains(r.out, "[Timeline] cue=0 source=")) << r.out;
  EXPECT_FALSE(contains(r.out, "exceeds single-pass limit"));

  // The same merge without subtitles and music: the subtitles show where the
  // plan puts cue 0's dub, not before it; the music fills the silence before it.
  const std::string plain = dir.file("plain.mp4");
  merge_ok(ref, "freeze_frame", plain);
  const Json cue0 = preview(ref, "freeze_frame")["cues"][0];
  const double start = cue0["audio_start_sample"].get<double>() / 44100.0;
  const double end = cue0["audio_end_sample"].get<double>() / 44100.0;
  // Keeps the checks before the dub meaningful: start - 0.1 leaves at least 0.1 s of sound to
  // measure, and the frame taken before the start has a number of 3 or more.
  ASSERT_GT(start, 0.2);
  // If the dub ran from 1.2 s to 1.6 s, inside would be frame 42, the middle at 1.4 s, and before
  // would be frame 33, three ahead of frame 36.
  const long inside = static_cast<long>((start + end) / 2 * 30);
  const long before = static_cast<long>(start * 30) - 3;
  EXPECT_GT(frame_difference(out, plain, inside), 2.0);
  EXPECT_LT(frame_difference(out, plain, before), 1.0);
  EXPECT_GT(audio_peak(out, 0.0, start - 0.1), 0.02);  // the tone at half gain
  EXPECT_LT(audio_peak(plain, 0.0, start - 0.1), 0.002);
}

TEST_F(ExactMerge, StyleWithoutRetainedTextBurnsNothing) {
  // The only cue with text lies beyond the end of the video.
  const std::string ref = write_cues(Json::array(
      {{{"start", 0.5}, {"end", 1.2}, {"path", short_cue}, {"text", "  "}},
       {{"start", 8.0}, {"end", 9.0}, {"path", short_cue}, {"text", "outside"}}}));
  // The two spaces of the first cue count as no text, so even with the style enabled the subtitle
  // step must be left out.
  const Run r = merge_ok(ref, "frame_blend", dir.file("plain.mp4"), {"--subtitle_style", "{\"enabled\": true}"});
  EXPECT_FALSE(contains(r.out, "Burning subtitles")) << r.out;
  EXPECT_FALSE(contains(r.out, "[Subtitles] Canvas")) << r.out;
}

TEST_F(ExactMerge, FrameBlendBeyondTheSinglePassLimitRendersInSegments) {
  // 135 one-frame cues on a 10 s source: more than 256 chunks, two stretched.
  tvl::test::make_test_video(video, 10.0, 30, 64, 48, true);
  Json cues = Json::array();
  for (int i = 0; i < 135; ++i) {
    // Cue starts are 0.07 s apart, about two frames: one for the cue and one for the gap, which is
    // how 135 cues give more than 256 chunks. The last cue starts at 0.05 + 134 * 0.07 = 9.43 s,
    // inside the 10 s source.
    const double start = 0.05 + i * 0.07;
    cues.push_back({{"start", start}, {"end", start + 0.034}, {"path", i == 7 || i == 100 ? long_cue : tiny_cue},
                    {"text", "c" + std::to_string(i)}});
  }
  const std::string big = write_cues(cues, "many.json");
  const Json big_plan = preview(big, "frame_blend");
  const std::size_t n = big_plan["chunks"].size();
  ASSERT_GT(n, 256u);
  const Run r = merge_ok(big, "frame_blend", dir.file("many.mp4"));
  EXPECT_TRUE(contains(r.out, "[Timeline] " + std::to_string(n) +
                                  " chunks exceeds single-pass limit 256; using bounded segmented render.\n"))
      << r.out;
  const auto values = progress_values(r.out);
  ASSERT_GE(values.size(), 6u);
  // The second 15 comes from the first chunk: with more than 256 chunks its share of the 55 steps
  // is below one.
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 3), (std::vector<std::string>{"5", "15", "15"}));
  EXPECT_EQ(std::vector<std::string>(values.end() - 4, values.end()),
            (std::vector<std::string>{"70", "82", "95", "100"}));
  // Only the last chunk reaches 70. With 271 chunks, the one before it gives 15 + 55 * 270 / 271,
  // rounded down to 69.
  EXPECT_EQ(std::count(values.begin(), values.end(), "70"), 1);
}

TEST_F(ExactMerge, MoreThanAHundredStretchedChunksBeyondTheSinglePassLimit) {
  // 135 one-frame cues with a 0.4 s dub each on a 10 s source: every chunk
  // of a cue stretched, more than the expression parser takes in one flat sum.
  tvl::test::make_test_video(video, 10.0, 30, 64, 48, true);
  Json cues = Json::array();
  for (int i = 0; i < 135; ++i) {
    // Each cue has 0.4 s of dub while cues start 0.07 s apart, so the dub cannot fit before the
    // next cue.
    const double start = 0.05 + i * 0.07;
    cues.push_back({{"start", start}, {"end", start + 0.034}, {"path", short_cue}, {"text", "c" + std::to_string(i)}});
  }
  const std::string many = write_cues(cues, "stretched.json");
  const Json plan = preview(many, "frame_blend");
  ASSERT_GT(plan["chunks"].size(), 256u);
  std::size_t stretched = 0;
  for (const Json& chunk : plan["chunks"]) stretched += chunk["stretch_frames"].get<long>() > 0 ? 1 : 0;
  // The point of the test is a sum with more than a hundred terms, so with fewer stretched chunks
  // it would pass for nothing.
  ASSERT_GT(stretched, 100u);
  const std::string out = dir.file("stretched.mp4");
  const Run r = merge_ok(many, "frame_blend", out);
  EXPECT_EQ(probe(out).frames, plan["total_frames"].get<long>()) << r.out;
}

TEST_F(ExactMerge, RifeThroughTheTrustedInterpolator) {
  // With a stretched chunk: one interpolator run, BT.709 output, subtitles.
  const std::string ref = write_cues(stretched_cues());
  Run r = merge_ok(ref, "rife", dir.file("rife.mp4"), {"--subtitle_style", "{\"enabled\": true}"});
  // merge_ok also asked for a preview, so a count of one shows that the preview does not start the
  // interpolator.
  EXPECT_EQ(interpolator_runs(), 1) << r.out;
  EXPECT_TRUE(contains(r.out, "[Subtitles] Canvas 64x48\n")) << r.out;
  EXPECT_EQ(probe(dir.file("rife.mp4")).colour, "tv/bt709");
  EXPECT_FALSE(contains(r.out, "exceeds single-pass limit"));
  // The segmented renderer's own progress values, one per chunk.
  const std::size_t n = preview(ref, "rife")["chunks"].size();
  // Unlike the single pass, one value is printed per chunk, and equal neighbours are kept, so the
  // list has as many entries between the opening 15 and 82 as the plan has chunks.
  std::vector<std::string> want = {"5", "15"};
  for (std::size_t p = 0; p < n; ++p) want.push_back(std::to_string(segment_progress(p, n)));
  want.insert(want.end(), {"82", "95", "100"});
  EXPECT_EQ(progress_values(r.out), want) << r.out;
  EXPECT_EQ(want[want.size() - 4], "70");

  // Without a stretched chunk the interpolator never starts.
  tvl::fs::remove_file(argv_log);
  // The log was removed just above, so the run of the first merge is not counted again.
  const std::string fit = write_cues(fitting_cues(), "fit.json");
  r = merge_ok(fit, "rife", dir.file("fit.mp4"));
  EXPECT_EQ(interpolator_runs(), 0) << r.out;
  EXPECT_EQ(probe(dir.file("fit.mp4")).colour, "tv/bt709");
}

TEST_F(ExactMerge, RifeWithAFailingFirstProfileTakesTheNext) {
  const std::string ref = write_cues(stretched_cues());
  const Json plan = preview(ref, "rife");
  const std::string out = dir.file("second.mp4");
  const Run r = run("merge", {"--input", video, "--ref", ref, "--strategy", "rife", "--output", out},
                    {{"RIFE_STANDIN_DEVICE_FAIL", "1"}, {"RIFE_STANDIN_PROFILES", "auto"}});
  EXPECT_EQ(r.result, (Json{{"success", true}, {"output", out}})) << r.out;
  // One run for the profile that fails and one for the next, which succeeds.
  EXPECT_EQ(interpolator_runs(), 2) << r.out;
  EXPECT_EQ(probe(out).frames, plan["total_frames"].get<long>());
  expect_clean(out);

  // Every profile failing: the merge fails closed, nothing else stretches.
  const Run bad = run("merge", {"--input", video, "--ref", ref, "--strategy", "rife", "--output", dir.file("no.mp4")},
                      {{"RIFE_STANDIN_FRAME_DELTA", "+1"}});
  // The default of true makes a result without a success key fail the check. The error need only
  // begin with the two nested prefixes; the rest of its text is left open.
  EXPECT_EQ(bad.result.value("success", true), false) << bad.out;
  EXPECT_EQ(bad.result.value("error", "").rfind("视频合并异常: 高级合并异常: ", 0), 0u) << bad.out;
  EXPECT_FALSE(tvl::paths::exists(dir.file("no.mp4")));
  expect_clean(dir.file("no.mp4"));
}

TEST_F(ExactMerge, FailingMuxLeavesTheTargetAndNothingElse) {
  const std::string ref = write_cues(stretched_cues());
  const std::string out = dir.file("kept.mp4");
  tvl::fs::write_file_atomic(out, "old content");
  // The forced failure is tied to the name of the temporary output, which the mux writes, so the
  // picture and the audio are finished before it strikes.
  const Run r = run("merge", {"--input", video, "--ref", ref, "--strategy", "freeze_frame", "--output", out},
                    {{"MERGE_TEST_FAIL_ON", "_render_tmp.mp4"}});
  EXPECT_EQ(r.result, (Json{{"success", false},
                            {"error", "视频合并异常: 高级合并异常: 最终音画封装失败 (exit 3):\nforced failure"}}))
      << r.out;
  EXPECT_TRUE(contains(r.out, "Advanced merge failed: ")) << r.out;
  // The mux writes beside the target, which is replaced only after success, so the old bytes are
  // still there.
  EXPECT_EQ(tvl::fs::read_file(out), "old content");
  expect_clean(out);

  // The temporary output left by a killed run is removed before the merge; a
  // file of the user's with the old shared name is not this run's and stays.
  const std::string orphan =
      dir.file("_kept_" + std::to_string(tvl::test::ended_process_id()) + "_abcdefgh_render_tmp.mp4");
  // The name holds the id of a process that has ended and eight characters, the form expect_clean
  // looks for, so the next merge can tell that the file is abandoned.
  tvl::fs::write_file_atomic(orphan, "stale");
  tvl::fs::write_file_atomic(dir.file("_kept_render_tmp.mp4"), "the user's");
  const Run again = run("merge", {"--input", video, "--ref", ref, "--strategy", "freeze_frame", "--output", out});
  EXPECT_EQ(again.result, (Json{{"success", true}, {"output", out}})) << again.out;
  EXPECT_EQ(probe(out).rate, "30/1");
  // expect_clean cannot be used here, because it would object to the user's _kept_render_tmp.mp4,
  // which has to stay.
  EXPECT_FALSE(tvl::paths::exists(orphan));
  EXPECT_EQ(tvl::fs::read_file(dir.file("_kept_render_tmp.mp4")), "the user's");
}

TEST_F(ExactMerge, MuxThatLosesFramesFailsTheFrameContract) {
  // The timeline video is right; the final mux keeps only 5 of its frames.
  const std::string ref = write_cues(stretched_cues());
  const Json plan = preview(ref, "freeze_frame");
  const std::string out = dir.file("kept.mp4");
  tvl::fs::write_file_atomic(out, "old content");
  const Run r = run("merge", {"--input", video, "--ref", ref, "--strategy", "freeze_frame", "--output", out},
                    {{"MERGE_TEST_CUT_ON", "_render_tmp.mp4"}});
  // Both sides are written as frames@rate: the rate is right and only the count is wrong, so
  // counting frames is what catches it.
  EXPECT_EQ(r.result, (Json{{"success", false},
                            {"error", "视频合并异常: 高级合并异常: 视频帧契约不一致: expected=" +
                                          std::to_string(plan["total_frames"].get<long>()) + "@30/1, actual=5@30/1"}}))
      << r.out;
  // The frame check comes before the replacement of the target, so the cut video does not take its
  // place.
  EXPECT_EQ(tvl::fs::read_file(out), "old content");
  expect_clean(out);
}

TEST_F(ExactMerge, FailingFinalEncodeOfASegmentedRender) {
  // A blended plan beyond the single-pass limit blends its stretched chunks
  // inside the final encode; with the wrapper failing that encode (with the
  // audio, then for the picture alone) the merge fails closed.
  Json cues = Json::array();
  // Replaces the fixture's 3 s video, as the cues run to about 9.5 s.
  tvl::test::make_test_video(video, 10.0, 30, 64, 48, true);
  for (int i = 0; i < 135; ++i) {
    const double start = 0.05 + i * 0.07;
    cues.push_back({{"start", start}, {"end", start + 0.034}, {"path", i == 3 || i == 100 ? long_cue : tiny_cue},
                    {"text", ""}});
  }
  const std::string ref = write_cues(cues);
  const std::string out = dir.file("kept.mp4");
  tvl::fs::write_file_atomic(out, "old content");
  const Run r = run("merge", {"--input", video, "--ref", ref, "--strategy", "frame_blend", "--output", out},
                    {{"MERGE_TEST_FAIL_ON", "segmented_filters.txt"}});
  EXPECT_EQ(r.result, (Json{{"success", false},
                            {"error", "视频合并异常: 高级合并异常: 视频片段统一拼接失败 (exit 3):\nforced failure"}}))
      << r.out;
  // The chunks are reported before the final encode ends, so 70 is printed, while 82 would mean
  // that the merge had got past that encode.
  EXPECT_TRUE(contains(r.out, "[PROGRESS] 70")) << r.out;
  EXPECT_FALSE(contains(r.out, "[PROGRESS] 82")) << r.out;
  EXPECT_EQ(tvl::fs::read_file(out), "old content");
  expect_clean(out);
}

TEST_F(ExactMerge, BusyTargetGivesTheBusyMessageAlone) {
  const std::string ref = write_cues(fitting_cues());
  const std::string out = dir.file("busy.mp4");
  // The target is taken by a folder while the merge runs.
  const Run r = run("merge", {"--input", video, "--ref", ref, "--strategy", "freeze_frame", "--output", out},
                    {{"MERGE_TEST_BLOCK", out}});
  // The other failures carry two nested prefixes; this message has to arrive without them.
  EXPECT_EQ(r.result,
            (Json{{"success", false},
                  {"error", "输出文件被其他程序占用，请关闭正在播放该视频的播放器/文件夹预览后重试"}}))
      << r.out;
  for (int k = 1; k <= 6; ++k) {
    EXPECT_TRUE(contains(r.out, "[AdvancedMerge] Output file busy, retrying (" + std::to_string(k) + "/6) ... "))
        << r.out;
  }
  // A file cannot be renamed over a folder; the folder and what it holds must be left alone.
  EXPECT_TRUE(tvl::paths::is_dir(out + "/inner"));
  expect_clean(out);
}

// Raw decoded output of one stream of a file.
std::string decoded(const std::string& path, const std::vector<std::string>& how) {
  namespace m = tvl::media;
  std::vector<std::string> args = {"-v", "error", "-i", path};
  args.insert(args.end(), how.begin(), how.end());
  args.push_back("-");
  const auto r = m::run_tool(m::tool_command(m::Tool::Ffmpeg, args));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  return r.stdout_text;
}

// The merge of the separate steps: the picture alone (the single pass, even
// beyond its chunk limit), the master track, then the mux.
std::string merge_in_separate_steps(const std::string& video, const Json& cues, const std::string& strategy,
                                    const std::optional<std::string>& music, const std::string& cue_cache,
                                    const TempDir& work) {
  // The result lies in work, so it lasts only as long as the caller keeps that folder.
  const std::string out = work.file("separate.mp4");
  const tvl::alignment::CueList decoded = tvl::alignment::decode_cue_list(cues);
  tvl::test::capture_output([&] {
    // The steps depend on each other in this order: prepared holds the plan and the cue audio, the
    // picture and master.wav are made from them, and the mux joins the two files.
    const auto prepared =
        tvl::alignment::detail::prepare_advanced_timeline(kRender, video, decoded, work.path(), 1.2, true, cue_cache);
    const tvl::timeline::TimelinePlan& plan = prepared.plan;
    const std::string picture = work.file("timeline_video.mp4");
    render_plan_single_pass(kRender, video, plan, picture, tvl::main::decode_strategy(strategy).kind, work.path());
    tvl::alignment::write_master_audio(plan, prepared.prepared_audio, work.file("master.wav"));
    // 0.3 must stay equal to the --bgm_volume the test passes to the merge, or the mixed samples
    // would differ.
    mux_master_audio(kRender, picture, work.file("master.wav"), out, music, 0.3);
  });
  return out;
}

TEST_F(ExactMerge, MergesShowTheFramesAndSamplesOfTheSeparateSteps) {
  // A 10 s source whose frames tell their number in the top two thirds (left
  // half: n mod 100, right half: n / 100) above a fixed busy strip (so that
  // even a clip of one frame is no tiny file); 135 one-frame cues give more
  // than 256 chunks, 40 of them fewer; every 20th cue runs long.
  namespace m = tvl::media;
  // Frame 257 has luma 16 + 2 * 57 = 130 at the left and 16 + 60 * 2 = 136 at the right, so a
  // wrong frame shows in the picture. The strip takes values from 40 to 190. With -qp 0 the encode
  // is lossless, and these values survive it.
  const auto made = m::run_tool(m::tool_command(
      m::Tool::Ffmpeg,
      {"-v", "error", "-y", "-f", "lavfi", "-i",
       "nullsrc=s=64x48:r=30,geq=lum='if(gte(Y\\,32)\\,40+15*mod(X*X*7+Y*Y*13+X*Y*5\\,11)\\,"
       "if(lt(X\\,32)\\,16+2*mod(N\\,100)\\,16+60*floor(N/100)))':cb=128:cr=128,format=yuv420p",
       "-frames:v", "300", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "24", video}));
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  Json many = Json::array();
  for (int i = 0; i < 135; ++i) {
    const double start = 0.05 + i * 0.07;
    // i % 20 == 7 picks cues 7, 27, 47, 67, 87, 107 and 127; the first 40 cues hold two of them,
    // so the short list has stretches as well.
    many.push_back({{"start", start}, {"end", start + 0.034}, {"path", i % 20 == 7 ? long_cue : tiny_cue},
                    {"text", "c" + std::to_string(i)}});
  }
  const Json few(std::vector<Json>(many.begin(), many.begin() + 40));
  struct Case {
    std::string strategy;
    const Json* cues;
    bool segmented;
    bool music;
  };
  // The last two cases share a strategy and therefore the cue and output file names; the third run
  // replaces the second's files, which have been compared by then.
  const std::vector<Case> cases = {{"freeze_frame", &many, true, false},
                                   {"frame_blend", &many, true, true},
                                   {"frame_blend", &few, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy + (c.segmented ? " segmented" : " single pass"));
    const std::string ref = write_cues(*c.cues, "cues_" + c.strategy + ".json");
    const std::string out = dir.file("merged_" + c.strategy + ".mp4");
    // One cache for the merge and the separate steps: the same prepared cues,
    // decoded once.
    const std::string cue_cache = dir.file("cue_cache");
    std::vector<std::string> args = {"--input",  video,        "--ref",           ref,      "--strategy",
                                     c.strategy, "--output",   out,               "--prepared_cache", cue_cache};
    if (c.music) args.insert(args.end(), {"--bgm_path", music, "--bgm_volume", "0.3"});
    const Run r = run("merge", args);
    ASSERT_EQ(r.result, (Json{{"success", true}, {"output", out}})) << r.out;
    expect_clean(out);
    // Compared with the flag both ways: a segmented case must print the line and a single pass
    // must not.
    EXPECT_EQ(contains(r.out, "exceeds single-pass limit 256"), c.segmented) << r.out;
    EXPECT_EQ(contains(r.out, "[Timeline] Source segment batch 1/1 ("), c.segmented) << r.out;

    TempDir work{"tvl_separate_steps_"};
    const std::string separate =
        merge_in_separate_steps(video, *c.cues, c.strategy, c.music ? std::optional(music) : std::nullopt, cue_cache,
                                work);
    const std::vector<std::string> pcm = {"-map", "0:a:0", "-f", "s16le"};
    // EXPECT_TRUE on the comparison keeps the raw samples out of the message when they differ. The
    // sound can match byte for byte only if both ways feed the same samples to the same AAC
    // encode.
    EXPECT_TRUE(decoded(out, pcm) == decoded(separate, pcm)) << "audio samples differ";
    // The same frames into the same encode: the very same pictures, whether
    // the merge took the single pass or, beyond its limit, held or blended
    // its stretches in the segmented render's final encode.
    const std::vector<std::string> frames = {"-map", "0:v:0", "-f", "framemd5"};
    // framemd5 prints one line per frame with its time and hash, so a mismatch also shows which
    // frame differs.
    EXPECT_EQ(decoded(out, frames), decoded(separate, frames));
  }
}

}  // namespace
