// Timeline preview: prepared-cue cache writes that fail, and the dubbing gain
// of --tts_volume as it reaches the cache key through the executable.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "main/render_settings.hpp"
#include "alignment/prepared_cue_cache.hpp"
#include "alignment/timeline_preparation.hpp"
#include "media/render_profiles.hpp"
#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "support/backend_runner.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

using tvl::Json;
namespace al = tvl::alignment;
namespace stdfs = std::filesystem;

namespace {

// Writes a stereo 44.1 kHz 16-bit file that swings between 0.2 and -0.2 in a pattern five steps
// long, so the dubs hold real signal rather than silence.
void write_wav(const std::string& path, long frames) {
  tvl::test::write_wav(path, frames, 44100, 2, SF_FORMAT_PCM_16, [](std::size_t i) { return (i % 5 < 2) ? 0.2f : -0.2f; });
}

using tvl::test::files_in;

// The two dubs differ in length, 4410 and 8820 frames, so a cue's sample count shows which file it
// was prepared from.
struct Media {
  tvl::test::TempDir dir{"tvl_preview_review_"};
  std::string video, dub_a, dub_b;
  Media() {
    video = dir.file("v3.mp4");
    tvl::test::make_test_video(video, 3.0, 30, 64, 48, false);
    dub_a = dir.file("a.wav");
    dub_b = dir.file("b.wav");
    write_wav(dub_a, 4410);
    write_wav(dub_b, 8820);
  }
};
// The static is built on first call, so the video is encoded once and both tests share it. The
// paths stay valid until exit because the temporary directory lives inside the same object.
Media& media() {
  static Media m;  // removed at exit
  return m;
}

// The slot is fixed at 0.4 s, which is 12 frames at 30 fps. The longest dub here is 8820 samples,
// or 6 frames, so it fits its slot and no speed-up line mixes with the output under test.
Json cue(double start, const std::string& path) {
  return Json{{"start", start}, {"duration", 0.4}, {"path", path}, {"text", "t"}};
}

// An entry that cannot be replaced (a directory stands in its place) costs
// every cue of it one log line, in cue order, and the job file serves; the
// other entry is written as usual. Sequential and concurrent runs agree.
TEST(PreviewCacheWrites, CacheWriteFailureKeepsTheJobFile) {
  tvl::test::TempDir work{"tvl_prep_review_"};
  // The list is not in time order. Planning sorts by start, so the dub_b cue at 0.0 becomes index
  // 0 and the two dub_a cues become 1 and 2, which is what the job file names below rely on.
  const Json cues = Json::array({cue(1.0, media().dub_a), cue(0.0, media().dub_b), cue(2.0, media().dub_a)});
  std::string first_out;
  for (const char* profile : {"compatible", "fast"}) {
    const std::string cache = work.file(std::string("cache_") + profile);
    const std::string job = work.file(std::string("job_") + profile);
    stdfs::create_directories(job);
    stdfs::create_directories(cache);
    // The path depends on the dub and on the gain, so the 1.2 here has to equal the gain passed to
    // prepare_advanced_timeline below; otherwise the wrong entry would be blocked.
    const std::string blocked = al::prepared_audio_cache_path(cache, media().dub_a, 1.2);
    // The inner directory is a marker: if it still exists at the end, the blocked entry was
    // neither replaced nor emptied.
    stdfs::create_directories(blocked + "/inside");
    const std::string usable = al::prepared_audio_cache_path(cache, media().dub_b, 1.2);

    const tvl::media::RenderSettings render = tvl::main::decode_render_profile(std::string(profile), std::nullopt);
    std::optional<al::PreparedTimeline> t;
    const al::CueList decoded = al::decode_cue_list(cues);
    std::string error;
    // The exception is caught inside the captured lambda, so a failure still yields both the
    // printed text and a message for the assertion that follows.
    const std::string out =
        tvl::test::capture_output([&] {
          try {
            t = al::detail::prepare_advanced_timeline(render, media().video, decoded, job, 1.2, false, cache);
          } catch (const std::exception& e) {
            error = e.what();
          }
        }).out;
    ASSERT_TRUE(t) << profile << ": " << error;

    // Cues 1 and 2 share the blocked entry and each tries its own move, so the line appears twice,
    // differing only in the job file. Comparing the whole output also proves that nothing else was
    // printed.
    const std::string lines =
        "[Timeline] 预处理缓存写入失败，本次不复用: [Errno 21] Is a directory: '" + job + "/cue_00001.wav' -> '" +
        blocked + "'\n" + "[Timeline] 预处理缓存写入失败，本次不复用: [Errno 21] Is a directory: '" + job +
        "/cue_00002.wav' -> '" + blocked + "'\n";
    EXPECT_EQ(out, lines) << profile;
    if (first_out.empty()) first_out = out;

    struct Want {
      std::int64_t index;
      std::string path;
      std::int64_t samples;
    };
    // Cue 0 is served from the cache entry, since its file was moved there. Cues 1 and 2 keep
    // their job files, with the 4410 samples of dub_a.
    const std::vector<Want> want = {{0, usable, 8820}, {1, job + "/cue_00001.wav", 4410},
                                    {2, job + "/cue_00002.wav", 4410}};
    for (const Want& w : want) {
      EXPECT_EQ(t->prepared_audio.at(w.index), w.path) << profile << " cue " << w.index;
      EXPECT_TRUE(stdfs::is_regular_file(w.path)) << profile << " cue " << w.index;
      EXPECT_EQ(t->plan.cues()[static_cast<std::size_t>(w.index)].audio_samples(), w.samples) << profile;
    }
    // The moved job file is gone; the blocked entry is left as it was.
    EXPECT_EQ(files_in(job), (std::vector<std::string>{"cue_00001.wav", "cue_00002.wav"})) << profile;
    EXPECT_TRUE(stdfs::is_directory(blocked + "/inside")) << profile;
  }
}

// --tts_volume reaches the preparation as the clamped gain: the cache entry
// that a preview leaves is the one keyed by that gain.
TEST(PreviewCacheWrites, DubbingGainNamesTheCacheEntry) {
  struct Case {
    std::vector<std::string> volume_args;
    double gain;
  };
  // Zero selects the default 1.2 before clamping; other values are held to 0.5 through 3.0, so 0.2
  // gives 0.5 and 5 gives 3.0. NaN ends at the lower limit. The form with an equals sign keeps the
  // leading minus of -inf inside a single argument.
  const std::vector<Case> cases = {
      {{}, 1.2}, {{"--tts_volume", "0"}, 1.2}, {{"--tts_volume", "0.2"}, 0.5}, {{"--tts_volume", "5"}, 3.0},
      {{"--tts_volume", "2"}, 2.0}, {{"--tts_volume", "nan"}, 0.5}, {{"--tts_volume=-inf"}, 0.5},
  };
  tvl::test::TempDir work{"tvl_preview_gain_"};
  const std::string ref = work.file("cues.json");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the executable reads it.
  std::ofstream(ref) << tvl::pyjson::dumps(Json::array({cue(0.5, media().dub_a)}));
  for (const Case& c : cases) {
    const std::string cache = work.file("cache");
    // The cases share one cache path, so it is cleared first; an entry left under the previous
    // gain would break the one-file comparison below.
    tvl::fs::remove_all(cache);
    tvl::test::BackendRequest req;
    req.args = {"--action", "render_timeline_preview", "--json", "--input", media().video, "--ref", ref,
                "--strategy", "freeze_frame", "--prepared_cache", cache};
    req.args.insert(req.args.end(), c.volume_args.begin(), c.volume_args.end());
    req.env = {{"TVL_RUNTIME_DIR", work.file("runtime")}};
    const tvl::test::BackendResult r = tvl::test::run_backend(req);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("{\"success\": true, \"fps\": 30,"), std::string::npos) << r.out;
    const std::string entry = al::prepared_audio_cache_path(cache, media().dub_a, c.gain);
    // A list of exactly one name checks two things: the key was built from the expected gain, and
    // no second or temporary file stayed in the cache.
    EXPECT_EQ(files_in(cache), std::vector<std::string>{stdfs::path(entry).filename().string()})
        << (c.volume_args.empty() ? "absent" : c.volume_args.back());
  }
}

}  // namespace
