// The vocal_separation action and the separation daemon through the real
// executable (its test build, which takes the generated model's manifest).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "separation/vocal_separation.hpp"
#include "support/backend_runner.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/separation_model.hpp"
#include "support/test_paths.hpp"
#include "support/test_util.hpp"

using tvl::Json;
using tvl::test::BackendRequest;
using tvl::test::BackendResult;

namespace {

// Runs the real executable against a temporary folder that belongs to one test. SetUp generates a
// default model with a gain of 1 and writes its description to source.json, whose path run()
// passes on in the environment. Runs within one test share the runtime, model and output folders,
// which is what lets the tests look for cache hits.
class SeparationBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    tvl::separation::ModelSource source;
    tvl::test::add_generated_model(source, dir.file("models"), tvl::separation::kDefaultModel,
                                   tvl::test::onnx::scale_graph(1.0f));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // an executable reads the file.
    std::ofstream(dir.file("source.json")) << tvl::pyjson::dumps(tvl::test::model_source_json(source));
    tvl::fs::make_dirs(dir.file("bin"));
  }

  BackendResult run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt,
                    std::vector<std::pair<std::string, std::string>> env = {}) {
    BackendRequest r;
    r.args = std::move(args);
    r.executable = tvl::test::binary_dir() + "/tovalin-backend-seams";
    r.stdin_text = std::move(stdin_text);
    r.env = {{"TVL_RUNTIME_DIR", dir.file("rt")}, {"TVL_MODEL_DIR", dir.file("models")},
             {"TVL_TEST_MODEL_SOURCE", dir.file("source.json")}};
    // The caller's variables come after the three fixed ones; the tests use them to put a fake
    // ffmpeg first on PATH.
    r.env.insert(r.env.end(), env.begin(), env.end());
    return tvl::test::run_backend(r);
  }

  // Cuts out the JSON between the two marker lines. The markers include their newlines, so text
  // that merely mentions a marker inside a line does not match. Without an envelope it records a
  // failure showing both outputs and returns a null value.
  Json envelope_of(const BackendResult& r) {
    const std::string start = "\n__JSON_START__\n", end = "\n__JSON_END__\n";
    const auto a = r.out.find(start);
    const auto b = r.out.find(end);
    if (a == std::string::npos || b == std::string::npos) {
      ADD_FAILURE() << "no envelope in\n" << r.out << r.err;
      return Json();
    }
    // The length runs from the end of the start marker to the start of the end marker, so neither
    // marker reaches the parser.
    return tvl::pyjson::loads(r.out.substr(a + start.size(), b - a - start.size()));
  }

  std::vector<std::string> lines(const std::string& out) { return tvl::test::split_lines(out); }
  // Accepts the line alone or behind a prefix that ends in "] ". The end of the line must match
  // too, so trailing text makes it fail.
  bool has_line(const std::string& out, const std::string& line) {
    for (const auto& l : lines(out))
      if (l == line || l.ends_with("] " + line)) return true;
    return false;
  }

  void tone_wav(const std::string& path, double seconds = 0.5) { tvl::test::make_sine_wav(path, seconds); }

  tvl::test::TempDir dir{"sep_backend_"};
};

// Returns the keys in iteration order. The expected lists are not alphabetical, so comparing with
// them also fixes the order in which fields are written.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

}  // namespace

TEST_F(SeparationBackend, ActionOnAudioAndVideo) {
  const std::string wav = dir.file("voice.wav");
  tone_wav(wav);
  const BackendResult a = run({"--action", "vocal_separation", "--input", wav, "--output", dir.file("out"), "--json"});
  EXPECT_EQ(a.exit_code, 0);
  const Json ra = envelope_of(a);
  EXPECT_EQ(keys_of(ra), (std::vector<std::string>{"success", "vocals", "instrumental", "original_audio",
                                                   "duration_sec", "device", "elapsed_sec"}));
  EXPECT_EQ(ra["success"], true) << a.out << a.err;
  EXPECT_EQ(ra["original_audio"], wav);
  // The key is computed here and again inside the executable; the track name matches only if both
  // derive it in the same way.
  const std::string key = tvl::separation::cache_key(wav);
  EXPECT_EQ(ra["vocals"], dir.file("out") + "/.cache/" + key + "_vocals.wav");
  EXPECT_EQ(ra["duration_sec"], 0.5);
  EXPECT_EQ(ra["device"], "CPU");

  // A video: its audio goes to the input cache first, keyed by its path.
  const std::string video = dir.file("clip.MOV");
  tvl::test::make_test_video(video, 0.5, 10, 64, 48, true);
  // The hash is taken over the path text, not the contents, so a later run with the same path
  // looks for the same entry.
  const std::string entry = dir.file("out") + "/.cache/" + tvl::crypto::md5_hex(video) + ".m4a";
  const BackendResult v = run({"--action", "vocal_separation", "--input", video, "--output", dir.file("out"), "--json"});
  const Json rv = envelope_of(v);
  EXPECT_EQ(rv["success"], true) << v.out << v.err;
  EXPECT_EQ(rv["original_audio"], entry);
  EXPECT_GT(tvl::fs::stat(entry)->size, 0u);

  // Again, with an ffmpeg that must not run: the entry is used as it is.
  const std::string marker = dir.file("ffmpeg_ran");
  // An attempt to extract again would show twice: the marker file would appear, and exit 1 would
  // fail the run.
  tvl::test::write_fake_tool(dir.file("bin"), "ffmpeg", "touch '" + marker + "'; exit 1");
  const BackendResult again =
      run({"--action", "vocal_separation", "--input", video, "--output", dir.file("out"), "--json"},
          std::nullopt, {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}});
  const Json rg = envelope_of(again);
  EXPECT_EQ(rg["success"], true) << again.out;
  // The unchanged entry gives the same content key, so the separated tracks are found as well and
  // no model runs.
  EXPECT_EQ(rg["device"], "CACHE");
  EXPECT_EQ(rg["original_audio"], entry);
  EXPECT_FALSE(tvl::fs::stat(marker));
}

// Paths reach ffmpeg in absolute form: a file name that begins with "-"
// stays a file name.
TEST_F(SeparationBackend, RelativeInputThatLooksLikeAnOption) {
  tvl::fs::make_dirs(dir.file("work"));
  tvl::test::make_test_video(dir.file("work/-y.mkv"), 0.4, 10, 64, 48, true);
  BackendRequest r;
  // The "=" form binds the value to its option; as a separate argument "-y.mkv" could be read as
  // an option itself.
  r.args = {"--action", "vocal_separation", "--input=-y.mkv", "--output=-out", "--json"};
  r.executable = tvl::test::binary_dir() + "/tovalin-backend-seams";
  r.cwd = dir.file("work");
  r.env = {{"TVL_RUNTIME_DIR", dir.file("rt")}, {"TVL_MODEL_DIR", dir.file("models")},
           {"TVL_TEST_MODEL_SOURCE", dir.file("source.json")}};
  const BackendResult out = tvl::test::run_backend(r);
  const Json j = envelope_of(out);
  EXPECT_EQ(j["success"], true) << out.out << out.err;
  // The reply keeps the output folder as it was given, while the hash is over the absolute path of
  // the input. The next check finds the same entry from outside the working folder.
  EXPECT_EQ(j["original_audio"],
            "-out/.cache/" + tvl::crypto::md5_hex(dir.file("work/-y.mkv")) + ".m4a");
  EXPECT_TRUE(tvl::paths::is_file(dir.file("work/-out/.cache/") + tvl::crypto::md5_hex(dir.file("work/-y.mkv")) + ".m4a"));
}

TEST_F(SeparationBackend, ActionFailures) {
  const std::string silent = dir.file("silent.mp4");
  tvl::test::make_test_video(silent, 0.5, 10, 64, 48, false);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // A script here stands in for ffmpeg; rows with an empty text keep the normal PATH and so do
    // not see a script left in bin by an earlier row.
    std::string fake_ffmpeg;  // "" = the real one
    std::string error;
  };
  // Twenty lines on standard error show how much is kept: the expected message holds only the last
  // six, 15 to 20.
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "echo 'line " + std::to_string(i) + "' >&2; ";
  // In the extraction row x.mkv is never created, yet the expected error is the script's exit code
  // 3. A missing video is therefore not reported before ffmpeg is started.
  const std::vector<Case> cases = {
      {"no audio", {"--input", silent}, "", "视频文件没有音频轨道，无法进行人声分离。"},
      {"failing extraction", {"--input", dir.file("x.mkv")}, twenty + "exit 3",
       "音频提取失败 (exit 3):\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20"},
      {"no input", {}, "", "expected str, bytes or os.PathLike object, not NoneType"},
      {"missing file", {"--input", dir.file("absent.wav")}, "",
       "[Errno 2] No such file or directory: '" + dir.file("absent.wav") + "'"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--action", "vocal_separation", "--output", dir.file("out"), "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.fake_ffmpeg.empty()) {
      tvl::test::write_fake_tool(dir.file("bin"), "ffmpeg", c.fake_ffmpeg);
      env.emplace_back("PATH", dir.file("bin") + ":/usr/bin:/bin");
    }
    const BackendResult r = run(args, std::nullopt, env);
    // A failed action still exits with 0; the caller learns of the failure from the envelope.
    EXPECT_EQ(r.exit_code, 0) << c.name;
    const Json j = envelope_of(r);
    // Comparing the dumped text also rules out extra fields and another field order.
    EXPECT_EQ(j.dump(), Json({{"success", false}, {"error", c.error}}).dump()) << c.name;
    EXPECT_NE(r.err.find("Traceback (most recent call last):"), std::string::npos) << c.name;
    // A failed extraction leaves no entry for later runs to trust.
    for (const auto& f : tvl::test::files_in(dir.file("out/.cache"))) EXPECT_FALSE(f.ends_with(".m4a")) << f;
  }
}

TEST_F(SeparationBackend, GpuChoiceAndDefaultCacheFolder) {
  const std::string wav = dir.file("voice.wav");
  tone_wav(wav, 0.2);
  struct Case {
    std::string value;
    bool gpu;
  };
  // Only the word "true", in either letter case shown, selects the GPU. "1", "yes" and the empty
  // text all mean CPU.
  const std::vector<Case> cases = {{"TRUE", true}, {"true", true}, {"False", false}, {"1", false},
                                   {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    // Every row uses the same input, so without this the second row would be a cache hit and print
    // neither of the device lines.
    tvl::fs::remove_all(dir.file("rt/.cache"));
    const BackendResult r = run({"--action", "vocal_separation", "--input", wav, "--vocal_sep_gpu", c.value, "--json"});
    const Json j = envelope_of(r);
    EXPECT_EQ(j["success"], true) << c.value << r.out;
    // No --output is given, so the tracks must land in the .cache folder under the runtime root.
    EXPECT_EQ(j["vocals"].get<std::string>().rfind(dir.file("rt/.cache") + "/", 0), 0u) << c.value;
    // The two checks are opposites: each row must print exactly one of the two lines.
    EXPECT_EQ(has_line(r.out, "[VocalSep] CoreML 不可用，使用 CPU"), c.gpu) << c.value;
    EXPECT_EQ(has_line(r.out, "[VocalSep] 用户选择 CPU 模式，跳过 GPU 检测"), !c.gpu) << c.value;
  }
}

TEST_F(SeparationBackend, DaemonProtocol) {
  const std::string wav = dir.file("voice.wav");
  tone_wav(wav, 0.3);
  const std::string out = dir.file("daemon_out");
  const std::string req = R"({"id": 7, "input": ")" + wav + R"(", "output_dir": ")" + out + R"(", "use_gpu": "false"})";
  const std::string hit = R"({"id": "b", "input": ")" + wav + R"(", "output_dir": ")" + out + R"(", "use_gpu": 0})";
  // Eleven lines go in and nine replies are expected: the empty and the blank line are skipped.
  // The rest, in order, are a broken object, an empty object, an array, invalid UTF-8, a
  // separation, a cache hit, a missing file, a request without a folder, and a hit with another
  // model name.
  const std::string stdin_text = std::string("\n   \n{\n{}\n[1, 2]\n\xff\xfe\n") + req + "\n" + hit + "\n" +
                                 R"({"id": null, "input": ")" + dir.file("none.wav") + R"(", "output_dir": ")" + out +
                                 R"("})" + "\n" + R"({"input": ")" + wav + R"("})" + "\n" +
                                 R"({"id": [1], "input": ")" + wav + R"(", "output_dir": ")" + out +
                                 R"(", "model_name": "other.onnx", "use_gpu": false})" + "\n";
  const BackendResult r = run({"--action", "vocal_daemon"}, stdin_text);
  EXPECT_EQ(r.exit_code, 0);
  std::vector<Json> replies;
  std::size_t start_lines = 0, start_index = 0, first_reply_index = 0;
  const auto all = lines(r.out);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].ends_with("[VocalDaemon] 启动完成，等待任务...")) {
      ++start_lines;
      start_index = i;
    }
    // The prefix must stand at the very start of the line, unlike log lines, which may carry a
    // prefix. It is 12 characters long, hence substr(12) for the JSON after it.
    if (all[i].rfind("__TVL_RESP__", 0) == 0) {
      if (replies.empty()) first_reply_index = i;
      replies.push_back(tvl::pyjson::loads(all[i].substr(12)));
    }
  }
  EXPECT_EQ(start_lines, 1u);
  // The ready line has to come before any reply, so that a parent process can wait for it before
  // reading answers.
  EXPECT_LT(start_index, first_reply_index);
  ASSERT_EQ(replies.size(), 9u) << r.out;
  auto error_of = [](const Json& j) { return j.value("error", std::string()); };
  EXPECT_EQ(replies[0]["id"], nullptr);
  EXPECT_EQ(error_of(replies[0]).rfind("invalid request json: ", 0), 0u);
  // "{}" parses, so it gets past the JSON check and fails on its first absent field. The error is
  // just the quoted key, and the absent id comes back as null.
  EXPECT_EQ(replies[1].dump(), Json({{"id", nullptr}, {"success", false}, {"error", "'input'"}}).dump());
  EXPECT_EQ(error_of(replies[2]), "invalid request json: a request must be a JSON object");
  EXPECT_EQ(error_of(replies[3]),
            "invalid request json: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte");
  // A separation: "use_gpu" "false" is a non-empty text, so true.
  EXPECT_EQ(keys_of(replies[4]), (std::vector<std::string>{"id", "success", "vocals", "instrumental", "duration_sec",
                                                           "device", "elapsed_sec"}));
  EXPECT_EQ(replies[4]["id"], 7);
  EXPECT_EQ(replies[4]["success"], true);
  EXPECT_EQ(replies[4]["device"], "CPU");
  EXPECT_EQ(replies[4]["duration_sec"], 0.3);
  EXPECT_TRUE(has_line(r.out, "[VocalSep] CoreML 不可用，使用 CPU"));
  EXPECT_EQ(replies[5]["id"], "b");
  EXPECT_EQ(replies[5]["device"], "CACHE");
  // The second request has the same input and folder, so its other id and use_gpu value do not
  // prevent the hit.
  EXPECT_EQ(replies[5]["vocals"], replies[4]["vocals"]);
  EXPECT_EQ(replies[6]["id"], nullptr);
  EXPECT_EQ(error_of(replies[6]), "[Errno 2] No such file or directory: '" + dir.file("none.wav") + "'");
  EXPECT_EQ(error_of(replies[7]), "'output_dir'");
  // A cache hit answers whatever the model name.
  EXPECT_EQ(replies[8]["id"], Json::array({1}));
  EXPECT_EQ(replies[8]["device"], "CACHE");
  // Each failed separation leaves its stack trace on standard error.
  std::size_t traces = 0;
  for (std::size_t p = r.err.find("Traceback"); p != std::string::npos; p = r.err.find("Traceback", p + 1)) ++traces;
  // Six of the nine replies are failures, but three of those lines never became a request object.
  // The three traces fit the others: no input, missing file and no output_dir.
  EXPECT_EQ(traces, 3u) << r.err;
  // The protocol line is written raw: non-ASCII as itself, ", " and ": ".
  EXPECT_NE(r.out.find("__TVL_RESP__{\"id\": 7, \"success\": true, \"vocals\": "), std::string::npos);
}

TEST_F(SeparationBackend, ModelFolderSetting) {
  const std::string wav = dir.file("voice.wav");
  tone_wav(wav, 0.1);
  // The model name is unknown on purpose. The request misses the cache and fails at the model,
  // which is late enough for the model folder to have been created.
  const std::string line = R"({"input": ")" + wav + R"(", "output_dir": ")" + dir.file("o") +
                           R"(", "model_name": "x.onnx"})" + "\n";
  tvl::fs::make_dirs(dir.file("cwd"));
  struct Case {
    std::string value;
    std::string folder;  // created by the first separation that misses the cache
  };
  // A blank setting counts as unset and gives the folder under the runtime root. "  rel models "
  // loses its outer spaces, keeps the inner one and is resolved against the working folder.
  const std::vector<Case> cases = {
      {"   ", dir.file("rt/.cache/models")},
      {"  rel models ", dir.file("cwd/rel models")},
  };
  for (const auto& c : cases) {
    BackendRequest r;
    r.args = {"--action", "vocal_daemon"};
    r.executable = tvl::test::binary_dir() + "/tovalin-backend-seams";
    r.stdin_text = line;
    r.cwd = dir.file("cwd");
    r.env = {{"TVL_RUNTIME_DIR", dir.file("rt")}, {"TVL_MODEL_DIR", c.value}};
    const BackendResult out = tvl::test::run_backend(r);
    // This error shows that the request got as far as the model name and was not answered from the
    // cache.
    EXPECT_NE(out.out.find("不支持的模型: x.onnx"), std::string::npos) << out.out;
    EXPECT_TRUE(tvl::paths::is_dir(c.folder)) << c.value;
  }
}

TEST_F(SeparationBackend, DaemonKeepsItsSessionAndFailsUnknownModels) {
  const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
  tone_wav(a, 0.2);
  // Another length and pitch give another cache key, so the second request really needs a session
  // instead of being a hit.
  tvl::test::make_sine_wav(b, 0.25, 44100, 2, 300.0);
  const std::string out = dir.file("o");
  // The extra text goes directly after the closing quote of output_dir, so it must start with a
  // comma or be empty.
  auto request = [&](const std::string& in, const std::string& extra) {
    return R"({"id": 1, "input": ")" + in + R"(", "output_dir": ")" + out + "\"" + extra + "}\n";
  };
  // A null model name means the default, as an absent one does. That is why the second request can
  // reuse the session opened by the first.
  const BackendResult r = run({"--action", "vocal_daemon"},
                              request(a, "") + request(b, R"(, "model_name": null)") +
                                  request(dir.file("c.wav"), R"(, "model_name": "x.onnx")"));
  std::vector<Json> replies;
  for (const auto& l : lines(r.out))
    if (l.rfind("__TVL_RESP__", 0) == 0) replies.push_back(tvl::pyjson::loads(l.substr(12)));
  ASSERT_EQ(replies.size(), 3u) << r.out;
  EXPECT_EQ(replies[0]["success"], true);
  EXPECT_EQ(replies[1]["success"], true);
  EXPECT_TRUE(has_line(r.out, "[VocalSep] 复用已缓存 session (EP: ['CPUExecutionProvider'])")) << r.out;
  // The request is wrong in two ways, and the missing input is reported before the unknown model.
  EXPECT_EQ(replies[2]["error"], "[Errno 2] No such file or directory: '" + dir.file("c.wav") + "'");
  tvl::test::make_sine_wav(dir.file("c.wav"), 0.1);
  // Now that the file exists, the same request gets further and fails on the model name.
  const BackendResult unknown = run({"--action", "vocal_daemon"}, request(dir.file("c.wav"), R"(, "model_name": "x.onnx")"));
  EXPECT_NE(unknown.out.find("__TVL_RESP__{\"id\": 1, \"success\": false, \"error\": \"不支持的模型: x.onnx\"}\n"),
            std::string::npos)
      << unknown.out;
}

// A path holding a NUL names no file: the text before the NUL is never used.
TEST_F(SeparationBackend, DaemonPathsWithANulNameNoFile) {
  const std::string wav = dir.file("voice.wav");
  tone_wav(wav, 0.2);
  struct Case {
    const char* name;
    std::string request;
    std::string out;  // the output folder before the NUL
  };
  const std::vector<Case> cases = {
      {"input", R"({"id": 1, "input": ")" + wav + R"(\u0000.mp3", "output_dir": ")" + dir.file("out1") + R"("})",
       dir.file("out1")},
      {"output folder", R"({"id": 2, "input": ")" + wav + R"(", "output_dir": ")" + dir.file("out2") + R"(\u0000x"})",
       dir.file("out2")},
  };
  for (const auto& c : cases) {
    const BackendResult r = run({"--action", "vocal_daemon"}, c.request + "\n");
    std::vector<Json> replies;
    for (const auto& l : lines(r.out))
      if (l.rfind("__TVL_RESP__", 0) == 0) replies.push_back(tvl::pyjson::loads(l.substr(12)));
    ASSERT_EQ(replies.size(), 1u) << c.name << r.out;
    EXPECT_EQ(replies[0]["success"], false) << c.name;
    EXPECT_EQ(replies[0].value("error", std::string()), "embedded null byte") << c.name;
    EXPECT_FALSE(tvl::test::has_file_with_suffix(c.out, "_vocals.wav")) << c.name;
  }
  // The folder named by the text before the NUL must not even be created.
  EXPECT_FALSE(tvl::paths::exists(dir.file("out2")));
}
