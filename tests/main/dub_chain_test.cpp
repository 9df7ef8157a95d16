// An offline dub through the real executable in local-provider mode, every
// AI call answered by the local service of tools/: recognition, translation
// into Chinese, batch synthesis and the exact-timeline merge, checked on the
// files they leave (cue lists, dub clips, the final MP4's frames, audio and
// burnt subtitles).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "local_service/dub_service.hpp"
#include "main/local_actions.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "providers/local/openai_compatible.hpp"
#include "runtime/tool_paths.hpp"
#include "support/backend_runner.hpp"
#include "support/local_service.hpp"
#include "support/media.hpp"
#include "support/test_util.hpp"
#include "translation/llm_client.hpp"

using tvl::Json;

namespace {

// The frame size is shared by the generated source and by the pixel checks, which index raw grey
// frames by it; the merged videos must come out in the same size.
constexpr int kWidth = 320, kHeight = 180;
constexpr double kClipSeconds = 2.7;
// These segments are both what the local service is set up with and what the tests expect back.
// The second one ends at 2.6, only 0.1 seconds before the 2.7 second clip does, so a longer
// Chinese line has to run past the picture.
const std::vector<tvl::tools::ScriptSegment> kScript = {{0.2, 0.6, "Hello."},
                                                        {2.0, 2.6, "Thank you for watching, and enjoy your meal."}};
// Entry i is the translation expected for entry i of kScript, and also the text spoken again to
// check clip i.
const std::vector<std::string> kChinese = {"你好。", "感谢您的收看，祝您用餐愉快。"};

// Builds the provider document that run() passes on standard input. The tts stage gets the bare
// base URL and its own protocol, since its route is /tts/generate; the other stages get "/v1"
// appended, as their routes start with it.
std::string envelope(const std::string& stage, const std::string& base_url) {
  const bool tts = stage == "tts";
  Json provider = {{"protocol", tts ? "tvl_tts_v1" : "openai"},
                   {"model", "local-" + stage},
                   {"base_url", tts ? base_url : base_url + "/v1"}};
  if (tts) provider["max_concurrency"] = 2;
  return Json{{"schema_version", 1}, {"stage", stage}, {"provider", provider}}.dump();
}

// Root mean square of the samples between two times in seconds: at 44100 Hz, 0.25 to 0.5 covers
// samples 11025 up to but not including 22050. The start is clamped to zero and the end to the
// sample count. An empty window gives -1, which no real level can equal and which fails every
// lower bound used below.
double rms(const std::vector<float>& samples, double from, double to, int rate) {
  const auto a = static_cast<std::size_t>(std::max(0.0, from) * rate);
  const auto b = std::min(samples.size(), static_cast<std::size_t>(to * rate));
  if (b <= a) return -1;
  double sum = 0;
  for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(b - a));
}

// How many pixels of the rows [top, bottom) of two grey frames differ by
// more than coding noise does.
int changed_pixels(const std::string& a, const std::string& b, int top, int bottom) {
  EXPECT_EQ(a.size(), static_cast<std::size_t>(kWidth * kHeight));
  EXPECT_EQ(b.size(), a.size());
  // The expectations above record a failure but do not stop the function, so this return is what
  // keeps the loop from indexing past a short frame.
  if (a.size() != b.size() || a.size() != static_cast<std::size_t>(kWidth * kHeight)) return -1;
  int changed = 0;
  // Frames are one byte per pixel, row after row: rows 120 to 180 at width 320 are bytes 38400 up
  // to 57600.
  for (std::size_t i = static_cast<std::size_t>(top * kWidth); i < static_cast<std::size_t>(bottom * kWidth); ++i) {
    // The casts matter because plain char may be signed, where a grey of 200 would read as -56. A
    // difference of exactly 48 does not count, 49 does.
    changed += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<unsigned char>(b[i])) > 48;
  }
  return changed;
}

// Gives each test its own folder and its own service, so the log of served requests starts empty
// every time. run() is the single way into the executable; dub() chains three runs through files
// in the folder, and merge() turns the cues it returns into a video.
class DubChain : public ::testing::Test {
 protected:
  tvl::test::TempDir dir{"tvl_dub_chain_"};
  tvl::tools::DubService service{tvl::tools::ServiceOptions{kScript}};
  // Has to stay below dir: members are initialised in declaration order and this one calls
  // dir.file().
  std::string source = dir.file("source.mp4");

  void SetUp() override { service.start(); }

  // The result document of one action; the service is reached through the
  // envelope of `stage` when it is given.
  Json run(std::vector<std::string> args, const std::string& stage = "") {
    tvl::test::BackendRequest req;
    req.args = {"--json"};
    req.args.insert(req.args.end(), args.begin(), args.end());
    // Without a stage neither the flag nor any standard input is given, which is how the merge and
    // the timeline preview run.
    if (!stage.empty()) {
      req.args.push_back("--local_provider_stdin");
      req.stdin_text = envelope(stage, service.base_url());
    }
    // Runtime data and temporary files both go under the test's folder, so runs do not share them
    // with other tests.
    req.env = {{"TVL_RUNTIME_DIR", dir.file("runtime")}, {"TMPDIR", dir.path()}};
    const tvl::test::BackendResult r = tvl::test::run_backend(req);
    // A fatal assertion cannot be used in a function that returns a value, so a bad exit is
    // recorded together with the output and the caller goes on.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return tvl::test::envelope_result(r.out);
  }

  void write_json(const std::string& name, const Json& value) {
    tvl::fs::write_file_atomic(dir.file(name), tvl::pyjson::dumps(value));
  }

  struct Dub {
    Json cues;  // {"start", "end", "path", "text"} per dubbed cue
    // Route and status of each request, such as "POST /tts/generate 200", in the order the service
    // logged them.
    std::vector<std::string> served;
  };

  // Recognition, translation and batch synthesis of the source.
  Dub dub() {
    // 2.7 seconds at 30 frames per second make 81 frames, the count the stretched result is later
    // compared with.
    tvl::test::make_test_video(source, kClipSeconds, 30, kWidth, kHeight, true);
    const Json recognised =
        run({"--action", "asr", "--input", source, "--output", dir.file("asr"), "--ori_lang", "English"}, "asr");
    write_json("asr.json", recognised);
    const Json translated = run({"--action", "translate", "--ref", dir.file("asr.json"), "--lang", "Chinese"}, "llm");
    Json tasks = Json::array();
    Dub d;
    d.cues = Json::array();
    // The tasks and the cues are filled in one pass so that cue i names the very file task i is
    // told to write. The clips do not exist yet here; the synthesis run below creates them.
    for (std::size_t i = 0; i < translated["segments"].size(); ++i) {
      const Json& cue = translated["segments"][i];
      const std::string clip = dir.file("dub_zh_" + std::to_string(i) + ".wav");
      tasks.push_back(
          {{"index", i}, {"text", cue["text"]}, {"start", cue["start"]}, {"end", cue["end"]}, {"output_path", clip}});
      d.cues.push_back({{"start", cue["start"]}, {"end", cue["end"]}, {"path", clip}, {"text", cue["text"]}});
    }
    write_json("tasks.json", tasks);
    const Json synthesised = run({"--action", "generate_batch_tts", "--ref", dir.file("tasks.json"), "--input", source,
                                  "--output", dir.path(), "--lang", "Chinese"},
                                 "tts");
    EXPECT_EQ(synthesised["success_count"], 2) << synthesised.dump();
    // The log is copied only after all three stages, so it covers the whole chain.
    for (const auto& r : service.served()) d.served.push_back(r.route + " " + std::to_string(r.status));
    return d;
  }

  // The dressed and the plain variant share the same cues and source and differ only in the added
  // options, which lets the caller compare them frame by frame. No stage is passed to run().
  std::string merge(const Dub& d, const std::string& name, bool dressed) {
    write_json("merge.json", d.cues);
    const std::string out = dir.file(name);
    std::vector<std::string> args = {"--action", "merge", "--strategy",           "freeze_frame", "--input",
                                     source,     "--ref", dir.file("merge.json"), "--output",     out};
    if (dressed) {
      tvl::test::make_sine_wav(dir.file("music.wav"), kClipSeconds, 44100, 2, 220.0);
      args.insert(args.end(), {"--subtitle_style", R"({"enabled": true, "fontSize": 160})", "--bgm_path",
                               dir.file("music.wav"), "--bgm_volume", "0.5"});
    }
    const Json result = run(args);
    EXPECT_EQ(result, (Json{{"success", true}, {"output", out}}));
    return out;
  }
};

// "codec_type,codec_name,..." of every stream, one line each.
std::string streams(const std::string& path) {
  // With -count_frames ffprobe decodes the streams and reports the frames it really read, instead
  // of relying on what the container claims.
  const auto r = tvl::proc::run({tvl::runtime::ffprobe_exe(), "-v", "error", "-count_frames", "-show_entries",
                                 "stream=codec_type,codec_name,r_frame_rate,nb_read_frames,sample_rate,channels", "-of",
                                 "csv=p=0", path});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::string lines;
  for (const auto& line : tvl::test::split_lines(r.stdout_text)) {
    // The audio's frame count depends on the encoder's packet size.
    lines += line.rfind("aac,audio", 0) == 0 ? line.substr(0, line.rfind(',')) : line;
    lines += "\n";
  }
  return lines;
}

}  // namespace

TEST_F(DubChain, EveryStageAnswersFromTheLocalService) {
  const Dub d = dub();
  // Parsing and dumping again compares values and key order without depending on the layout of the
  // file.
  EXPECT_EQ(tvl::pyjson::dumps(tvl::pyjson::loads(tvl::fs::read_file(dir.file("asr.json")))),
            R"([{"start": 0.2, "end": 0.6, "text": "Hello.", "index": 0}, )"
            R"({"start": 2.0, "end": 2.6, "text": "Thank you for watching, and enjoy your meal.", "index": 1}])");
  // One upload, one chat request for both lines, one clip per cue.
  EXPECT_EQ(d.served, (std::vector<std::string>{"POST /v1/audio/transcriptions 200", "POST /v1/chat/completions 200",
                                                "POST /tts/generate 200", "POST /tts/generate 200"}));
  for (std::size_t i = 0; i < kChinese.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(d.cues[i]["text"], kChinese[i]);
    EXPECT_EQ(d.cues[i]["start"], kScript[i].start);
    EXPECT_EQ(d.cues[i]["end"], kScript[i].end);
    // The clip is the Chinese line as espeak-ng speaks it, byte for byte.
    const std::string direct = dir.file("direct.wav");
    tvl::proc::RunOptions quiet;
    quiet.stdin_data = kChinese[i];
    // Fatal because direct.wav is reused: after a failed second call the comparison would read the
    // first line's speech.
    ASSERT_EQ(tvl::proc::run({"espeak-ng", "-v", "cmn", "-w", direct}, quiet).exit_code, 0);
    EXPECT_EQ(tvl::fs::read_file(d.cues[i]["path"].get<std::string>()), tvl::fs::read_file(direct));
  }
}

TEST_F(DubChain, MergedVideoHoldsThePlannedFramesDubAudioAndSubtitles) {
  const Dub d = dub();
  // The preview reads the same cues that merge() writes again later, so its plan is the yardstick
  // for both videos.
  write_json("merge.json", d.cues);
  const Json plan = run({"--action", "render_timeline_preview", "--input", source, "--ref", dir.file("merge.json"),
                         "--strategy", "freeze_frame"});
  // Fatal, since everything below indexes both cues.
  ASSERT_EQ(plan["cues"].size(), 2u);
  const int rate = plan["sample_rate"].get<int>();
  // Turns a sample position of the plan into seconds; at 44100 Hz, sample 88200 is 2.0.
  auto at = [&](std::size_t cue, const char* key) { return plan["cues"][cue][key].get<double>() / rate; };
  // The second dub runs past the end of the clip: the picture is stretched.
  ASSERT_GT(plan["total_frames"].get<long>(), static_cast<long>(kClipSeconds * 30));

  // One merge with burnt subtitles and music under the dub, one with neither.
  const std::string dressed = merge(d, "dressed.mp4", true);
  const std::string plain = merge(d, "plain.mp4", false);

  // Exactly the plan's frames at 30 per second, and one stereo AAC track.
  const std::string frames = std::to_string(plan["total_frames"].get<long>());
  for (const std::string& video : {dressed, plain}) {
    EXPECT_EQ(streams(video), "h264,video,30/1," + frames + "\naac,audio,44100,2,0/0\n") << video;
  }

  // The dubs sound at their planned times; between them there is silence,
  // or the music when it was given (the source's own tone never returns).
  const double gap_from = at(0, "audio_end_sample") + 0.05, gap_to = at(1, "audio_start_sample") - 0.05;
  // After 0.05 seconds are cut from each side, the gap must still be long enough to measure;
  // otherwise the level check would say nothing.
  ASSERT_GT(gap_to - gap_from, 0.2);
  struct AudioCase {
    std::string video;
    double gap_min, gap_max;
  };
  // Near silence is required of the plain video, while the dressed one needs at least 0.01, so
  // lost music fails as surely as a leaking source tone.
  const std::vector<AudioCase> audio_cases = {{plain, 0.0, 1e-4}, {dressed, 0.01, 1.0}};
  for (const auto& c : audio_cases) {
    SCOPED_TRACE(c.video);
    const std::vector<float> pcm = tvl::test::mono_samples(c.video, rate);
    for (std::size_t cue = 0; cue < 2; ++cue) {
      EXPECT_GT(rms(pcm, at(cue, "audio_start_sample") + 0.05, at(cue, "audio_end_sample") - 0.05, rate), 0.02)
          << "cue " << cue;
    }
    const double gap = rms(pcm, gap_from, gap_to, rate);
    EXPECT_GE(gap, c.gap_min);
    EXPECT_LE(gap, c.gap_max);
  }

  // Text is drawn in the lower part of the picture exactly while a cue is
  // heard, and nowhere else.
  struct FrameCase {
    const char* when;
    double seconds;
    bool drawn;
  };
  // Each time is the middle of its span, well away from the edges where a subtitle appears or
  // vanishes.
  const std::vector<FrameCase> frame_cases = {
      {"first cue", (at(0, "audio_start_sample") + at(0, "audio_end_sample")) / 2, true},
      {"between the cues", (gap_from + gap_to) / 2, false},
      {"second cue", (at(1, "audio_start_sample") + at(1, "audio_end_sample")) / 2, true},
  };
  for (const auto& c : frame_cases) {
    SCOPED_TRACE(c.when);
    const std::string a = tvl::test::grey_frame(dressed, c.seconds);
    const std::string b = tvl::test::grey_frame(plain, c.seconds);
    // The lower third is rows 120 to 179, the check further down takes rows 0 to 89, and the rows
    // between are left unchecked.
    const int lower = changed_pixels(a, b, kHeight * 2 / 3, kHeight);
    if (c.drawn) {
      EXPECT_GT(lower, 150);
    } else {
      EXPECT_LT(lower, 10);
    }
    EXPECT_LT(changed_pixels(a, b, 0, kHeight / 2), 10);
  }
}

TEST_F(DubChain, ChatAnswersEveryRequestOfTheTranslationClient) {
  auto provider = std::make_shared<tvl::providers::local::LocalOpenAIProvider>(
      tvl::test::local_service_config(service.base_url() + "/v1", "llm", "openai"));
  tvl::translation::LLMTranslatorOptions options;
  options.local_provider = tvl::main::local_chat_provider(provider);
  tvl::translation::LLMTranslator llm(options);
  const std::vector<std::string> lines = {"Hello.", "Goodbye."};
  // Joins with "|" so a whole batch compares as one string. An empty text at the end still shows
  // as a trailing bar, but one at the start leaves no trace.
  auto joined = [](const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : "|") + t;
    return out;
  };
  struct Case {
    const char* kind;
    // Held as a function so that the request is sent inside the loop, next to its own expectation.
    std::function<std::string()> ask;
    std::string expected;
  };
  // The polish case passes an empty draft for its second line and still expects a full answer
  // there. The brief is compared by its first nine bytes only, the length of "Synopsis:".
  const std::vector<Case> cases = {
      {"first pass", [&] { return joined(llm.translate_batch(lines, "Chinese", "fast", std::nullopt)); },
       "你好。|再见。"},
      {"first pass with tight lines",
       [&] {
         return joined(llm.translate_batch(lines, "Chinese", "standard", std::vector<long long>{2, 2}));
       },
       "你好。|再见。"},
      {"one line", [&] { return llm.translate("Thank you.", "Chinese"); }, "谢谢你。"},
      {"polish",
       [&] {
         return joined(llm.polish_batch(lines, {"您好", ""}, "Chinese", "professional", nullptr, "", std::nullopt));
       },
       "你好。|再见。"},
      {"context brief", [&] { return llm.summarize_for_polish(lines, "Chinese").substr(0, 9); }, "Synopsis:"},
      {"compression",
       [&] {
         const auto outcomes =
             llm.compress_batch({{"Thank you.", "谢谢你。", 2}}, "Chinese", "", nullptr);
         return outcomes.at(0).status + " " + outcomes.at(0).text;
       },
       "shortened 谢谢。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ask(), c.expected) << c.kind;
  }
  // One request per case: a retry or a batch split into single lines would raise the count even if
  // the texts were right.
  EXPECT_EQ(service.served().size(), cases.size());
  provider->close();
}
