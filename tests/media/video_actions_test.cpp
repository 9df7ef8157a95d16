#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "media/video_analysis.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/test_util.hpp"

using tvl::Json;

namespace {

std::string g_dir;

// The caller puts the output path last in args. A failed ASSERT leaves only this helper, so the
// suite's set-up goes on to the next file with the failure recorded.
void make_media(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tvl::proc::run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
}

std::string p(const std::string& name) { return g_dir + "/" + name; }

class VideoActions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_dir = tvl::fs::make_temp_dir("video_actions_");
    const std::string src = "testsrc=size=64x48:rate=10:duration=1";
    const std::string tone = "sine=frequency=440:duration=1";
    make_media({"-f", "lavfi", "-i", src, "-f", "lavfi", "-i", tone, "-c:v", "libx264", "-pix_fmt",
                "yuv420p", "-c:a", "aac", "-shortest", p("av.mp4")});
    make_media({"-f", "lavfi", "-i", tone, "-c:a", "pcm_s16le", p("tone.wav")});
    make_media({"-f", "lavfi", "-i", src, "-an", "-c:v", "mpeg4", p("silent.mp4")});
    // The -map order fixes the stream order: 32x24 comes first and 64x48 second, so a reader that
    // took the last or the largest stream would be caught.
    make_media({"-f", "lavfi", "-i", "testsrc=size=32x24:rate=10:duration=1", "-f", "lavfi", "-i",
                src, "-map", "0", "-map", "1", "-c:v", "mpeg4", p("two.mkv")});
    make_media({"-f", "lavfi", "-i", "testsrc=size=16x8", "-frames:v", "1", p("cover.png")});
    // Reads cover.png, so it has to come after the step that makes it.
    make_media({"-f", "lavfi", "-i", tone, "-i", p("cover.png"), "-map", "0", "-map", "1", "-c:a",
                "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic", p("cover.mp3")});
    std::ofstream(p("notes.txt")) << "just some text\n";
  }
  static void TearDownTestSuite() { tvl::fs::remove_all(g_dir); }
};

}  // namespace

TEST_F(VideoActions, AnalyzeSummarisesRealFiles) {
  struct Case {
    std::string file;
    int width, height;
    // Json rather than string, so that nullptr can stand for a kind of stream the file lacks.
    Json video_codec, audio_codec;
    bool has_duration;
  };
  const std::vector<Case> cases = {
      {"av.mp4", 64, 48, "h264", "aac", true},
      {"tone.wav", 0, 0, nullptr, "pcm_s16le", true},
      {"silent.mp4", 64, 48, "mpeg4", nullptr, true},
      {"two.mkv", 32, 24, "mpeg4", nullptr, true},  // the first video stream listed
      {"cover.mp3", 16, 8, "png", "mp3", true},      // the cover counts as video
      {"cover.png", 16, 8, "png", nullptr, false},   // no duration in the probe
  };
  for (const auto& c : cases) {
    Json r = tvl::media::analyze_video(p(c.file));
    ASSERT_EQ(r["success"], true) << c.file << " " << r.dump();
    const Json& info = r["info"];
    std::vector<std::string> keys;
    for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
    // The wanted order is not alphabetical, so this also fails if the keys come out sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"duration", "width", "height", "video_codec", "audio_codec"}));
    EXPECT_TRUE(info["duration"].is_number_float()) << c.file;
    // Encoders may pad the last audio frame, so one second is matched within a tenth. Without a
    // duration the text must be 0.0, a float, not 0.
    if (c.has_duration) EXPECT_NEAR(info["duration"].get<double>(), 1.0, 0.1) << c.file;
    else EXPECT_EQ(tvl::pyjson::dumps(info["duration"]), "0.0");
    EXPECT_TRUE(info["width"].is_number_integer());
    EXPECT_EQ(info["width"], c.width) << c.file;
    EXPECT_EQ(info["height"], c.height) << c.file;
    EXPECT_EQ(info["video_codec"], c.video_codec) << c.file;
    EXPECT_EQ(info["audio_codec"], c.audio_codec) << c.file;
  }
}

TEST_F(VideoActions, AnalyzeFailuresAreResults) {
  Json r = tvl::media::analyze_video(p("notes.txt"));
  // Comparing the dumped text makes the key order and the exact quoting of the command count. The
  // message has the form of Python's error for a failed subprocess.
  EXPECT_EQ(tvl::pyjson::dumps(r),
            tvl::pyjson::dumps(Json{{"success", false},
                                    {"error", "Command '['" + tvl::runtime::get_ffprobe_exe() +
                                                  "', '-v', 'quiet', '-print_format', 'json', "
                                                  "'-show_format', '-show_streams', '" +
                                                  p("notes.txt") +
                                                  "']' returned non-zero exit status 1."}}));
  EXPECT_EQ(tvl::media::analyze_video(std::nullopt)["success"], false);
  EXPECT_EQ(tvl::media::analyze_video(p("missing.mp4"))["success"], false);
}

TEST_F(VideoActions, TranscodeReplacesTheOutputAndReportsFailures) {
  const std::string out = p("out.mp4");
  std::ofstream(out) << "old content";
  Json ok = tvl::media::transcode_video(p("av.mp4"), out);
  EXPECT_EQ(tvl::pyjson::dumps(ok), "{\"success\": true, \"output\": \"" + out + "\"}");
  Json probe = tvl::media::analyze_video(out);
  EXPECT_EQ(probe["info"]["video_codec"], "h264");
  EXPECT_EQ(probe["info"]["audio_codec"], "aac");

  Json bad = tvl::media::transcode_video(p("notes.txt"), p("bad.mp4"));
  EXPECT_EQ(bad["success"], false);
  const std::string msg = bad["error"];
  EXPECT_EQ(msg.rfind("Command '['", 0), 0u) << msg;
  EXPECT_NE(msg.find("'libx264'"), std::string::npos);
  EXPECT_NE(msg.find("' returned non-zero exit status "), std::string::npos);
  EXPECT_EQ(tvl::media::transcode_video(p("av.mp4"), std::nullopt)["success"], false);
  EXPECT_EQ(tvl::media::transcode_video(std::nullopt, out)["success"], false);
}

TEST_F(VideoActions, PathsThatLookLikeOptionsStayPaths) {
  // A file whose name starts with "-" is probed as that file.
  const std::string cwd_file = "-clip.wav";
  std::string cwd = g_dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The bare name has to begin with a dash, which it would not with the folder in front. The
  // working folder belongs to the whole process, so it is put back before the checks on the
  // result.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  std::ifstream src(p("tone.wav"), std::ios::binary);
  std::ofstream(cwd_file, std::ios::binary) << src.rdbuf();
  Json r = tvl::media::analyze_video(cwd_file);
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["info"]["audio_codec"], "pcm_s16le");
}

// A stand-in ffprobe that prints a fixed document covers the reading rules.
TEST_F(VideoActions, ProbeDocumentRules) {
  const std::string bin = g_dir + "/fakebackend/ffmpeg/bin";
  tvl::fs::make_dirs(bin);
  const std::string doc = g_dir + "/doc.json";
  // The script reads doc.json on each call, so a case only has to rewrite that file.
  tvl::test::write_fake_tool(bin, "ffprobe", "cat '" + doc + "'");
  const std::string saved = tvl::runtime::backend_dir();
  tvl::runtime::set_backend_dir(g_dir + "/fakebackend");

  struct Case {
    std::string doc;
    std::string want;  // the whole result
  };
  // Numbers may come as text: height "20" gives 20 and duration "2.500000" gives 2.5. A missing
  // key is reported as its quoted name. A stream without codec_type fails only when a search
  // reaches it: with video and audio found first it is passed over, with only video found the
  // audio search runs into it.
  const std::vector<Case> cases = {
      {R"({"streams": [{"codec_type": "audio", "codec_name": "opus"}, {"codec_type": "video", "codec_name": "vp9", "width": 10, "height": "20"}], "format": {"duration": "2.500000"}})",
       R"({"success": true, "info": {"duration": 2.5, "width": 10, "height": 20, "video_codec": "vp9", "audio_codec": "opus"}})"},
      {R"({"streams": [], "format": {}})",
       R"({"success": true, "info": {"duration": 0.0, "width": 0, "height": 0, "video_codec": null, "audio_codec": null}})"},
      // The searches stop at their first match: a later stream without a kind is not examined.
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 1, "height": 2}, {"codec_type": "audio", "codec_name": "aac"}, {}], "format": {"duration": 3}})",
       R"({"success": true, "info": {"duration": 3.0, "width": 1, "height": 2, "video_codec": "h264", "audio_codec": "aac"}})"},
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264", "width": 1, "height": 2}, {}], "format": {}})",
       R"({"success": false, "error": "'codec_type'"})"},
      {R"({"format": {}})", R"({"success": false, "error": "'streams'"})"},
      {R"({"streams": []})", R"({"success": false, "error": "'format'"})"},
      {R"({"streams": [{"codec_type": "video", "codec_name": "h264"}], "format": {}})",
       R"({"success": false, "error": "'width'"})"},
      {R"({"streams": [{"codec_type": "audio"}], "format": {}})",
       R"({"success": false, "error": "'codec_name'"})"},
      {R"({"streams": [], "format": {"duration": "N/A"}})",
       R"({"success": false, "error": "could not convert string to float: 'N/A'"})"},
      {"not json", R"x({"success": false, "error": "Expecting value: line 1 column 1 (char 0)"})x"},
  };
  for (const auto& c : cases) {
    std::ofstream(doc) << c.doc;
    EXPECT_EQ(tvl::pyjson::dumps(tvl::media::analyze_video("x.mp4")), c.want) << c.doc;
  }
  // The byte 0xff never occurs in valid UTF-8, so the probe's output cannot be decoded as text.
  std::ofstream(doc) << "{\"streams\": [], \"format\": {\"x\": \"\xff\"}}";
  EXPECT_EQ(tvl::media::analyze_video("x.mp4")["success"], false);

  // This backend folder was never made, so the tools fall back to their bare names, and a PATH
  // naming only an absent folder leaves those unfound.
  tvl::runtime::set_backend_dir(g_dir + "/nobackend");
  // Declared outside the block so that PATH and the backend folder are both restored before the
  // results are checked.
  Json r, t;
  {
    tvl::test::ScopedEnv path("PATH", g_dir + "/empty");
    r = tvl::media::analyze_video("x.mp4");
    t = tvl::media::transcode_video("x.mp4", "y.mp4");
  }
  tvl::runtime::set_backend_dir(saved);
  EXPECT_EQ(tvl::pyjson::dumps(r), R"({"success": false, "error": "[Errno 2] No such file or directory: 'ffprobe'"})");
  EXPECT_EQ(tvl::pyjson::dumps(t), R"({"success": false, "error": "[Errno 2] No such file or directory: 'ffmpeg'"})");
}
