// The audio that local recognition uploads: inputs, the local recognition
// cache (names, reuse, complete entries only) and the separated vocals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"
#include "providers/local/errors.hpp"
#include "asr/local_engine.hpp"
#include "local_workflows/recognition.hpp"
#include "runtime/tool_paths.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/test_util.hpp"

using tvl::Json;
using tvl::local_workflows::prepare_local_asr_audio;

namespace {

// Runs the body and returns "ok", or the exception as "code|error" after local_error_result has
// turned it into the answer a user would get. The tests therefore check the mapped code and text,
// not the exception's own what().
std::string failure(const std::function<void()>& body) {
  try {
    body();
    return "ok";
  } catch (const std::exception& e) {
    Json r = tvl::providers::local::local_error_result(e);
    return r["code"].get<std::string>() + "|" + r["error"].get<std::string>();
  }
}

// A stand-in ffmpeg that records its arguments (one a line, runs separated
// by "--") and writes `bytes` bytes to its last argument before exiting
// with `status`.
std::string fake_ffmpeg(const std::string& dir, int bytes, int status) {
  // The loop leaves the last argument in $last, which is where ffmpeg takes its output path.
  // printf repeats its format for each argument and then for the closing "--". The log is opened
  // for appending, so runs add up for as long as the same folder is used, even across several
  // fakes.
  return tvl::test::write_fake_tool(
      dir, "ffmpeg",
      "for a; do last=$a; done\nprintf '%s\\n' \"$@\" -- >> '" + dir + "/ffmpeg.log'\nhead -c " +
          std::to_string(bytes) + " /dev/zero > \"$last\"\nexit " + std::to_string(status));
}

// Joins the logged arguments of each run with spaces. A missing log means that the tool was never
// started, so the result is empty.
std::vector<std::string> runs_of(const std::string& dir) {
  const std::string log = dir + "/ffmpeg.log";
  if (!tvl::paths::exists(log)) return {};
  std::vector<std::string> runs;
  std::string run;
  for (const std::string& line : tvl::test::split_lines(tvl::fs::read_file(log))) {
    if (line == "--") {
      runs.push_back(run);
      run.clear();
    } else {
      // The separator is left out before the first argument, so a run starts directly with "-y"
      // and can be compared by prefix.
      run += (run.empty() ? "" : " ") + line;
    }
  }
  return runs;
}

// The prepared audio's tracks as the action's metadata map names them.
std::string metadata_of(const tvl::local_workflows::LocalAsrAudio& prepared) {
  Json metadata = Json::object();
  // Without separated tracks the first two entries are null and the original path comes from the
  // prepared audio itself; with tracks it comes from them. The tests compare the dumped text, so
  // the order of these assignments matters.
  metadata["bgm_path"] = prepared.tracks ? prepared.tracks->bgm_path : Json(nullptr);
  metadata["vocals_path"] = prepared.tracks ? Json(prepared.tracks->vocals_path) : Json(nullptr);
  metadata["original_audio_path"] = prepared.tracks ? prepared.tracks->original_audio_path : prepared.original_audio_path;
  return tvl::pyjson::dumps(metadata);
}

tvl::separation::SeparationResult tracks(std::string vocals, std::string instrumental = "") {
  tvl::separation::SeparationResult result;
  result.vocals = std::move(vocals);
  result.instrumental = std::move(instrumental);
  return result;
}

// Computes the cache key independently of the tested code: real path, size and modification time
// in nanoseconds, joined by "|", hashed with SHA-256 and cut to 24 hex digits. An 18-byte file
// with a modification time of 1000 s ends in "|18|1000000000000" before hashing. If the key's
// recipe changes, this must change with it.
std::string expected_fingerprint(const std::string& path) {
  // Resolving links first is what gives a symbolic link and its target the same key.
  const std::string resolved = tvl::paths::realpath(path);
  struct stat st {};
  ::stat(resolved.c_str(), &st);
  const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return tvl::crypto::sha256_hex(resolved + "|" + std::to_string(st.st_size) + "|" + std::to_string(ns)).substr(0, 24);
}

}  // namespace

TEST(LocalAsrAudio, MissingInputsCreateNothing) {
  tvl::test::TempDir dir;
  const std::string out = dir.file("out");
  // The inputs are no value, an empty path, a name that does not exist and a folder. They share
  // one answer.
  for (const std::optional<std::string>& input :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(dir.file("no.mp4")),
        std::optional<std::string>(dir.path())}) {
    EXPECT_EQ(failure([&] { tvl::local_workflows::prepare_local_asr_audio(input, out); }), "LOCAL_INPUT_INVALID|待识别的媒体文件不存在。");
  }
  // The input has to be checked before any folder is made, or a refused call would leave an empty
  // output folder behind.
  EXPECT_FALSE(tvl::paths::exists(out));
}

TEST(LocalAsrAudio, RecordingsAreUploadedUnchanged) {
  tvl::test::TempDir dir;
  // The fake would log any call, so the empty list of runs after the loop proves that no
  // conversion took place. The ffprobe path is passed through unchanged.
  tvl::test::ToolSwap tools(fake_ffmpeg(dir.path(), 20000, 0), tvl::runtime::ffprobe_exe());
  // The suffixes .m4v and .ts and a name without a suffix take the same path as .wav here: the
  // input itself is handed on.
  for (const std::string name : {"talk.m4v", "talk.ts", "talk", "talk.wav"}) {
    const std::string input = dir.file(name);
    tvl::fs::write_file_atomic(input, "audio bytes");
    const std::string out = dir.file("out_" + std::string(name));
    const tvl::local_workflows::LocalAsrAudio prepared = tvl::local_workflows::prepare_local_asr_audio(input, out);
    EXPECT_EQ(prepared.audio_path, input);
    EXPECT_EQ(metadata_of(prepared),
              R"({"bgm_path": null, "vocals_path": null, "original_audio_path": ")" + input + "\"}");
    // The cache folder is created even when nothing needs to be stored in it.
    EXPECT_TRUE(tvl::paths::is_dir(out + "/.cache")) << name;
    EXPECT_EQ(tvl::test::files_in(out + "/.cache"), std::vector<std::string>{});
  }
  EXPECT_EQ(runs_of(dir.path()), std::vector<std::string>{});
  // An empty recording is refused.
  tvl::fs::write_file_atomic(dir.file("empty.wav"), "");
  EXPECT_EQ(failure([&] { tvl::local_workflows::prepare_local_asr_audio(dir.file("empty.wav"), dir.file("o")); }),
            "LOCAL_INPUT_INVALID|待识别的音频文件为空或无效。");
}

TEST(LocalAsrAudio, CacheFolder) {
  tvl::test::TempDir dir;
  // The fallback folder is derived from TMPDIR, so pointing it at the test's own folder keeps the
  // real temporary folder untouched.
  tvl::test::ScopedEnv tmp("TMPDIR", dir.path());
  EXPECT_EQ(tvl::local_workflows::local_asr_cache_dir(std::string("/out")), "/out/.cache");
  // An empty output folder counts as none given; it must not turn into "/.cache".
  for (const std::optional<std::string>& out : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(tvl::local_workflows::local_asr_cache_dir(out), dir.path() + "/Tovalin/asr_cache");
  }
  tvl::fs::write_file_atomic(dir.file("a.wav"), "x");
  tvl::local_workflows::prepare_local_asr_audio(dir.file("a.wav"), std::nullopt);
  EXPECT_TRUE(tvl::paths::is_dir(dir.path() + "/Tovalin/asr_cache"));
}

TEST(LocalAsrAudio, VideoAudioIsExtractedOnceWithRealFfmpeg) {
  tvl::test::TempDir dir;
  // The upper-case suffix still has to lead to extraction.
  const std::string video = dir.file("Talk.MP4");
  tvl::test::make_test_video(video, 2.0, 10, 64, 48, true);
  const std::string out = dir.file("out");
  const tvl::local_workflows::LocalAsrAudio prepared = tvl::local_workflows::prepare_local_asr_audio(video, out);
  const std::string cache = out + "/.cache/local_asr_" + expected_fingerprint(video) + ".m4a";
  EXPECT_EQ(prepared.audio_path, cache);
  EXPECT_EQ(prepared.original_audio_path, cache);
  EXPECT_FALSE(prepared.tracks);
  EXPECT_GE(tvl::fs::stat(cache)->size, 10240u);
  // A single name in the folder also shows that the temporary file of the extraction is gone.
  EXPECT_EQ(tvl::test::files_in(out + "/.cache"), std::vector<std::string>{tvl::paths::basename(cache)});
  // A second extraction would write the entry anew and change this time, so an equal value later
  // proves reuse.
  const auto first = tvl::fs::stat(cache)->mtime_ns;
  // A symbolic link finds the same entry, which is reused.
  ASSERT_EQ(::symlink(video.c_str(), dir.file("link.mp4").c_str()), 0);
  EXPECT_EQ(tvl::local_workflows::prepare_local_asr_audio(dir.file("link.mp4"), out).audio_path, cache);
  EXPECT_EQ(tvl::fs::stat(cache)->mtime_ns, first);
}

TEST(LocalAsrAudio, CacheEntriesAreReusedOnlyWhenComplete) {
  tvl::test::TempDir dir;
  const std::string video = dir.file("v.mkv");
  // Plain text is enough because the fake ffmpeg never reads its input.
  tvl::fs::write_file_atomic(video, "not really a video");
  const std::string out = dir.file("out");
  const std::string cache_dir = out + "/.cache";
  const std::string cache = cache_dir + "/local_asr_" + expected_fingerprint(video) + ".m4a";
  // The folder is made by hand so that an entry can be planted before the first call.
  tvl::fs::make_dirs(cache_dir);
  {
    tvl::test::ToolSwap tools(fake_ffmpeg(dir.path(), 20000, 0), tvl::runtime::ffprobe_exe());
    // 10240 bytes count as complete, 10239 do not.
    tvl::fs::write_file_atomic(cache, std::string(10240, 'c'));
    EXPECT_EQ(tvl::local_workflows::prepare_local_asr_audio(video, out).audio_path, cache);
    EXPECT_EQ(runs_of(dir.path()).size(), 0u);
    // One byte short of the limit, the entry is treated as unfinished and extracted again. The
    // fake's 20000 bytes then replace it, which the size check below confirms.
    tvl::fs::write_file_atomic(cache, std::string(10239, 'c'));
    EXPECT_EQ(tvl::local_workflows::prepare_local_asr_audio(video, out).audio_path, cache);
    const auto runs = runs_of(dir.path());
    ASSERT_EQ(runs.size(), 1u);
    // The output goes to a temporary name in the cache folder that starts with a dot, never
    // straight to the entry's name, so an interrupted run cannot pass for an entry. The tail of
    // the name varies, hence the prefix comparison.
    const std::string prefix = "-y -i " + video + " -vn -c:a aac -b:a 128k " + cache_dir + "/.local_asr_";
    EXPECT_EQ(runs[0].rfind(prefix, 0), 0u) << runs[0];
    // ffmpeg picks the container from the output suffix, so the temporary name needs .m4a as well.
    EXPECT_EQ(runs[0].substr(runs[0].size() - 4), ".m4a");
    EXPECT_EQ(tvl::fs::stat(cache)->size, 20000u);
    EXPECT_EQ(tvl::test::files_in(cache_dir), std::vector<std::string>{tvl::paths::basename(cache)});
  }
  // A failed run (even one that wrote a large partial file) leaves no entry
  // and no temporary file behind.
  tvl::fs::remove_file(cache);
  // 50000 bytes would pass the size limit, so this case shows that the exit status decides as
  // well.
  for (int bytes : {0, 50000}) {
    tvl::test::ToolSwap tools(fake_ffmpeg(dir.path(), bytes, 1), tvl::runtime::ffprobe_exe());
    EXPECT_EQ(failure([&] { tvl::local_workflows::prepare_local_asr_audio(video, out); }), "LOCAL_INPUT_INVALID|无法从视频中提取音频。");
    EXPECT_EQ(tvl::test::files_in(cache_dir), std::vector<std::string>{});
  }
  // A missing ffmpeg is not an input error: the generic answer.
  {
    tvl::test::ToolSwap tools(dir.file("no-ffmpeg"), tvl::runtime::ffprobe_exe());
    EXPECT_EQ(failure([&] { tvl::local_workflows::prepare_local_asr_audio(video, out); }),
              "LOCAL_RESPONSE_INVALID|本地服务返回了客户端无法处理的结果。");
    EXPECT_EQ(tvl::test::files_in(cache_dir), std::vector<std::string>{});
  }
  // A new modification time is a new source version; the old entry stays.
  {
    tvl::test::ToolSwap tools(fake_ffmpeg(dir.path(), 20000, 0), tvl::runtime::ffprobe_exe());
    const std::string old_entry = tvl::local_workflows::prepare_local_asr_audio(video, out).audio_path;
    // Sets both access and modification time to a fixed moment far in the past. Writing the file
    // again could land on the same timestamp on a coarse clock and leave the key unchanged.
    struct timespec times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, video.c_str(), times, 0), 0);
    const std::string new_entry = tvl::local_workflows::prepare_local_asr_audio(video, out).audio_path;
    EXPECT_NE(new_entry, old_entry);
    EXPECT_TRUE(tvl::paths::exists(old_entry));
    EXPECT_TRUE(tvl::paths::exists(new_entry));
  }
}

TEST(LocalAsrAudio, SeparatedVocals) {
  tvl::test::TempDir dir;
  const std::string input = dir.file("talk.wav");
  tvl::fs::write_file_atomic(input, "audio");
  const std::string out = dir.file("out");
  const std::string cache_dir = out + "/.cache";
  std::vector<std::string> calls;
  // Builds a separator callback that logs its input, output folder, device and model, creates
  // v.wav and returns the given result. The result and folder are copied into the callback, while
  // calls is shared by reference, so it must outlive the callback. The file has to be written
  // because the vocals path is checked afterwards; i.wav is never created and is still accepted as
  // the background track.
  auto writes = [&](tvl::separation::SeparationResult result) {
    return [&calls, result, cache_dir](const tvl::separation::SeparationConfig& config, const std::string& audio) {
      calls.push_back(audio + "|" + config.output_dir + "|" + (config.use_gpu ? "gpu" : "cpu") + "|" +
                      config.model.value_or("default"));
      tvl::fs::write_file_atomic(cache_dir + "/v.wav", "vocals");
      return result;
    };
  };
  // The first flag asks for separation and the second for the GPU, so false shows up as "cpu" in
  // the log.
  tvl::local_workflows::LocalAsrAudio prepared = tvl::local_workflows::prepare_local_asr_audio(
      input, out, true, false, writes(tracks(cache_dir + "/v.wav", cache_dir + "/i.wav")));
  EXPECT_EQ(prepared.audio_path, cache_dir + "/v.wav");
  EXPECT_EQ(metadata_of(prepared), R"({"bgm_path": ")" + cache_dir + R"(/i.wav", "vocals_path": ")" +
                                                        cache_dir + R"(/v.wav", "original_audio_path": ")" + input +
                                                        "\"}");
  EXPECT_EQ(calls, std::vector<std::string>{input + "|" + cache_dir + "|cpu|default"});

  // An empty instrumental path becomes null in the tracks instead of an empty string.
  EXPECT_EQ(tvl::local_workflows::prepare_local_asr_audio(input, out, true, true, writes(tracks(cache_dir + "/v.wav"))).tracks->bgm_path,
            nullptr);

  const std::string failed = "LOCAL_INPUT_INVALID|本机人声分离失败。";
  // No vocals, vocals that are no file, a folder, a name that is not there.
  for (const tvl::separation::SeparationResult& result :
       {tracks(""), tracks("", "x"), tracks(cache_dir + "/none.wav"), tracks(cache_dir), tracks("vocals")}) {
    // v.wav still exists from the calls above, so these failures come from the returned paths and
    // not from an empty folder.
    const auto gives = [result](const tvl::separation::SeparationConfig&, const std::string&) { return result; };
    EXPECT_EQ(failure([&] { tvl::local_workflows::prepare_local_asr_audio(input, out, true, true, gives); }), failed) << result.vocals;
  }
  const auto download_fails = [](const tvl::separation::SeparationConfig&, const std::string&) -> tvl::separation::SeparationResult {
    throw tvl::RuntimeError("model download failed");
  };
  // Catches the error directly because failure() would hide its nested cause. The original
  // exception must stay attached for diagnosis, while user_detail stays empty so that its text is
  // not shown as a detail.
  try {
    tvl::local_workflows::prepare_local_asr_audio(input, out, true, true, download_fails);
    ADD_FAILURE() << "no error";
  } catch (const tvl::providers::local::LocalProviderError& e) {
    EXPECT_EQ(e.code + "|" + e.message, failed);
    EXPECT_EQ(e.user_detail, "");
    EXPECT_EQ(tvl::test::error_of([&] { std::rethrow_if_nested(e); }), "model download failed");
  }
  // A coded error of the separation passes unchanged.
  const auto busy = [](const tvl::separation::SeparationConfig&, const std::string&) -> tvl::separation::SeparationResult {
    throw tvl::providers::local::LocalProviderError("LOCAL_BUSY", "busy");
  };
  EXPECT_EQ(failure([&] { tvl::local_workflows::prepare_local_asr_audio(input, out, true, true, busy); }), "LOCAL_BUSY|busy");
  // Without a separator in the build, a separation request fails as a
  // separation failure.
  EXPECT_EQ(failure([&] { tvl::local_workflows::prepare_local_asr_audio(input, out, true, true, nullptr); }), failed);
}

TEST(LocalAsrAudio, DefaultLanguageReduction) {
  // Display names match by exact case, so "English" works and "english" does not. Codes may be in
  // upper case and lose their region: "pt-BR" gives "pt". Empty subtags, as in "en-" and "en--US",
  // and the one-letter subtag in "en-US-x" give an empty result, while the eight-character one is
  // accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Chinese (Mandarin, Mainland)", "zh"}, {"Chinese (Cantonese, Hong Kong)", "zh"}, {"Spanish (Latin America)", "es"},
      {"Hindi (Latin)", "hi"}, {"Tamasheq", "tmh"}, {"English", "en"}, {"english", ""}, {"zh_CN", ""},
      {"pt-BR", "pt"}, {"EN", "en"}, {"", ""}, {"e", ""}, {"engl", ""}, {"en-", ""}, {"en--US", ""},
      {"en-US-x", ""}, {"en-US-12345678", "en"}, {"ñe", ""},
  };
  for (const auto& [language, want] : cases) EXPECT_EQ(tvl::asr::default_openai_asr_language(language), want) << language;
}
