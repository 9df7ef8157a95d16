/*
 * Drives the vocal separation library inside the test process, with small generated models whose
 * gain is known, so the expected tracks can be calculated from the input. A test writes a
 * recording, calls the separation with its output captured, and checks the result, the log lines
 * and the files left behind. Model source, model folder and open sessions are shared by the whole
 * process. The folder must therefore be exported before the first separation, and sessions are
 * dropped before each fixture test.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "separation/vocal_model.hpp"
#include "separation/vocal_separation.hpp"
#include "support/media.hpp"
#include "support/separation_model.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

using tvl::separation::SeparationResult;

namespace {

// The model folder of this test process, fixed before the first separation
// and removed when the process ends.
const std::string& model_dir() {
  static const tvl::test::TempDir dir{"sep_driver_models_"};
  // A static is initialised once, so the variable is exported on the first call only, after the
  // folder above it exists.
  static const bool exported = ::setenv("TVL_MODEL_DIR", dir.path().c_str(), 1) == 0;
  (void)exported;
  return dir.path();
}

// Registers three models for the suite: the default with gain 1, loud.onnx with gain 3 and
// silent.onnx with gain 0. The helpers return the outcome as a value, so a failed separation can
// be examined together with what it printed.
class SeparationDriver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tvl::separation::ModelSource source;
    tvl::test::add_generated_model(source, model_dir(), tvl::separation::kDefaultModel,
                                   tvl::test::onnx::scale_graph(1.0f));
    tvl::test::add_generated_model(source, model_dir(), "loud.onnx", tvl::test::onnx::scale_graph(3.0f));
    tvl::test::add_generated_model(source, model_dir(), "silent.onnx", tvl::test::onnx::scale_graph(0.0f));
    tvl::separation::set_model_source_for_tests(source);
    // Fails at once if the library settled on another folder, as it could if something asked for
    // it before model_dir() exported the variable.
    ASSERT_EQ(tvl::separation::default_model_dir(), model_dir());
  }
  // Sessions outlive a test. Without this, a test that expects the lines printed on opening a
  // session could find the one left by its predecessor, including a fake model.
  void SetUp() override { tvl::separation::clear_session_cache_for_tests(); }

  tvl::test::TempDir dir{"sep_driver_"};

  struct Run {
    SeparationResult result;
    std::string out;
    std::string error = "<no error>";
  };
  // The error is caught inside the capture, so a failure becomes text in the Run and the lines
  // printed before it are kept.
  Run separate(const std::string& input, const std::string& out_dir,
               const std::optional<std::string>& model = std::nullopt, bool use_gpu = true) {
    Run r;
    r.out = tvl::test::capture_output([&] {
              r.error = tvl::test::error_of(
                  [&] { r.result = tvl::separation::separate_vocals(input, out_dir, model, use_gpu); });
            }).out;
    return r;
  }
  // Takes ownership of the separator, which is destroyed on return; the tests that inject their
  // own runtime come through here.
  Run separate_with(std::unique_ptr<tvl::separation::VocalSeparator> separator, const std::string& input) {
    Run r;
    r.out = tvl::test::capture_output([&] {
              r.error = tvl::test::error_of([&] { r.result = separator->separate(input); });
            }).out;
    return r;
  }
};

std::vector<std::string> lines(const std::string& out) { return tvl::test::split_lines(out); }

bool has_line(const std::string& out, const std::string& line) {
  for (const auto& l : lines(out))
    if (l == line) return true;
  return false;
}

// k counts interleaved samples. With two channels, k = 5 is channel 1 of frame 2. Channel 0
// carries 800 Hz and channel 1 carries 1100 Hz, so swapped or merged channels change the samples.
void write_tone(const std::string& path, std::size_t frames, int rate, int channels, float amplitude = 0.5f) {
  tvl::test::write_wav(path, static_cast<std::int64_t>(frames), rate, channels, SF_FORMAT_PCM_16,
                       [&](std::size_t k) {
                         const std::size_t i = k / channels;
                         const int c = static_cast<int>(k % channels);
                         return amplitude * static_cast<float>(std::sin(2 * M_PI * (800.0 + 300.0 * c) * i / rate));
                       });
}

}  // namespace

TEST(SeparationCacheKey, SizeTextThenTheFirstMebibyte) {
  tvl::test::TempDir dir("sep_key_");
  std::ofstream(dir.file("abc"), std::ios::binary) << "abc";
  // The hashed text is the size in decimal followed by the contents: 3 bytes of "abc" give "3abc".
  EXPECT_EQ(tvl::separation::cache_key(dir.file("abc")), tvl::crypto::md5_hex("3abc"));
  // Equal size and first 1,048,576 bytes: one key, whatever follows.
  std::string head(1 << 20, 'h');
  // "tail-one" and "tail-two" are both 8 bytes, so size and first mebibyte agree. "tail-three" has
  // 10 bytes and changes the key through the size alone.
  std::ofstream(dir.file("a"), std::ios::binary) << head << "tail-one";
  std::ofstream(dir.file("b"), std::ios::binary) << head << "tail-two";
  std::ofstream(dir.file("c"), std::ios::binary) << head << "tail-three";
  EXPECT_EQ(tvl::separation::cache_key(dir.file("a")), tvl::separation::cache_key(dir.file("b")));
  EXPECT_NE(tvl::separation::cache_key(dir.file("a")), tvl::separation::cache_key(dir.file("c")));
  EXPECT_EQ(tvl::test::error_of([&] { tvl::separation::cache_key(dir.file("none")); }),
            "[Errno 2] No such file or directory: '" + dir.file("none") + "'");
}

TEST_F(SeparationDriver, SeparatesAndAnswersTheSecondCallFromTheCache) {
  const std::string input = dir.file("mix.wav");
  write_tone(input, 44100, 44100, 2);
  const std::string out_dir = dir.file("out");
  const std::string key = tvl::separation::cache_key(input);

  const Run first = separate(input, out_dir);
  ASSERT_EQ(first.error, "<no error>") << first.out;
  EXPECT_EQ(first.result.vocals, out_dir + "/" + key + "_vocals.wav");
  EXPECT_EQ(first.result.instrumental, out_dir + "/" + key + "_instrumental.wav");
  EXPECT_EQ(first.result.duration_sec, 1.0);
  EXPECT_EQ(first.result.device, "CPU");
  // These lines must appear in exactly this order. One second of audio makes two chunks: the first
  // gives 50, and 99 stands where two of two would give 100. The 100 is a line of its own before
  // the summary.
  const std::vector<std::string> expected_head = {
      "[VocalSep] 开始人声分离: " + input,
      "[VocalSep] 模型: Nalve_Vocal_2.onnx",
      "[VocalSep] CoreML 不可用，使用 CPU",
      "[VocalSep] 实际激活的 EP: ['CPUExecutionProvider']",
      "[VocalSep] 模型就绪，开始批量推理...",
      "[VocalSep] 共 2 个 chunk，批量大小=1",
      "[PROGRESS] 50",
      "[PROGRESS] 99",
      "[PROGRESS] 100",
      "[VocalSep] 分离完成:",
      "  人声: " + first.result.vocals,
      "  伴奏: " + first.result.instrumental,
      "  时长: 1.0s",
  };
  auto got = lines(first.out);
  // The one extra line is the elapsed time, which varies and is therefore checked only by its
  // start and end.
  ASSERT_EQ(got.size(), expected_head.size() + 1) << first.out;
  for (std::size_t i = 0; i < expected_head.size(); ++i) EXPECT_EQ(got[i], expected_head[i]);
  EXPECT_EQ(got.back().rfind("  耗时: ", 0), 0u);
  EXPECT_TRUE(got.back().ends_with("s (CPU)")) << got.back();

  // The tracks: 16-bit 44.1 kHz stereo; instrumental + 1.035 × vocals is the mix.
  const auto mix = tvl::test::read_wav(input);
  const auto vocals = tvl::test::read_wav(first.result.vocals);
  const auto inst = tvl::test::read_wav(first.result.instrumental);
  for (const auto* t : {&vocals, &inst}) {
    EXPECT_EQ(t->info.samplerate, 44100);
    EXPECT_EQ(t->info.channels, 2);
    EXPECT_EQ(t->info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(t->info.frames, 44100);
  }
  for (std::size_t k = 0; k < mix.samples.size(); ++k)
    ASSERT_NEAR(inst.samples[k] + 1.035f * vocals.samples[k], mix.samples[k], 3.5f / 32768) << k;
  // The input is already 44.1 kHz stereo WAV, so no converted intermediate may be left beside the
  // two tracks.
  EXPECT_EQ(tvl::test::files_in(out_dir),
            (std::vector<std::string>{key + "_instrumental.wav", key + "_vocals.wav"}));

  // The same content under another path: a hit, with the same tracks.
  const std::string copy = dir.file("copy.wav");
  tvl::fs::write_file_atomic(copy, tvl::fs::read_file(input));
  // The model name does not exist, yet the call succeeds: the cache is consulted before the name
  // is checked.
  const Run again = separate(copy, out_dir, "not-a-model.onnx");
  ASSERT_EQ(again.error, "<no error>");
  EXPECT_EQ(again.out, "[VocalSep] 命中缓存，跳过分离: " + key + "\n");
  EXPECT_EQ(again.result.device, "CACHE");
  EXPECT_EQ(again.result.vocals, first.result.vocals);
  EXPECT_EQ(again.result.duration_sec, 1.0);
  // Writing the result, parsing it and writing it again must give the same text.
  EXPECT_EQ(again.result.to_json().dump(), tvl::Json::parse(again.result.to_json().dump()).dump());
  const tvl::Json j = again.result.to_json();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"vocals", "instrumental", "duration_sec", "device", "elapsed_sec"}));

  // Another folder is a miss; the session of this process is reused.
  const Run other = separate(copy, dir.file("other"));
  ASSERT_EQ(other.error, "<no error>");
  EXPECT_TRUE(has_line(other.out, "[VocalSep] 复用已缓存 session (EP: ['CPUExecutionProvider'])")) << other.out;
  EXPECT_FALSE(has_line(other.out, "[VocalSep] CoreML 不可用，使用 CPU"));
}

TEST_F(SeparationDriver, IncompleteCacheEntriesAreSeparatedAgain) {
  const std::string input = dir.file("mix.wav");
  write_tone(input, 22050, 44100, 2);
  const std::string out_dir = dir.file("out");
  ASSERT_EQ(separate(input, out_dir).error, "<no error>");
  const std::string key = tvl::separation::cache_key(input);
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  // A hit needs both tracks, and an empty vocal file does not count. Each damage is done to a
  // complete pair, because the round before it separated again.
  const std::vector<Case> cases = {
      {"empty vocals", [&] { std::ofstream(out_dir + "/" + key + "_vocals.wav", std::ios::trunc); }},
      {"no instrumental", [&] { tvl::fs::remove_file(out_dir + "/" + key + "_instrumental.wav"); }},
  };
  for (const auto& c : cases) {
    c.damage();
    const Run r = separate(input, out_dir);
    EXPECT_EQ(r.result.device, "CPU") << c.name;
    // A plain PCM WAV header takes 44 bytes, so a larger file holds samples.
    EXPECT_GT(tvl::fs::stat(r.result.vocals)->size, 44u) << c.name;
    EXPECT_GT(tvl::fs::stat(r.result.instrumental)->size, 44u) << c.name;
  }
  // A cached vocal track whose header cannot be read: duration 0.
  std::ofstream(out_dir + "/" + key + "_vocals.wav", std::ios::trunc) << "garbage";
  // "garbage" is not audio, but it is not empty either, and that is enough for a hit.
  const Run hit = separate(input, out_dir);
  EXPECT_EQ(hit.result.device, "CACHE");
  EXPECT_EQ(hit.result.duration_sec, 0);
  // The fallback duration is the integer 0, which is written to JSON as 0 and not as 0.0.
  EXPECT_TRUE(hit.result.duration_sec.is_number_integer());
}

TEST_F(SeparationDriver, InputFormsReachTheModelAsStereo44100) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string file;
    std::vector<std::string> lines;  // expected among the output
    // 0 leaves the length unchecked, as for the AAC input, whose decoded length need not match the
    // source exactly.
    std::int64_t frames;
  };
  // The odd length shows the rounding: 1001 × 44100 / 32000 is about 1379.5, and 1379 frames are
  // expected. The four-channel file is converted although it is a .wav, so the extension alone
  // does not decide.
  const std::vector<Case> cases = {
      {"48 kHz", [](const std::string& p) { write_tone(p, 48000, 48000, 2); }, "a.wav",
       {"[VocalSep] 重采样: 48000 → 44100"}, 44100},
      {"32 kHz odd length", [](const std::string& p) { write_tone(p, 1001, 32000, 2); }, "b.WAV",
       {"[VocalSep] 重采样: 32000 → 44100"}, 1379},
      {"mono", [](const std::string& p) { write_tone(p, 4410, 44100, 1); }, "c.flac", {}, 4410},
      {"four channels", [](const std::string& p) { write_tone(p, 4410, 44100, 4); }, "d.wav",
       {"[VocalSep] 转换 .wav → WAV ..."}, 4410},
      {"m4a", [](const std::string& p) { tvl::test::make_sine_wav(p, 0.5, 44100, 2); }, "e.m4a",
       {"[VocalSep] 转换 .m4a → WAV ..."}, 0},
      {"no extension", [](const std::string& p) { tvl::test::make_sine_wav(p + ".tmp.wav", 0.25); std::rename((p + ".tmp.wav").c_str(), p.c_str()); },
       "noext", {"[VocalSep] 转换  → WAV ..."}, 11025},
  };
  for (const auto& c : cases) {
    const std::string input = dir.file(c.file);
    if (c.file == "e.m4a") {
      auto r = tvl::proc::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=500:duration=0.5",
                               "-ac", "2", "-c:a", "aac", input});
      ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    } else {
      c.make(input);
    }
    const std::string out_dir = dir.file("out_" + c.file);
    const Run r = separate(input, out_dir);
    ASSERT_EQ(r.error, "<no error>") << c.name << "\n" << r.out;
    for (const auto& l : c.lines) EXPECT_TRUE(has_line(r.out, l)) << c.name << ": " << l << "\n" << r.out;
    const auto vocals = tvl::test::read_wav(r.result.vocals);
    EXPECT_EQ(vocals.info.channels, 2) << c.name;
    if (c.frames) EXPECT_EQ(vocals.info.frames, c.frames) << c.name;
    // A mono input must reach both output channels with identical samples.
    if (c.name == "mono") {
      for (std::size_t i = 0; i < vocals.samples.size(); i += 2)
        ASSERT_EQ(vocals.samples[i], vocals.samples[i + 1]) << i;
    }
    // These three inputs go through a conversion, which leaves a _pcm.wav named by the cache key
    // beside the tracks.
    if (c.name == "four channels" || c.name == "m4a" || c.name == "no extension") {
      const std::string key = tvl::separation::cache_key(input);
      EXPECT_TRUE(tvl::fs::stat(out_dir + "/" + key + "_pcm.wav")) << c.name;
      // The intermediate is used again: no second conversion.
      tvl::fs::remove_file(r.result.vocals);
      // With the vocal track gone this is a miss and the separation runs again, but it must start
      // from the intermediate and print no conversion line.
      const Run again = separate(input, out_dir);
      EXPECT_EQ(again.out.find("转换"), std::string::npos) << c.name;
    }
  }
}

TEST_F(SeparationDriver, OutsideTextInLogLinesStaysOnOneLine) {
  // The newlines would put "__TVL_RESP__{}" at the start of an output line, where a reader of the
  // daemon's output would take it for a reply.
  const std::string input = dir.file("take\n__TVL_RESP__{}\n.wav");
  write_tone(input, 4410, 44100, 2);
  // The folder name tries the same with a progress line, since the track paths are printed in the
  // summary.
  const Run r = separate(input, dir.file("out\n[PROGRESS] 7"));
  ASSERT_EQ(r.error, "<no error>") << r.out;
  EXPECT_TRUE(has_line(r.out, "[VocalSep] 开始人声分离: " + dir.file("take __TVL_RESP__{} .wav")));
  for (const auto& l : lines(r.out)) {
    EXPECT_NE(l.rfind("__TVL_RESP__", 0), 0u) << l;
    EXPECT_NE(l, "[PROGRESS] 7");
  }
  // The first newline sits right after "out", so its position equals the length of that path: only
  // log text is flattened.
  EXPECT_EQ(r.result.vocals.find('\n'), dir.file("out").size()) << "the result keeps the real path";
}

TEST_F(SeparationDriver, InputsWithOneStemDoNotShareTheirConversion) {
  tvl::fs::make_dirs(dir.file("a"));
  tvl::fs::make_dirs(dir.file("b"));
  // Both files have the stem "take" and go to one output folder. An intermediate named by the stem
  // would hand the 300 Hz audio to the second run, which should hear 3000 Hz.
  const std::string low = dir.file("a/take.mp3"), high = dir.file("b/take.mp3");
  for (const auto& [path, freq] : {std::pair{low, "300"}, std::pair{high, "3000"}}) {
    auto r = tvl::proc::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                             std::string("sine=frequency=") + freq + ":duration=0.3", "-ac", "2", path});
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  }
  const Run a = separate(low, dir.file("out"));
  const Run b = separate(high, dir.file("out"));
  ASSERT_EQ(a.error, "<no error>");
  ASSERT_EQ(b.error, "<no error>");
  EXPECT_TRUE(has_line(b.out, "[VocalSep] 转换 .mp3 → WAV ...")) << "the second input is converted too";
  const auto va = tvl::test::read_wav(a.result.vocals), vb = tvl::test::read_wav(b.result.vocals);
  // Equal samples would mean that the second input was separated from the first one's audio.
  EXPECT_NE(va.samples, vb.samples);
}

// The copies are the only .mp3 and .wav files in the temporary folder (the
// inference library may leave files of its own there).
TEST_F(SeparationDriver, NonAsciiPathsGoThroughTemporaryCopiesThatDisappear) {
  tvl::test::TempDir tmp("sep_tmp_");
  // Declared after the folder, so it is destroyed first: TMPDIR has its old value back before the
  // folder goes.
  tvl::test::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const std::string input = dir.file("人声 mix.mp3");
  auto made = tvl::proc::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=500:duration=0.3",
                              "-ac", "2", input});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  // The output folder is non-ASCII as well, so the converted file's destination is covered along
  // with the input.
  const Run ok = separate(input, dir.file("输出"));
  ASSERT_EQ(ok.error, "<no error>") << ok.out;
  EXPECT_TRUE(has_line(ok.out, "[VocalSep] 转换 .mp3 → WAV ...")) << ok.out;
  EXPECT_FALSE(tvl::test::has_file_with_suffix(tmp.path(), ".mp3"));
  EXPECT_FALSE(tvl::test::has_file_with_suffix(tmp.path(), ".wav"));

  // A conversion that fails leaves no copies either.
  const std::string broken = dir.file("坏.mp3");
  std::ofstream(broken) << "not audio";
  const Run bad = separate(broken, dir.file("输出"));
  // The error has the form of Python's CalledProcessError; only its start and end are fixed,
  // because the command in between contains temporary paths.
  EXPECT_EQ(bad.error.rfind("Command '[", 0), 0u) << bad.error;
  EXPECT_TRUE(bad.error.ends_with("' returned non-zero exit status 1.")) << bad.error;
  EXPECT_FALSE(tvl::test::has_file_with_suffix(tmp.path(), ".mp3"));
  EXPECT_FALSE(tvl::test::has_file_with_suffix(tmp.path(), ".wav"));
  const std::string key = tvl::separation::cache_key(broken);
  // A partial intermediate must not stay, because a later run with the same key would use it
  // instead of converting.
  EXPECT_FALSE(tvl::fs::stat(dir.file("输出") + "/" + key + "_pcm.wav"));
}

TEST_F(SeparationDriver, ModelNamesAndFailures) {
  const std::string input = dir.file("mix.wav");
  write_tone(input, 4410, 44100, 2);
  const Run unknown = separate(input, dir.file("out"), "missing.onnx");
  EXPECT_EQ(unknown.error, "不支持的模型: missing.onnx");
  // The output ends after the model line: the name is refused before a provider is chosen or a
  // session opened.
  EXPECT_EQ(unknown.out, "[VocalSep] 开始人声分离: " + input + "\n[VocalSep] 模型: missing.onnx\n");
  EXPECT_TRUE(tvl::test::files_in(dir.file("out")).empty());

  const Run none = separate(dir.file("absent.wav"), dir.file("out"));
  EXPECT_EQ(none.error, "[Errno 2] No such file or directory: '" + dir.file("absent.wav") + "'");

  // A recording the audio library cannot read: its error, and no tracks.
  const std::string unreadable = dir.file("garbage.wav");
  // A .wav file that is no valid recording is handed to the audio library, whose error must name
  // the real path.
  std::ofstream(unreadable) << "RIFF but not really";
  const Run bad_audio = separate(unreadable, dir.file("out2"));
  EXPECT_EQ(bad_audio.error.rfind("Error opening '" + unreadable + "'", 0), 0u) << bad_audio.error;
  EXPECT_TRUE(tvl::test::files_in(dir.file("out2")).empty());
}

TEST(SeparationConfig, ValidatesAndDescribesItsModel) {
  struct Case {
    std::optional<std::string> model;
    std::string description;
    std::string error;  // "" when the model is in the table
  };
  // An absent model name stands for the default. In the last row the description turns the newline
  // into a space to stay on one log line, while the error keeps the name unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, "[VocalSep] 模型: Nalve_Vocal_2.onnx", ""},
      {"absent.onnx", "[VocalSep] 模型: absent.onnx", "不支持的模型: absent.onnx"},
      {"two\nlines.onnx", "[VocalSep] 模型: two lines.onnx", "不支持的模型: two\nlines.onnx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    tvl::separation::SeparationConfig config;
    config.model = c.model;
    EXPECT_EQ(config.describe(), c.description);
    // Checked against the built-in table, not the test source with its additional models.
    const std::string error = tvl::test::error_of([&] { config.validate(tvl::separation::builtin_model_source()); });
    EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error);
  }
}

TEST_F(SeparationDriver, ModelWithoutVocalsLeavesTheMixToTheInstrumental) {
  const std::string input = dir.file("mix.wav");
  write_tone(input, 8820, 44100, 2);
  const Run r = separate(input, dir.file("out"), "silent.onnx");
  ASSERT_EQ(r.error, "<no error>") << r.out;
  const auto mix = tvl::test::read_wav(input);
  const auto vocals = tvl::test::read_wav(r.result.vocals);
  const auto inst = tvl::test::read_wav(r.result.instrumental);
  ASSERT_EQ(inst.samples.size(), mix.samples.size());
  for (std::size_t k = 0; k < mix.samples.size(); ++k) {
    ASSERT_EQ(vocals.samples[k], 0.0f) << k;
    // Exact equality is possible here: subtracting zero vocals changes nothing, so the 16-bit
    // samples come back as they were.
    ASSERT_EQ(inst.samples[k] + vocals.samples[k], mix.samples[k]) << k;
  }
}

TEST_F(SeparationDriver, LoudTracksClipInsteadOfWrapping) {
  const std::string input = dir.file("mix.wav");
  // With amplitude 0.8 and gain 3 the vocals would peak at 2.4, far outside the range a 16-bit
  // sample can hold.
  write_tone(input, 8820, 44100, 2, 0.8f);
  const Run r = separate(input, dir.file("out"), "loud.onnx");
  ASSERT_EQ(r.error, "<no error>") << r.out;
  const auto vocals = tvl::test::read_wav(r.result.vocals);
  const auto mix = tvl::test::read_wav(input);
  std::size_t clipped = 0;
  for (std::size_t k = 0; k < mix.samples.size(); ++k) {
    // Above 0.5 the tripled sample exceeds 1.5, so it must sit at the limit. The bound is 0.99
    // because the largest positive 16-bit value is just below 1. The sign check catches wrapping,
    // which would flip it.
    if (std::fabs(mix.samples[k]) > 0.5f) {
      ASSERT_GE(std::fabs(vocals.samples[k]), 0.99f) << k;
      ASSERT_EQ(std::signbit(vocals.samples[k]), std::signbit(mix.samples[k])) << k;
      ++clipped;
    }
  }
  // Guards against a loop that passes because no sample was loud enough to be checked.
  EXPECT_GT(clipped, 1000u);
}

TEST_F(SeparationDriver, ProviderChoiceAndDevice) {
  // Stands in for an opened session: it returns its input as its output and reports whichever
  // providers the test put into active.
  struct FakeModel : tvl::separation::LoadedModel {
    std::vector<std::string> active;
    const std::vector<std::string>& providers() const override { return active; }
    tvl::separation::Tensor run(const float* data, const std::vector<std::int64_t>& shape) override {
      tvl::separation::Tensor t;
      t.shape = shape;
      // The tensor has four dimensions, and their product is the number of floats to copy.
      t.data.assign(data, data + shape[0] * shape[1] * shape[2] * shape[3]);
      return t;
    }
  };
  struct Case {
    std::string name;
    bool use_gpu;
    // offered says that the runtime lists CoreML, coreml_active that an opened session really runs
    // on it. The two differ in the silent fallback row, where the device must be reported as CPU
    // although the GPU was requested.
    bool offered;
    bool coreml_active;
    std::string line;  // expected; "" = neither of the three lines
    std::string device;
  };
  const std::vector<Case> cases = {
      {"cpu chosen", false, true, true, "[VocalSep] 用户选择 CPU 模式，跳过 GPU 检测", "CPU"},
      {"no coreml", true, false, false, "[VocalSep] CoreML 不可用，使用 CPU", "CPU"},
      {"silent fallback", true, true, false, "[VocalSep] ⚠️ 警告：请求 CUDA 但 onnxruntime 静默回退到 CPU！", "CPU"},
      {"gpu", true, true, true, "", "GPU"},
  };
  const std::string input = dir.file("mix.wav");
  write_tone(input, 4410, 44100, 2);
  for (const auto& c : cases) {
    // Without this, later rows could take a session from an earlier one, open() would not run and
    // opened would stay empty.
    tvl::separation::clear_session_cache_for_tests();
    std::vector<tvl::separation::SessionSettings> opened;
    tvl::separation::InferenceRuntime runtime;
    runtime.providers = [&] {
      std::vector<std::string> p = {"CPUExecutionProvider"};
      if (c.offered) p.insert(p.begin(), "CoreMLExecutionProvider");
      return p;
    };
    runtime.open = [&](const std::string&, const tvl::separation::SessionSettings& s) {
      opened.push_back(s);
      auto m = std::make_unique<FakeModel>();
      // CoreML becomes active only if the settings asked for a provider. The first row sets
      // coreml_active, but the user chose the CPU, so the session still reports the CPU alone.
      if (c.coreml_active && !s.providers.empty()) m->active.push_back("CoreMLExecutionProvider");
      m->active.push_back("CPUExecutionProvider");
      return std::unique_ptr<tvl::separation::LoadedModel>(std::move(m));
    };
    tvl::separation::SeparationConfig config;
    config.use_gpu = c.use_gpu;
    // The pointer difference is the row's index, giving out_0, out_1 and so on. All rows share one
    // input, so a common folder would turn the later ones into cache hits.
    config.output_dir = dir.file("out_" + std::to_string(&c - cases.data()));
    const Run r = separate_with(tvl::separation::make_vocal_separator(config, runtime), input);
    ASSERT_EQ(r.error, "<no error>") << c.name;
    EXPECT_EQ(r.result.device, c.device) << c.name;
    for (const std::string l : {"[VocalSep] 用户选择 CPU 模式，跳过 GPU 检测", "[VocalSep] CoreML 不可用，使用 CPU",
                                "[VocalSep] ⚠️ 警告：请求 CUDA 但 onnxruntime 静默回退到 CPU！"})
      EXPECT_EQ(has_line(r.out, l), l == c.line) << c.name << ": " << l;
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].log_severity, 2);
    if (c.use_gpu && c.offered) {
      ASSERT_EQ(opened[0].providers.size(), 1u) << c.name;
      EXPECT_EQ(opened[0].providers[0].name, "CoreMLExecutionProvider");
      EXPECT_EQ(opened[0].providers[0].options,
                (std::vector<std::pair<std::string, std::string>>{{"MLComputeUnits", "CPUAndGPU"},
                                                                  {"ModelFormat", "MLProgram"}}));
    } else {
      // For the CPU the provider list is left empty; the CPU provider is not named in it.
      EXPECT_TRUE(opened[0].providers.empty()) << c.name;
    }
  }
}

TEST_F(SeparationDriver, GpuChoicesKeepSessionsApart) {
  const std::string input = dir.file("mix.wav");
  write_tone(input, 4410, 44100, 2);
  const Run a = separate(input, dir.file("a"), std::nullopt, true);
  // The first session also ended up on the CPU, but under the GPU choice. The second call prints
  // the line of a fresh choice instead of reusing it, and only the third, with the same choice as
  // the second, finds a session.
  const Run b = separate(input, dir.file("b"), std::nullopt, false);
  const Run c = separate(input, dir.file("c"), std::nullopt, false);
  EXPECT_TRUE(has_line(a.out, "[VocalSep] CoreML 不可用，使用 CPU"));
  EXPECT_TRUE(has_line(b.out, "[VocalSep] 用户选择 CPU 模式，跳过 GPU 检测"));
  EXPECT_TRUE(has_line(c.out, "[VocalSep] 复用已缓存 session (EP: ['CPUExecutionProvider'])"));
}
