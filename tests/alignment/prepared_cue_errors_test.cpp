// Regression tests of the prepared cue files and the video probes: the
// operating-system errors of the cache key and of the speed-up's final
// rename, the speed-up's empty result, the decoded sample-rate check, and
// ffprobe reports that are not JSON.
#include <sndfile.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "alignment/prepared_cue_cache.hpp"
#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/test_util.hpp"

namespace al = tvl::alignment;
namespace sfs = std::filesystem;

namespace {

using tvl::test::error_of;
using tvl::test::ToolSwap;

// A constant is enough, because these tests depend on frame counts and sample rates and not on the
// sound.
float quarter(std::size_t) { return 0.25f; }

bool has_suffix_file(const std::string& dir, const std::string& suffix) {
  return tvl::test::has_file_with_suffix(dir, suffix);
}

// A stand-in ffmpeg that copies `source` (beside it) to its last argument.
std::string copying_ffmpeg(const std::string& dir, const std::string& source) {
  // The loop leaves the last argument, the output path, in "last"; the other arguments are
  // ignored. The source is looked up beside the script through $0, so the working directory does
  // not matter. The result is therefore the prepared file whatever filter or rate was asked for.
  return tvl::test::write_fake_tool(dir, "ffmpeg",
                                    "for a; do last=\"$a\"; done\ncp \"$(dirname \"$0\")/" + source + "\" \"$last\"");
}

}  // namespace

TEST(CacheKeyErrors, StatusErrorsKeepTheirReason) {
  tvl::test::TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  struct Case {
    std::string source;
    std::string error;
    bool not_found;
  };
  const Case cases[] = {
      {dir.file("missing.wav"), "[Errno 2] No such file or directory: '" + dir.file("missing.wav") + "'", true},
      {dir.file("plain/dub.wav"), "[Errno 20] Not a directory: '" + dir.file("plain/dub.wav") + "'", false},
  };
  for (const Case& c : cases) {
    // This text stays if the call returns normally, so a missing error shows up as a readable
    // mismatch. The flag records which handler ran: the right words under the wrong exception type
    // still fail.
    std::string got = "<no error>";
    bool not_found = false;
    try {
      al::prepared_audio_cache_path(dir.file("cache"), c.source, 1.2);
    } catch (const tvl::FileNotFoundError& e) {
      got = e.what();
      not_found = true;
    } catch (const std::system_error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error);
    EXPECT_EQ(not_found, c.not_found) << c.source;
  }
}

TEST(MicroSpeedupErrors, FailedRenameAndEmptyResult) {
  tvl::test::TempDir dir;
  tvl::test::write_wav(dir.file("prepared.wav"), 100, 44100, 2, SF_FORMAT_FLOAT, quarter);
  tvl::test::write_wav(dir.file("full.wav"), 90, 44100, 2, SF_FORMAT_FLOAT, quarter);
  tvl::test::write_wav(dir.file("empty.wav"), 0, 44100, 2, SF_FORMAT_FLOAT, quarter);
  sfs::create_directory(dir.file("out"));
  sfs::create_directory(dir.file("taken"));
  // A folder at the output path makes the final rename fail, as a file cannot replace a directory.
  sfs::create_directory(dir.file("taken/fast.wav"));
  struct Case {
    std::string source;
    std::string output;
    std::string error;
  };
  const std::string blocked = dir.file("taken/fast.wav");
  // The 90-frame result passes the emptiness check and so gets as far as the rename, while the
  // result with no frames must be refused before it. The first message also fixes the scratch
  // name: the output path plus ".tempo.wav".
  const Case cases[] = {
      // The output path is a folder: the rename's own error, worded for the user.
      {"full.wav", blocked, "[Errno 21] Is a directory: '" + blocked + ".tempo.wav' -> '" + blocked + "'"},
      {"empty.wav", dir.file("out/fast.wav"), "微提速后的音频为空"},
  };
  for (const Case& c : cases) {
    const std::string tools = dir.file("tools-" + c.source);
    sfs::create_directory(tools);
    sfs::copy_file(dir.file(c.source), tools + "/" + c.source);
    ToolSwap swap(copying_ffmpeg(tools, c.source), tvl::runtime::ffprobe_exe());
    std::string got = "<no error>";
    try {
      al::apply_micro_speedup(dir.file("prepared.wav"), 1.05, c.output);
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error);
    EXPECT_FALSE(has_suffix_file(dir.file("out"), ".tempo.wav"));
    EXPECT_FALSE(has_suffix_file(dir.file("taken"), ".tempo.wav"));
  }
  // An empty result must not appear under the output name, and the folder in the way must survive
  // the failed rename.
  EXPECT_FALSE(sfs::exists(dir.file("out/fast.wav")));
  EXPECT_TRUE(sfs::is_directory(blocked));
}

TEST(PrepareDecodedRate, DecodedAtAnotherRate) {
  tvl::test::TempDir dir;
  sfs::create_directory(dir.file("tools"));
  tvl::test::write_wav(dir.file("tools/decoded.wav"), 100, 48000, 2, SF_FORMAT_FLOAT, quarter);
  std::ofstream(dir.file("dub.wav")) << "x";
  ToolSwap swap(copying_ffmpeg(dir.file("tools"), "decoded.wav"), tvl::runtime::ffprobe_exe());
  EXPECT_EQ(error_of([&] { al::prepare_tts_audio_pcm(dir.file("dub.wav"), dir.file("cue.wav"), 1.0); }),
            "TTS 音频采样率异常: 48000");
  // Refusing the rate must remove the scratch file, named after the output, and leave no cue
  // behind.
  EXPECT_FALSE(sfs::exists(dir.file("cue.wav.decoded.wav")));
  EXPECT_FALSE(sfs::exists(dir.file("cue.wav")));
}

TEST(ProbeReports, ReportsThatAreNotJson) {
  tvl::test::TempDir dir;
  struct Case {
    std::string output;
    std::string error;
  };
  // The position is where a value was expected. The second text is 13 characters long, so parsing
  // stops at its end: offset 13 counted from zero, column 14 counted from one.
  const Case cases[] = {
      {"not json", "Expecting value: line 1 column 1 (char 0)"},
      {"{\"streams\": [", "Expecting value: line 1 column 14 (char 13)"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.file("report"), std::ios::binary | std::ios::trunc) << c.output;
    const std::string probe =
        tvl::test::write_fake_tool(dir.path(), "ffprobe", "cat \"$(dirname \"$0\")/report\"");
    ToolSwap swap(tvl::runtime::ffmpeg_exe(), probe);
    auto kind_and_text = [](const std::function<void()>& body) {
      try {
        body();
      } catch (const tvl::ValueError& e) {
        return std::string("value error: ") + e.what();
      } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
      }
      return std::string("<no error>");
    };
    EXPECT_EQ(kind_and_text([] { tvl::media::probe_source_video_duration("x.mp4"); }), "value error: " + c.error);
    EXPECT_EQ(kind_and_text([] { tvl::media::probe_video_contract("x.mp4"); }), "value error: " + c.error);
  }
}
