// The per-speaker reference builder: grouping by typed speaker keys, picking
// the longest real speech, the minimum, piece cutting, merging and clean-up.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "main/tts_requests.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"
#include "tts/speaker_refs.hpp"

using tvl::Json;
namespace tts = tvl::tts;
using tvl::test::TempDir;

namespace {

// Frames are rounded to the nearest whole one, so the 40 s source has exactly 960000 frames, and
// the tests can rely on a piece that ends at 40 s still lying inside it.
void write_tone(const std::string& path, double seconds) {
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * 24000));
  tvl::test::write_wav(path, frames, 24000, 1, SF_FORMAT_PCM_16,
                       [](std::size_t k) { return 0.3f * std::sin(2.0 * M_PI * 220.0 * k / 24000.0); });
}

// The cast comes before the division: both values are integers, and without it 5.5 s would come
// out as 5.
double seconds_of(const std::string& path) {
  const auto wav = tvl::test::read_wav(path);
  return static_cast<double>(wav.info.frames) / wav.info.samplerate;
}

std::vector<std::string> lines(const std::string& out) { return tvl::test::split_lines(out); }

Json J(const std::string& text) { return tvl::pyjson::loads(text); }

class TtsSpeakerRefs : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The 40 s source is shared by all of them, so a
  // test may read it but must not change it; their output goes to the per-test dir or to a folder
  // of their own.
  static void SetUpTestSuite() {
    source_dir_ = new TempDir("tvl_spk_src_");
    write_tone(source_dir_->file("source.wav"), 40.0);
  }
  static void TearDownTestSuite() { delete source_dir_; }
  // Null until SetUpTestSuite has run, so source() must not be called before that.
  static TempDir* source_dir_;
  std::string source() const { return source_dir_->file("source.wav"); }
  TempDir dir;

  struct Built {
    tts::SpeakerClips clips;
    std::vector<std::string> lines;
  };
  // Feeds the JSON through the program's own task decoding, then runs the builder with its output
  // captured. The defaults are a target of 12 s, a cap of 20 s and a minimum of 5 s. Without a
  // folder the clips go to dir, which calls within one test then share.
  Built build(const std::string& tasks_json, double target = 12.0, double max = 20.0, double min = 5.0,
              const std::optional<std::string>& folder = std::nullopt) {
    Built b;
    const auto tasks = tvl::main::decode_reference_tasks(tvl::pyjson::loads(tasks_json));
    b.lines = lines(tvl::test::capture_output([&] {
      b.clips = tts::prepare_speaker_references(tasks, source(), folder ? folder : dir.path(), target, max, min);
    }).out);
    return b;
  }
};
TempDir* TtsSpeakerRefs::source_dir_ = nullptr;

// Blank text, the ideographic space included, counts as no speaker and becomes null. Other text
// keeps its outer spaces, and numbers keep their type: 0 is a real speaker, and 1 and "1" are
// different ones.
TEST(TtsSpeakerKeys, GroupKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},  {R"("")", "null"},  {R"("   ")", "null"},     {R"(" A ")", R"(" A ")"},
      {"0", "0"},        {R"("1")", R"("1")"}, {"1", "1"},             {R"("\u3000")", "null"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(tvl::pyjson::dumps(tts::speaker_group_key(tvl::pyjson::loads(in))), want) << in;
  }
  EXPECT_EQ(tvl::main::decode_synthesis_task(tvl::pyjson::loads("{}")).group_key(), Json(nullptr));
  // A task that is no JSON object must raise an error and not pass as one without a speaker.
  EXPECT_NE(tvl::test::error_of([] { tvl::main::decode_synthesis_task(Json(3)).group_key(); }), "<no error>");
  EXPECT_EQ(tts::speaker_tag(nullptr), "x");
  // The tag drops the type, so 1 and "1" share the tag "1". It serves file names and log lines and
  // can't identify a group.
  EXPECT_EQ(tts::speaker_tag(Json(1)), "1");
  EXPECT_EQ(tts::speaker_tag(Json("1")), "1");
  // Inside single quotes a quote can't be escaped directly, so the text is closed, an escaped
  // quote added and the text opened again.
  EXPECT_EQ(tts::concat_list_line("/a/it's.wav"), "file '/a/it'\\''s.wav'\n");
}

TEST_F(TtsSpeakerRefs, PickingAndMinimum) {
  struct Case {
    std::string tasks;
    std::vector<std::string> lines;
    double clip_seconds;  // 0: no clip
  };
  // Segments are taken longest first until the target is reached: 8 + 7 = 15 s passes 12, so the 6
  // s one is left out. A single 25 s segment is cut to the cap of 20. For the minimum, 3 + 1 + 0.9
  // = 4.9 s is refused, while 3 + 1 + 0.995 = 4.995 s passes and is printed as 5.0. A speaker
  // without any candidate prints nothing.
  const std::vector<Case> cases = {
      {R"([{"speaker": "A", "start": 0, "duration": 6}, {"speaker": "A", "start": 10, "duration": 8},
          {"speaker": "A", "start": 20, "duration": 7}])",
       {"[Cadrix] speaker A: reference 15.0s from 2 segment(s)"}, 15.0},
      {R"([{"speaker": "A", "start": 1, "duration": 25}])", {"[Cadrix] speaker A: reference 20.0s from 1 segment(s)"},
       20.0},
      {R"([{"speaker": "A", "start": 0, "duration": 3}, {"speaker": "A", "start": 5, "duration": 1},
          {"speaker": "A", "start": 8, "duration": 0.9}])",
       {"[Cadrix] speaker A: only 4.9s real speech; requires at least 5.0s, skipping provider request"}, 0},
      {R"([{"speaker": "A", "start": 0, "duration": 3}, {"speaker": "A", "start": 5, "duration": 1},
          {"speaker": "A", "start": 8, "duration": 0.995}])",
       {"[Cadrix] speaker A: reference 5.0s from 3 segment(s)"}, 4.995},
      // Not candidates: 0.25 s, no start, duration 0; end - start counts.
      {R"([{"speaker": "A", "start": 0, "duration": 0.25}, {"speaker": "A", "duration": 9},
          {"speaker": "A", "start": 3, "duration": 0}, {"speaker": "A", "start": 12.0, "end": 18.0}])",
       {"[Cadrix] speaker A: reference 6.0s from 1 segment(s)"}, 6.0},
      {R"([{"speaker": "A", "start": 0, "duration": 0.25}])", {}, 0},
  };
  for (const auto& c : cases) {
    Built b = build(c.tasks);
    EXPECT_EQ(b.lines, c.lines) << c.tasks;
    if (c.clip_seconds == 0) {
      EXPECT_TRUE(b.clips.empty());
      EXPECT_TRUE(tvl::test::files_in(dir.path()).empty()) << c.tasks;
      continue;
    }
    ASSERT_EQ(b.clips.size(), 1u);
    EXPECT_EQ(b.clips[0].first, "A");
    EXPECT_NEAR(seconds_of(b.clips[0].second), c.clip_seconds, 0.01);
    // Only the clip is left: no pieces, no list.
    EXPECT_EQ(tvl::test::files_in(dir.path()), std::vector<std::string>{tvl::paths::basename(b.clips[0].second)});
    // rfind with position 0 tests for a prefix. The part of the name after the tag is left open.
    EXPECT_EQ(tvl::paths::basename(b.clips[0].second).rfind("cxref_spk_A_", 0), 0u);
    // All rows build into the same folder, so a clip left here would break the file checks of the
    // next row.
    tvl::fs::remove_all(b.clips[0].second);
  }
}

TEST_F(TtsSpeakerRefs, GroupsAndTypedKeys) {
  Built b = build(R"([{"speaker": "A", "start": 0, "duration": 6}, {"speaker": null, "start": 7, "duration": 6},
                      {"speaker": "B", "start": 14, "duration": 6}, {"speaker": " A ", "start": 21, "duration": 6},
                      {"speaker": 1, "start": 28, "duration": 6}, {"speaker": "1", "start": 34, "duration": 6},
                      {"speaker": "a/b\\c", "start": 0, "duration": 6}])");
  // Seven tasks give six clips: the one with a null speaker is dropped as soon as others are
  // named.
  ASSERT_EQ(b.clips.size(), 6u);
  const std::vector<Json> keys = {"A", "B", " A ", 1, "1", "a/b\\c"};
  // The clips come in the order in which the speakers first appear in the tasks.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(b.clips[i].first, keys[i]) << i;
  EXPECT_NE(b.clips[3].second, b.clips[4].second);  // same tag "1", two clips
  // The slash in the speaker's name must not open a subfolder; slash and backslash both become an
  // underscore in the file name.
  EXPECT_EQ(tvl::paths::dirname(b.clips[5].second), dir.path());
  EXPECT_EQ(tvl::paths::basename(b.clips[5].second).rfind("cxref_spk_a_b_c_", 0), 0u);
  EXPECT_EQ(b.lines.size(), 6u);
  EXPECT_EQ(tvl::test::files_in(dir.path()).size(), 6u);

  // Only tasks without a speaker: one group under the null key, tag "x".
  TempDir other;
  // A missing speaker and a blank one fall into the same null group, so 6 + 3 = 9 s are joined,
  // which is above the minimum.
  Built n = build(R"([{"start": 0, "duration": 6}, {"speaker": "  ", "start": 10, "duration": 3}])", 12.0, 20.0, 5.0,
                  other.path());
  ASSERT_EQ(n.clips.size(), 1u);
  EXPECT_TRUE(n.clips[0].first.is_null());
  EXPECT_EQ(n.lines, std::vector<std::string>{"[Cadrix] speaker x: reference 9.0s from 2 segment(s)"});
  // A time that is no number ends the whole call.
  EXPECT_NE(tvl::test::error_of([&] {
              tts::prepare_speaker_references(tvl::main::decode_reference_tasks(J(R"([{"speaker": "A", "start": "a", "duration": 2}])")), source(),
                                              other.path());
            }),
            "<no error>");
}

TEST_F(TtsSpeakerRefs, PaddingHasNoEffect) {
  const auto tasks = tvl::main::decode_reference_tasks(
      J(R"([{"speaker": "A", "start": 0, "duration": 3}, {"speaker": "A", "start": 5, "duration": 2.5}])"));
  // The clip stays at 3 + 2.5 = 5.5 s for each value. If padding counted, 100.0 would push it to
  // the cap of 20 s.
  for (double pad : {0.0, 6.0, 100.0}) {
    TempDir out;
    tts::SpeakerClips clips;
    tvl::test::capture_output(
        [&] { clips = tts::prepare_speaker_references(tasks, source(), out.path(), 12.0, 20.0, 5.0, pad); });
    ASSERT_EQ(clips.size(), 1u) << pad;
    EXPECT_NEAR(seconds_of(clips[0].second), 5.5, 0.01) << pad;
  }
}

TEST_F(TtsSpeakerRefs, FailedPiecesAndMerges) {
  // The second of three pieces starts past the end of the source.
  Built b = build(R"([{"speaker": "A", "start": 0, "duration": 3}, {"speaker": "A", "start": 60, "duration": 2.5},
                      {"speaker": "A", "start": 5, "duration": 2}])");
  EXPECT_TRUE(b.clips.empty());
  ASSERT_FALSE(b.lines.empty());
  EXPECT_EQ(b.lines.back(), "[Cadrix] speaker A: reference merge failed, falling back to per-segment clips");
  for (const std::string& name : tvl::test::files_in(dir.path())) {
    // Whatever ffmpeg left of the failed piece may stay; the cut piece is gone.
    EXPECT_NE(name.find("_1.wav"), std::string::npos) << name;
    EXPECT_LE(tvl::fs::stat(dir.file(name))->size, 1000u);
  }

  // A merge whose output is too small fails; pieces and list are removed.
  TempDir tools;
  // Stands in for ffmpeg in the merge only: with a concat argument it writes five bytes to the
  // last argument, the output, and reports success. Other calls go on to the real ffmpeg, so the
  // pieces are still cut. The builder therefore can't rely on the exit code and has to look at the
  // size.
  tvl::test::ToolSwap swap(
      tvl::test::write_fake_tool(tools.path(), "ffmpeg",
                                 "case \" $* \" in *' concat '*) for a; do last=$a; done; printf small > \"$last\"; "
                                 "exit 0;; esac\nexec ffmpeg \"$@\""),
      "ffprobe");
  TempDir merge_dir;
  Built m = build(R"([{"speaker": "A", "start": 0, "duration": 3}, {"speaker": "A", "start": 5, "duration": 3}])", 12.0,
                  20.0, 5.0, merge_dir.path());
  EXPECT_TRUE(m.clips.empty());
  EXPECT_EQ(m.lines, std::vector<std::string>{"[Cadrix] speaker A: reference merge failed, falling back to per-segment clips"});
  const auto left = tvl::test::files_in(merge_dir.path());
  ASSERT_EQ(left.size(), 1u);  // the too small clip only
  EXPECT_EQ(left[0].rfind("cxref_spk_A_", 0), 0u);
}

TEST_F(TtsSpeakerRefs, QuoteInFolderIsEscapedForTheMerge) {
  TempDir base;
  // Only a path so far; the builder creates the folder. Two segments are used so that the quote
  // ends up in a list for the merge.
  const std::string folder = base.file("it's here");
  Built b = build(R"([{"speaker": "A", "start": 0, "duration": 3}, {"speaker": "A", "start": 5, "duration": 3}])", 12.0,
                  20.0, 5.0, folder);
  ASSERT_EQ(b.clips.size(), 1u) << b.lines.back();
  EXPECT_NEAR(seconds_of(b.clips[0].second), 6.0, 0.01);
  EXPECT_EQ(tvl::test::files_in(folder).size(), 1u);
}

TEST_F(TtsSpeakerRefs, LineBreakInFolderNeverReachesTheList) {
  TempDir base;
  // The list for the merge holds one entry per line. Written into it, this name would break off
  // its own entry and start a second one that names another file.
  const std::string folder = base.file("odd\nfile '/etc/passwd'");
  Built b = build(R"([{"speaker": "A", "start": 0, "duration": 3}, {"speaker": "A", "start": 5, "duration": 3}])", 12.0,
                  20.0, 5.0, folder);
  EXPECT_TRUE(b.clips.empty());
  EXPECT_EQ(b.lines.back(), "[Cadrix] speaker A: reference merge failed, falling back to per-segment clips");
  // The speaker fails as in any failed merge, and neither cut pieces nor a list stay behind.
  EXPECT_TRUE(tvl::test::files_in(folder).empty());
}

}  // namespace
