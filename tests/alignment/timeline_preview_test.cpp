// The render timeline preview end to end through the executable, and the
// shared timeline preparation in process (ordering, skipping, slots, the
// prepared-cue cache, concurrent preparation, micro speed-ups).
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "alignment/prepared_cue_cache.hpp"
#include "alignment/timeline_preparation.hpp"
#include "alignment/timeline_preview.hpp"
#include "main/media_actions.hpp"
#include "main/render_settings.hpp"
#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "runtime/render_workspace.hpp"
#include "runtime/tool_paths.hpp"
#include "support/backend_runner.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {
// The profile these renders run under: the default one.
const tvl::media::RenderSettings kRender;
}  // namespace

using tvl::Json;
namespace al = tvl::alignment;
namespace stdfs = std::filesystem;

namespace {

// A WAV of `frames` frames of a quiet constant tone (format as given).
void write_wav(const std::string& path, long frames, int rate, int channels, int subtype) {
  // The signal alternates between 0.25 and -0.25 in a pattern seven steps long, so a prepared file
  // has non-zero content in either sample format.
  tvl::test::write_wav(path, frames, rate, channels, subtype,
                       [](std::size_t i) { return (i % 7 < 3) ? 0.25f : -0.25f; });
}

// The zero defaults double as the result for a file that cannot be opened, so a comparison with
// real values fails instead of reading stray data.
struct Header {
  long frames = 0;
  int rate = 0;
  int channels = 0;
  int subtype = 0;
};
Header read_header(const std::string& path) {
  // libsndfile expects the format field to be zero when a file is opened for reading, hence the
  // value-initialised struct.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  sf_close(f);
  // Masking with SF_FORMAT_SUBMASK drops the container bits, so callers can compare the subtype
  // directly with SF_FORMAT_FLOAT.
  return {static_cast<long>(info.frames), info.samplerate, info.channels, info.format & SF_FORMAT_SUBMASK};
}

using tvl::test::files_in;

bool any_job_dir(const std::string& root) {
  // The recursive iterator throws when its root does not exist, and a run that was rejected early
  // may never have created the runtime directory.
  if (!stdfs::exists(root)) return false;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    // Comparing rfind with position 0 is a prefix test: the name has to begin with "job-", not
    // merely contain it.
    if (e.is_directory() && e.path().filename().string().rfind("job-", 0) == 0) return true;
  }
  return false;
}

// The temporary stream closes at the end of the statement, so the text is on disk before a caller
// starts a process that reads it.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Shared media: a 3 s and a 10 s picture-only video and a few dubs.
struct Media {
  // The directory is declared before the paths so that it exists when the constructor fills them.
  // The lengths are chosen against 1470 samples per frame: dub2s lasts 60 frames, dub_half 15,
  // dub_short 6, and dub_tiny is shorter than one frame.
  tvl::test::TempDir dir{"tvl_preview_"};
  std::string video3, video10, dub2s, dub_half, dub_short, dub_tiny, not_audio;
  Media() {
    video3 = dir.file("v3.mp4");
    video10 = dir.file("v10.mp4");
    tvl::test::make_test_video(video3, 3.0, 30, 64, 48, false);
    tvl::test::make_test_video(video10, 10.0, 30, 64, 48, false);
    dub2s = dir.file("dub2s.wav");        // 88200 frames
    dub_half = dir.file("dub_half.wav");  // 22050 frames
    dub_short = dir.file("dub_short.wav");
    dub_tiny = dir.file("dub_tiny.wav");
    write_wav(dub2s, 88200, 44100, 2, SF_FORMAT_PCM_16);
    write_wav(dub_half, 22050, 44100, 2, SF_FORMAT_PCM_16);
    // This dub is mono, so the preparation has to turn it into stereo, which the ordering test
    // checks in the file header.
    write_wav(dub_short, 8820, 44100, 1, SF_FORMAT_PCM_16);
    write_wav(dub_tiny, 100, 44100, 2, SF_FORMAT_PCM_16);
    // The file exists but cannot be decoded, which takes a different error path from a missing
    // file.
    not_audio = dir.file("broken.wav");
    write_text(not_audio, "this is not audio\n");
  }
};
// Built on first use and shared by the tests, which read these files but write their own output
// elsewhere; changing a shared dub would alter the sample counts that other tests expect.
Media& media() {
  static Media m;  // removed at exit
  return m;
}

// Neither duration nor end is set, so the slot falls back to the audio length until a test adds
// one of them.
Json cue(double start, const std::string& path, const std::string& text) {
  return Json{{"start", start}, {"path", path}, {"text", text}};
}

// ---------------------------------------------------------------------------
// Through the executable.

struct BackendRun {
  tvl::test::BackendResult raw;
  Json result;
};

class PreviewAction : public ::testing::Test {
 protected:
  tvl::test::TempDir work{"tvl_preview_run_"};
  // The initialiser calls work.file, so this member has to stay below work. The directory is not
  // created here; whether a run creates it is part of what the tests check.
  std::string runtime = work.file("runtime");

  // Writes the cue list, runs the executable and parses the result from its standard output, which
  // also carries the log lines. The extra arguments and variables are appended after the fixed
  // ones, so a test can add its own strategy, cache or PATH.
  BackendRun run(const Json& cues, const std::vector<std::string>& extra,
          const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const std::string ref = work.file("cues.json");
    // A JSON string is written as it is, without quoting, which lets a test supply text that is
    // not valid JSON.
    write_text(ref, cues.is_string() ? cues.get<std::string>() : tvl::pyjson::dumps(cues));
    tvl::test::BackendRequest req;
    req.args = {"--action", "render_timeline_preview", "--json", "--input", media().video3, "--ref", ref};
    req.args.insert(req.args.end(), extra.begin(), extra.end());
    req.env = {{"TVL_RUNTIME_DIR", runtime}};
    req.env.insert(req.env.end(), env.begin(), env.end());
    BackendRun r;
    r.raw = tvl::test::run_backend(req);
    r.result = tvl::test::envelope_result(r.raw.out);
    return r;
  }

  // Cue "first" 0.5-1.0 s with a 2 s dub, cue "second" 2.0-2.5 s with a 2 s
  // dub, and one cue after the end of the 3 s video whose file is missing.
  Json scenario() const {
    // The cues are listed out of time order, so indexes 0 and 1 in the result prove the sorting.
    // The cue at 5.0 s names a missing file to show that a skipped cue causes no file error, and
    // the extra key shows that unknown keys do no harm.
    Json second = cue(2.0, media().dub2s, "second");
    second["end"] = 2.5;
    Json first = cue(0.5, media().dub2s, "first");
    first["duration"] = 0.5;
    first["extra"] = "ignored";
    return Json::array({second, cue(5.0, "/nonexistent/dub.wav", "outside"), first});
  }
};

// Worked by hand (30 fps, 1470 samples a frame, source 90 frames):
//  first: frames 15-30, 88200 samples = 60 frames; room for the speed-up
//    planner 15 + 30 trailing + 15 leading = 60, so no factor; the planner
//    runs 30 frames into the trailing gap and borrows the last 15 frames
//    from the leading gap (audio from output frame 0).
//  second: frames 60-75, 60 audio frames in a room of 15 + 15 + 15 = 45:
//    factor capped at 1.1, estimated 88200 / 1.1 = 80181.8 -> 80182 samples
//    (55 frames). Overflow 55 - 15 = 40, trailing 15 -> 25 left; earliest
//    early start is max(30, 60 + 2) = 62 > 60, so no borrow and 25 frames
//    of stretch: picture 60-100, audio samples 88200-168382, output 115 frames.
Json expected_scenario_preview() {
  // Builds one expected chunk from frame numbers, deriving the seconds as frame / 30. The test
  // compares dumped text, so the order of these assignments is part of the expectation, here and
  // in the objects below.
  auto chunk = [](const char* kind, std::int64_t s0, std::int64_t s1, std::int64_t o0, std::int64_t o1,
                  Json cue_index, std::int64_t stretch) {
    Json c = Json::object();
    c["kind"] = kind;
    c["source_start"] = s0 / 30.0;
    c["source_end"] = s1 / 30.0;
    c["source_start_frame"] = s0;
    c["source_end_frame"] = s1;
    c["output_start"] = o0 / 30.0;
    c["output_end"] = o1 / 30.0;
    c["output_start_frame"] = o0;
    c["output_end_frame"] = o1;
    c["cue_index"] = cue_index;
    c["stretch_frames"] = stretch;
    return c;
  };
  Json first = Json::object();
  first["index"] = 0;
  first["text"] = "first";
  first["source_start"] = 0.5;
  first["source_end"] = 1.0;
  first["source_start_frame"] = 15;
  first["source_end_frame"] = 30;
  first["visual_start"] = 0.5;
  first["visual_end"] = 1.0;
  first["visual_start_frame"] = 15;
  first["visual_end_frame"] = 30;
  // The picture starts at frame 15, sample 22050. Borrowing 15 leading frames moves the audio back
  // by 15 * 1470 = 22050 samples, so it starts at 0.
  first["audio_start"] = 0.0;
  first["audio_end"] = 2.0;
  first["audio_start_sample"] = 0;
  first["audio_end_sample"] = 88200;
  first["audio_samples"] = 88200;
  first["leading_borrow_frames"] = 15;
  first["stretch_frames"] = 0;
  Json second = Json::object();
  second["index"] = 1;
  second["text"] = "second";
  second["source_start"] = 2.0;
  second["source_end"] = 2.5;
  second["source_start_frame"] = 60;
  second["source_end_frame"] = 75;
  second["visual_start"] = 2.0;
  second["visual_end"] = 3.3333333333333335;
  second["visual_start_frame"] = 60;
  second["visual_end_frame"] = 100;
  second["audio_start"] = 2.0;
  // This is 168382 / 44100, where 168382 is the start sample 88200 (60 frames * 1470) plus the
  // estimated 80182 samples.
  second["audio_end"] = 3.818185941043084;
  second["audio_start_sample"] = 88200;
  second["audio_end_sample"] = 168382;
  second["audio_samples"] = 80182;
  second["leading_borrow_frames"] = 0;
  second["stretch_frames"] = 25;

  Json p = Json::object();
  p["success"] = true;
  p["fps"] = 30;
  p["sample_rate"] = 44100;
  p["source_duration"] = 3.0;
  p["output_duration"] = 3.8333333333333335;
  p["source_total_frames"] = 90;
  p["total_frames"] = 115;
  // 115 output frames * 1470 samples = 169050, so sound and picture end together even though the
  // last cue's audio stops at 168382.
  p["total_samples"] = 169050;
  p["guard_frames"] = 2;
  p["max_leading_borrow_frames"] = 15;
  p["borrowed_leading_frames"] = 15;
  p["stretched_frames"] = 25;
  p["cues"] = Json::array({first, second});
  // Output frames equal source frames until the second cue, whose 15 source frames fill 40 output
  // frames. The 25 added frames shift the tail from 75-90 to 100-115.
  p["chunks"] = Json::array({chunk("gap", 0, 15, 0, 15, nullptr, 0), chunk("cue", 15, 30, 15, 30, 0, 0),
                             chunk("gap", 30, 60, 30, 60, nullptr, 0), chunk("cue", 60, 75, 60, 100, 1, 25),
                             chunk("tail", 75, 90, 100, 115, nullptr, 0)});
  return p;
}

TEST_F(PreviewAction, WorkedScenarioKeyByKeyForEveryAdvancedStrategy) {
  const Json expected = expected_scenario_preview();
  // The timing plan does not depend on which of the three strategies will later fill the stretched
  // frames, so one expected result serves them all.
  for (const std::string strategy : {"freeze_frame", "frame_blend", "rife"}) {
    BackendRun r = run(scenario(), {"--strategy", strategy});
    ASSERT_EQ(r.raw.exit_code, 0) << r.raw.err;
    // Same bytes: key order, integers as integers, unrounded float repr.
    EXPECT_EQ(tvl::pyjson::dumps(r.result), tvl::pyjson::dumps(expected)) << strategy << "\n" << r.raw.out;
    EXPECT_NE(r.raw.out.find("[Timeline] 跳过超出视频范围的片段: start=5.000s\n"), std::string::npos);
    // Only the second cue is counted, because the first has exactly the 60 frames of room it
    // needs. The closing words of the line mark an estimate, as a preview does not encode the
    // faster audio.
    EXPECT_NE(r.raw.out.find("[Timeline] 微提速 1 条配音（上限 1.10x），先于画面拉伸消化超长（预演：只估算不重编码）\n"),
              std::string::npos);
    EXPECT_EQ(r.raw.out.find("[PROGRESS]"), std::string::npos);
    EXPECT_FALSE(any_job_dir(runtime)) << "the job directory must be removed";
  }
}

TEST_F(PreviewAction, FailuresGiveTheirMessages) {
  Json missing = scenario();
  // Index 2 is the cue at 0.5 s. It lies inside the video, so its missing file is an error, unlike
  // that of the cue at 5.0 s, which is skipped.
  missing[2]["path"] = work.file("gone.wav");
  struct Case {
    std::string name;
    Json cues;
    std::vector<std::string> args;
    std::string error;
    // False for requests that must be refused before a workspace is made. True merely permits one;
    // the job directory has to be gone in both cases.
    bool workspace_allowed;
  };
  // An empty strategy acts like an absent one. The broken JSON text is 13 characters long, so the
  // parser stops at its end, character 13 or column 14. A cue at exactly 3.0 s already counts as
  // outside the 3 s video.
  const std::vector<Case> cases = {
      {"missing cue file", missing, {"--strategy", "freeze_frame"}, "TTS 音频不存在: " + work.file("gone.wav"), true},
      {"unknown strategy", scenario(), {"--strategy", "slow"}, "不支持的高级渲染策略: slow", false},
      {"default strategy", scenario(), {}, "自动加速不使用高级时间计划，无法生成该模式的时间预演", false},
      {"empty strategy", scenario(), {"--strategy="}, "自动加速不使用高级时间计划，无法生成该模式的时间预演", false},
      {"not json", Json("[{\"start\": 1,"), {"--strategy", "rife"}, "Expecting property name enclosed in double quotes: line 1 column 14 (char 13)", false},
      {"not a list", Json::object({{"start", 1}}), {"--strategy", "rife"},
       "cue list must be a JSON array of cue objects, not 'dict'", true},
      {"bad start", Json::array({Json{{"start", "soon"}, {"path", media().dub2s}}}), {"--strategy", "rife"},
       "could not convert string to float: 'soon'", true},
      {"nothing inside", Json::array({cue(3.0, media().dub2s, "late")}), {"--strategy", "rife"},
       "没有位于视频范围内的有效配音片段", true},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, so the check for an absent workspace speaks about this
    // run alone.
    tvl::fs::remove_all(runtime);
    BackendRun r = run(c.cues, c.args);
    // A refused request still exits with 0; the failure is carried by the success and error keys
    // of the result.
    ASSERT_EQ(r.raw.exit_code, 0) << c.name << r.raw.err;
    EXPECT_EQ(tvl::pyjson::dumps(r.result),
              tvl::pyjson::dumps(Json{{"success", false}, {"error", c.error}}))
        << c.name;
    EXPECT_FALSE(any_job_dir(runtime)) << c.name;
    if (!c.workspace_allowed) {
      EXPECT_FALSE(stdfs::exists(runtime + "/.cache/render-workspaces")) << c.name << ": nothing may be created";
    }
  }
}

TEST_F(PreviewAction, SecondRunReadsOnlyCacheHeadersAndDamagedEntriesAreRebuilt) {
  const std::string cache = work.file("prepared");
  const std::vector<std::string> args = {"--strategy", "frame_blend", "--prepared_cache", cache};
  BackendRun cold = run(scenario(), args);
  ASSERT_EQ(cold.result["success"], true) << cold.raw.out;
  // Both cues share one dub file: one entry, made whole, stereo float.
  const std::string entry = al::prepared_audio_cache_path(cache, media().dub2s, 1.2);
  ASSERT_EQ(files_in(cache), std::vector<std::string>{stdfs::path(entry).filename().string()});
  // The entry keeps the full 88200 frames although the second cue is planned with 80182 samples:
  // the speed-up is estimated after the cache and never stored in it, so both cues can share the
  // file.
  const Header h = read_header(entry);
  EXPECT_EQ(h.frames, 88200);
  EXPECT_EQ(h.channels, 2);
  EXPECT_EQ(h.subtype, SF_FORMAT_FLOAT);

  // Warm: an ffmpeg that always fails comes first on the search path.
  const std::string fake_bin = work.file("fakebin");
  stdfs::create_directories(fake_bin);
  write_text(fake_bin + "/ffmpeg", "#!/bin/sh\necho fake ffmpeg refuses >&2\nexit 1\n");
  ::chmod((fake_bin + "/ffmpeg").c_str(), 0755);
  // The fake directory goes first and the old search path follows, so ffmpeg resolves to the
  // failing script while other programs are still found.
  const std::string path_env = fake_bin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "");
  BackendRun warm = run(scenario(), args, {{"PATH", path_env}});
  // An equal result with an ffmpeg that cannot succeed shows that the cached entry replaced the
  // decoding, and that cached audio yields the same plan.
  EXPECT_EQ(tvl::pyjson::dumps(warm.result), tvl::pyjson::dumps(cold.result)) << warm.raw.out;
  EXPECT_EQ(warm.raw.out.find("忽略损坏"), std::string::npos);

  // The same fake ffmpeg without a cache proves that it is really used.
  BackendRun uncached = run(scenario(), {"--strategy", "frame_blend"}, {{"PATH", path_env}});
  EXPECT_EQ(uncached.result["success"], false);
  EXPECT_NE(uncached.result["error"].get<std::string>().find("TTS 音频解码失败 (exit 1):\nfake ffmpeg refuses"),
            std::string::npos)
      << uncached.result.dump();

  struct Damage {
    std::string name;
    int rate, channels, subtype;  // rate 0: not a WAV at all
    long frames;
    std::string logged;
  };
  // The first four are readable WAV files with one property wrong each: rate, channel count,
  // sample format or length. The last is plain text, for which the expected line stops after the
  // quoted path, leaving the library's own reason unchecked.
  const std::vector<Damage> damages = {
      {"other rate", 48000, 2, SF_FORMAT_FLOAT, 4800, "cached cue has the wrong sample rate"},
      {"mono", 44100, 1, SF_FORMAT_FLOAT, 4410, "cached cue has 1 channels, expected 2"},
      {"16-bit", 44100, 2, SF_FORMAT_PCM_16, 4410, "cached cue is not 32-bit float PCM"},
      {"empty", 44100, 2, SF_FORMAT_FLOAT, 0, "cached cue is empty"},
      {"not audio", 0, 0, 0, 0, "Error opening '" + entry + "'"},
  };
  for (const auto& d : damages) {
    // Each round overwrites the entry that the previous round rebuilt, so the rounds are
    // independent even though they share one cache.
    if (d.rate == 0) write_text(entry, "garbage");
    else write_wav(entry, d.frames, d.rate, d.channels, d.subtype);
    // No PATH override here: rebuilding the entry needs the working ffmpeg.
    BackendRun r = run(scenario(), args);
    EXPECT_EQ(tvl::pyjson::dumps(r.result), tvl::pyjson::dumps(cold.result)) << d.name;
    const std::string line = "[Timeline] 忽略损坏的预处理缓存: " + d.logged;
    const auto at = r.raw.out.find(line);
    EXPECT_NE(at, std::string::npos) << d.name << "\n" << r.raw.out;
    // Logged once: the second cue reuses the entry that the first rebuilt.
    EXPECT_EQ(r.raw.out.find("忽略损坏", at + line.size()), std::string::npos) << d.name;
    const Header rebuilt = read_header(entry);
    EXPECT_EQ(rebuilt.frames, 88200) << d.name;
    EXPECT_EQ(rebuilt.channels, 2) << d.name;
    EXPECT_EQ(rebuilt.subtype, SF_FORMAT_FLOAT) << d.name;
  }
}

// ---------------------------------------------------------------------------
// In process.

struct Prepared {
  al::CueList cues;  // the decoded list the timeline points into
  std::string out;
  std::optional<al::PreparedTimeline> timeline;
  std::string error;
};

// Runs the shared preparation and turns an exception into error, leaving timeline empty. With
// apply_speedup false the tempo change is estimated as in a preview; with true it is encoded as in
// a merge. The default gain 1.2 is also the one used when tests compute cache paths.
Prepared prepare(const std::string& video, const Json& cues, const std::string& work_dir, bool apply_speedup,
                 const std::optional<std::string>& cache = std::nullopt, double gain = 1.2,
                 const tvl::media::RenderSettings& render = kRender) {
  Prepared p;
  // The list is decoded into the result itself because the timeline keeps pointers to its
  // elements. A local list would die on return, and a copy of Prepared would still point into the
  // list it was copied from.
  p.cues = al::decode_cue_list(cues);
  p.out = tvl::test::capture_output([&] {
            try {
              p.timeline =
                  al::detail::prepare_advanced_timeline(render, video, p.cues, work_dir, gain, apply_speedup, cache);
            } catch (const std::exception& e) {
              p.error = e.what();
            }
          }).out;
  return p;
}

// Each test gets a fresh directory, and several pass it straight in as the job directory, so
// prepared files appear directly under work.
class Preparation : public ::testing::Test {
 protected:
  tvl::test::TempDir work{"tvl_prep_"};
};

TEST_F(Preparation, OrdersSkipsAndIndexesCues) {
  // 9.95 s lies at frame 298.5 and is expected at 299, the last frame of the 300. The cue at 9.99
  // s lies at frame 299.7 and is skipped although it starts before the 10 s end.
  Json edge = cue(9.95, media().dub_short, "edge");
  edge["duration"] = 0.03;
  // Start is text and the cue text is a number: "4.5" has to be read as 4.5 s, frame 135, and 7
  // has to come out as "7".
  Json numeric = Json{{"start", "4.5"}, {"end", 5.0}, {"path", media().dub_short}, {"text", 7}};
  // The start is raised to 0 and the duration counts from there, so the slot is frames 0-15 rather
  // than one that ends before the video begins. A null text becomes an empty string.
  Json negative = Json{{"start", -1}, {"duration", 0.5}, {"path", media().dub_short}, {"text", nullptr}};
  const Json cues = Json::array({edge, cue(9.99, "/missing/a.wav", "x"), cue(10.0, "/missing/b.wav", "y"),
                                 numeric, negative});
  Prepared p = prepare(media().video10, cues, work.path(), false);
  ASSERT_TRUE(p.timeline) << p.error;
  const auto& plan = p.timeline->plan;
  ASSERT_EQ(plan.cues().size(), 3u);
  struct Want {
    std::int64_t s0, s1;
    std::string text;
    // Position in the unsorted list. It differs from the planned index, so it shows whether each
    // planned cue still refers to its own source entry.
    std::size_t input;
  };
  const std::vector<Want> want = {{0, 15, "", 4}, {135, 150, "7", 3}, {299, 300, "edge", 0}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& c = plan.cues()[i];
    EXPECT_EQ(c.index(), static_cast<std::int64_t>(i));
    EXPECT_EQ(c.source_start_frame(), want[i].s0) << i;
    EXPECT_EQ(c.source_end_frame(), want[i].s1) << i;
    EXPECT_EQ(c.text(), want[i].text) << i;
    EXPECT_EQ(c.audio_samples(), 8820) << i;
    // Compares addresses, not contents: the timeline has to point at the caller's decoded element
    // instead of holding its own copy.
    EXPECT_EQ(p.timeline->retained_segments[i], &p.cues.cues[want[i].input]) << i;
    // Job files are numbered by planned index, padded to five digits, and not by list position.
    // The literal zeros suit the single-digit indexes used here.
    EXPECT_EQ(p.timeline->prepared_audio.at(static_cast<std::int64_t>(i)),
              work.path() + "/cue_0000" + std::to_string(i) + ".wav");
  }
  EXPECT_EQ(plan.cues()[0].source_start(), 0.0);
  // Both skipped cues name missing files, so the preparation succeeding at all shows that these
  // files raise no error.
  EXPECT_NE(p.out.find("[Timeline] 跳过超出视频范围的片段: start=9.990s\n"
                       "[Timeline] 跳过超出视频范围的片段: start=10.000s\n"),
            std::string::npos)
      << p.out;
  // The mono dub is prepared as stereo float.
  const Header h = read_header(work.path() + "/cue_00000.wav");
  EXPECT_EQ(h.channels, 2);
  EXPECT_EQ(h.subtype, SF_FORMAT_FLOAT);
}

TEST_F(Preparation, SlotRules) {
  struct Case {
    std::string name;
    // The merge may also replace start, as the last case does with 9.0.
    Json extra;  // keys merged into a cue at 1.0 s
    std::string path;
    std::int64_t end_frame;
  };
  // End frames follow from the start at frame 30: 1.0 + 2.5 s gives 105, and 1.0 + 1.5 s gives 75.
  // With neither key usable, the 2 s dub gives 30 + 60 = 90, while the 100-sample dub is held to
  // one frame, 31. For the last case 9 + 5 = 14 s is cut to frame 300.
  const std::vector<Case> cases = {
      {"duration wins over end", {{"duration", 2.5}, {"end", 9.0}}, media().dub_short, 105},
      {"duration as text", {{"duration", "1.5"}}, media().dub_short, 75},
      {"zero duration falls back to end", {{"duration", 0}, {"end", 2.0}}, media().dub_short, 60},
      {"null duration falls back to end", {{"duration", nullptr}, {"end", "2.0"}}, media().dub_short, 60},
      {"unreadable duration falls back to end", {{"duration", "long"}, {"end", 2.0}}, media().dub_short, 60},
      {"NaN duration falls back to end", {{"duration", "nan"}, {"end", 2.0}}, media().dub_short, 60},
      {"neither: the audio length", Json::object(), media().dub2s, 90},
      {"neither: at least one frame", {{"end", "later"}}, media().dub_tiny, 31},
      {"cut at the video end", {{"start", 9.0}, {"duration", 5}}, media().dub_short, 300},
  };
  for (const auto& c : cases) {
    Json one = cue(1.0, c.path, "t");
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) one[it.key()] = it.value();
    Prepared p = prepare(media().video10, Json::array({one}), work.path(), false);
    ASSERT_TRUE(p.timeline) << c.name << ": " << p.error;
    EXPECT_EQ(p.timeline->plan.cues()[0].source_end_frame(), c.end_frame) << c.name;
  }
  Json none = cue(1.0, media().dub_short, "t");
  // The value is above zero, so it does not fall back to the audio length as a zero would. Yet 1.0
  // + 1e-300 is still 1.0 in a double, which leaves an empty slot and raises the error.
  none["duration"] = 1e-300;
  EXPECT_EQ(prepare(media().video10, Json::array({none}), work.path(), false).error, "字幕片段没有可用画面区间: cue=0");
}

TEST_F(Preparation, MergeEncodesSpeedupsPreviewEstimatesThem) {
  Json only = cue(2.0, media().dub2s, "long");
  only["end"] = 2.5;
  // Alone from 2.0 to 2.5 s in a 3 s video: room 15 + 15 + 15 = 45 frames
  // for 60 audio frames, so the capped factor 1.1.
  Prepared preview = prepare(media().video3, Json::array({only}), work.path(), false);
  ASSERT_TRUE(preview.timeline) << preview.error;
  // 88200 / 1.1 = 80181.8, rounded to 80182. The plan uses this figure while the prepared file
  // keeps its full length, so in a preview the two differ on purpose.
  EXPECT_EQ(preview.timeline->plan.cues()[0].audio_samples(), 80182);
  EXPECT_EQ(preview.timeline->prepared_audio.at(0), work.path() + "/cue_00000.wav");
  EXPECT_FALSE(stdfs::exists(work.path() + "/cue_00000_tempo.wav"));

  Prepared merge = prepare(media().video3, Json::array({only}), work.path(), true);
  ASSERT_TRUE(merge.timeline) << merge.error;
  const std::string tempo = work.path() + "/cue_00000_tempo.wav";
  EXPECT_EQ(merge.timeline->prepared_audio.at(0), tempo);
  const Header h = read_header(tempo);
  // The encoder need not hit 80182 exactly, so the length is checked as a range around it.
  EXPECT_GT(h.frames, 79000);
  EXPECT_LT(h.frames, 81500);
  // After a merge the plan has to carry the measured length of the encoded file, not the estimate,
  // or the audio and the planned samples would drift apart.
  EXPECT_EQ(merge.timeline->plan.cues()[0].audio_samples(), h.frames);
  EXPECT_NE(merge.out.find("[Timeline] 微提速 1 条配音（上限 1.10x），先于画面拉伸消化超长\n"), std::string::npos);
  // The preview-only wording must be absent here, since the faster audio was really encoded.
  EXPECT_EQ(merge.out.find("预演"), std::string::npos);
  EXPECT_EQ(read_header(work.path() + "/cue_00000.wav").frames, 88200) << "the unsped file stays";
}

// Many cues prepared at once print, cache and fail exactly as one at a time.
// The cues are prepared while the video is probed: what lies past the
// video's end still only skips (an undecodable file there is no error and
// nothing of it is cached), and a failed probe raises its own error before
// any cue reaches the cache.
TEST_F(Preparation, CuesPreparedBesideTheProbeKeepTheSequentialOutcome) {
  const std::string in_range = work.file("in_range.wav");
  write_wav(in_range, 4000, 44100, 2, SF_FORMAT_PCM_16);
  // The cue at 10.5 s would fail to decode and the one at 12.0 s would decode well. Neither may
  // leave a trace beyond its skip line, even if work on it began before the video's length was
  // known.
  const Json cues = Json::array({cue(1.0, in_range, "kept"), cue(10.5, media().not_audio, "past the end"),
                                 cue(12.0, media().dub_half, "past the end too")});
  const struct {
    const char* name;
    std::string video;
    // The count also names the cache and job directories, so the two cases have to keep different
    // values to stay apart.
    std::size_t cue_count;  // planned cues; 0: the probe fails
  } cases[] = {{"probed video", media().video10, 1}, {"not a video", media().not_audio, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cache = work.file(std::string("cache_") + std::to_string(c.cue_count));
    const std::string job = work.file(std::string("job_") + std::to_string(c.cue_count));
    stdfs::create_directories(job);
    Prepared p = prepare(c.video, cues, job, false, cache);
    if (c.cue_count == 0) {
      EXPECT_FALSE(p.timeline);
      // With no known video length no cue can be judged outside, so not even a skip line may
      // appear.
      EXPECT_EQ(p.out.find("[Timeline]"), std::string::npos) << p.out;
      EXPECT_TRUE(files_in(cache).empty());
      continue;
    }
    ASSERT_TRUE(p.timeline) << p.error;
    EXPECT_EQ(p.timeline->plan.cues().size(), c.cue_count);
    EXPECT_NE(p.out.find("[Timeline] 跳过超出视频范围的片段: start=10.500s\n"
                         "[Timeline] 跳过超出视频范围的片段: start=12.000s\n"),
              std::string::npos)
        << p.out;
    // The single expected name belongs to the cue inside the video; an entry for the 12.0 s cue
    // would show that caching ran ahead of the range check.
    EXPECT_EQ(files_in(cache), std::vector<std::string>{
                                   stdfs::path(al::prepared_audio_cache_path(cache, in_range, 1.2)).filename().string()});
  }
}

TEST_F(Preparation, ConcurrentPreparationMatchesSequentialRun) {
  auto cues_with = [&](const std::string& failing_path) {
    Json cues = Json::array();
    for (int i = 0; i < 12; ++i) {
      // Cues 9, 10 and 11 reuse files 0, 1 and 2, so concurrent work meets the same cache entry
      // twice. Lengths grow by 300 frames per file, which makes a mix-up of files visible in the
      // plan's sample counts.
      const std::string dub = work.file("dub" + std::to_string(i % 9) + ".wav");  // 9 files, 3 shared
      // The list is built twice, and the check keeps the dubs of the first round in place for the
      // second.
      if (!stdfs::exists(dub)) write_wav(dub, 2000 + 300 * (i % 9), 44100, 2, SF_FORMAT_PCM_16);
      // Cue 7 sits in the middle, so there is work both before and after the failure when several
      // cues run at once.
      Json c = cue(0.5 * i, i == 7 ? failing_path : dub, "cue " + std::to_string(i));
      c["duration"] = 0.4;
      cues.push_back(c);
    }
    cues.push_back(cue(11.0, "/missing.wav", "skipped"));
    return cues;
  };
  // Holds what is compared between the two runs. They use different job and cache directories, so
  // the texts can match only if they name neither, and the entry names only if they do not depend
  // on the cache directory.
  struct Outcome {
    std::string out, error, plan;
    std::vector<std::string> cache_files;
  };
  auto run_with = [&](const char* profile, const Json& cues, const std::string& cache, bool damage) {
    tvl::fs::remove_all(cache);
    stdfs::create_directories(cache);
    // Plants an entry at the wrong sample rate for dub2, used by cues 2 and 11, so the rebuild and
    // its log line are part of the comparison.
    if (damage)
      write_wav(al::prepared_audio_cache_path(cache, work.file("dub2.wav"), 1.2), 10, 48000, 2, SF_FORMAT_FLOAT);
    const std::string job = work.file(std::string("job_") + profile);
    tvl::fs::remove_all(job);
    stdfs::create_directories(job);
    Prepared p = prepare(media().video10, cues, job, false, cache, 1.2, tvl::main::decode_render_profile(std::string(profile), std::nullopt));
    Outcome o{p.out, p.error, "", files_in(cache)};
    // The plan stays empty when the preparation failed, so two failed runs compare equal here and
    // differ only by message, output or cache.
    if (p.timeline) o.plan = tvl::pyjson::dumps(al::detail::serialize_timeline_plan(p.timeline->plan));
    return o;
  };
  for (const bool fail : {false, true}) {
    // In the passing round cue 7 gets dub7, the file it would use anyway, so the two rounds differ
    // in that one cue alone.
    const Json cues = cues_with(fail ? media().not_audio : work.file("dub7.wav"));
    const Outcome one = run_with("compatible", cues, work.file("cache_a"), true);
    const Outcome many = run_with("fast", cues, work.file("cache_b"), true);
    EXPECT_EQ(many.out, one.out);
    EXPECT_EQ(many.error, one.error);
    EXPECT_EQ(many.plan, one.plan);
    EXPECT_EQ(many.cache_files, one.cache_files);
    EXPECT_NE(one.out.find("[Timeline] 忽略损坏的预处理缓存: cached cue has the wrong sample rate"), std::string::npos);
    if (fail) {
      EXPECT_NE(one.error.find("TTS 音频解码失败"), std::string::npos) << one.error;
      // Cues 0..6 use files 0..6; nothing after the failing cue is cached.
      EXPECT_EQ(one.cache_files.size(), 7u);
      EXPECT_EQ(one.out.find("跳过"), std::string::npos) << "the skipped cue comes after the failure";
    } else {
      EXPECT_EQ(one.error, "");
      // Twelve cues come from nine distinct files, hence nine entries: shared dubs are stored
      // once.
      EXPECT_EQ(one.cache_files.size(), 9u);
      EXPECT_NE(one.out.find("start=11.000s"), std::string::npos);
    }
  }
}

// The decoded preview request meets its first fault where the preview reads
// it: the strategy before anything, the video's probe before the cue list,
// every cue's start (in list order) before any cue's file.
TEST_F(Preparation, PreviewRequestErrorsComeInTheOrderTheyAreRead) {
  // Runs one preview request and returns its error. Decoding happens outside the part that catches
  // errors, so a malformed list or unknown strategy has to pass through decoding without throwing
  // and be reported once the preview reads it.
  auto error_of = [](const std::string& video, const Json& cues, const char* strategy) {
    al::PreviewRequest request;
    request.video_path = video;
    request.audio_segments = al::decode_cue_list(cues);
    request.strategy = tvl::main::decode_strategy(strategy);
    std::string error = "<no error>";
    tvl::test::capture_output([&] { error = tvl::test::error_of([&] { al::build_render_timeline_preview(kRender, request); }); });
    return error;
  };
  const std::string gone_video = work.file("gone.mp4");
  const Json good = Json::array({cue(0.5, media().dub_short, "a")});
  // The probe's message is taken from a run with a sound cue list and strategy, so the cases can
  // compare with it without spelling out its text.
  const std::string probe_error = error_of(gone_video, good, "freeze_frame");
  ASSERT_NE(probe_error, "<no error>");
  struct Case {
    std::string video;
    Json cues;
    const char* strategy;
    std::string error;
  };
  // Most cases hold several faults and expect the one read first. With a good video, the order of
  // 5 and the "soon" cue decides which is reported. A bad start in the second cue beats the first
  // cue's missing file, and a numeric path is read as the text "1".
  const Case cases[] = {
      {gone_video, Json::object(), "slow", "不支持的高级渲染策略: slow"},
      {gone_video, Json::object(), "auto_speedup", "自动加速不使用高级时间计划，无法生成该模式的时间预演"},
      {gone_video, Json::object(), "freeze_frame", probe_error},
      {gone_video, Json::array({5, Json{{"start", "soon"}}}), "rife", probe_error},
      {media().video3, Json::object(), "rife", "cue list must be a JSON array of cue objects, not 'dict'"},
      {media().video3, Json::array({Json{{"start", "soon"}}, 5}), "rife", "could not convert string to float: 'soon'"},
      {media().video3, Json::array({5, Json{{"start", "soon"}}}), "rife", "cue 0 must be a JSON object, not 'int'"},
      {media().video3, Json::array({cue(0.5, work.file("gone.wav"), "a"), Json{{"start", Json::array()}}}), "frame_blend",
       "float() argument must be a string or a real number, not 'list'"},
      {media().video3, Json::array({cue(0.5, work.file("gone.wav"), "a"), Json{{"start", "x"}, {"path", 1}}}),
       "frame_blend", "could not convert string to float: 'x'"},
      {media().video3, Json::array({Json{{"start", 0.5}, {"path", 1}}}), "frame_blend", "TTS 音频不存在: 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.video, c.cues, c.strategy), c.error) << c.cues.dump();
}

TEST(PreviewSerialization, KeyOrderAndNullCueIndex) {
  // The 1470 samples are exactly one frame and fit the one-second slot, so the plan has no
  // borrowing or stretching to cloud the values checked below.
  const tvl::timeline::TimelineCueInput input({.index = 0, .source_start = 1.0, .source_end = 2.0, .audio_samples = 1470});
  const Json p = al::detail::serialize_timeline_plan(tvl::timeline::build_timeline_plan({&input, 1}, 3.0));
  // Collects the keys in iteration order, so the comparisons below fail on a reordered key as well
  // as on a missing or added one.
  auto keys = [](const Json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
  };
  EXPECT_EQ(keys(p), (std::vector<std::string>{"fps", "sample_rate", "source_duration", "output_duration",
                                               "source_total_frames", "total_frames", "total_samples",
                                               "guard_frames", "max_leading_borrow_frames",
                                               "borrowed_leading_frames", "stretched_frames", "cues", "chunks"}));
  EXPECT_EQ(keys(p["cues"][0]),
            (std::vector<std::string>{"index", "text", "source_start", "source_end", "source_start_frame",
                                      "source_end_frame", "visual_start", "visual_end", "visual_start_frame",
                                      "visual_end_frame", "audio_start", "audio_end", "audio_start_sample",
                                      "audio_end_sample", "audio_samples", "leading_borrow_frames",
                                      "stretch_frames"}));
  EXPECT_EQ(keys(p["chunks"][0]),
            (std::vector<std::string>{"kind", "source_start", "source_end", "source_start_frame", "source_end_frame",
                                      "output_start", "output_end", "output_start_frame", "output_end_frame",
                                      "cue_index", "stretch_frames"}));
  // The audio starts with the picture at frame 30, sample 44100, and ends 1470 samples later at
  // 45570.
  EXPECT_EQ(tvl::pyjson::dumps(p["cues"][0]["audio_end"]), "1.0333333333333334");  // 45570 / 44100
  // Chunk 0 is the gap before the cue, which belongs to no cue and has to say so with null rather
  // than leave the key out. Chunk 1 is the cue itself.
  EXPECT_EQ(p["chunks"][0]["cue_index"], nullptr);
  EXPECT_EQ(p["chunks"][1]["cue_index"], 0);
  // Comparing the dumped text catches a whole number of seconds written as 3, which a numeric
  // comparison would accept.
  EXPECT_EQ(tvl::pyjson::dumps(p["source_duration"]), "3.0");
}

// Zero has to be tested before clamping, or it would end at 0.5 as 0.2 does. Negative values and
// negative infinity end at 0.5, positive infinity at 3.0. NaN needs its own row because it
// compares false with both limits, yet still has to give 0.5.
TEST(DubbingGain, ZeroMeansDefaultThenClamped) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> cases = {
      {0.0, 1.2}, {0.2, 0.5}, {5.0, 3.0}, {2.0, 2.0}, {1.2, 1.2}, {-1.0, 0.5}, {inf, 3.0}, {-inf, 0.5},
      {std::nan(""), 0.5}};
  for (auto [in, want] : cases) EXPECT_EQ(tvl::main::dubbing_gain(in), want) << in;
}

}  // namespace
