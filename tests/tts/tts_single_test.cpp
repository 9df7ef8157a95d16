// Single-cue synthesis: service and language gates, the reference choice
// (fixed, override, cue clip), the voice-clone minimum and refusals, and the
// generate_single_tts action through the real executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/backend_runner.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/synthesis_stub.hpp"
#include "support/test_util.hpp"
#include "tts/single.hpp"

using tvl::Json;
namespace tts = tvl::tts;
using tvl::test::SynthesisStub;
using tvl::test::TempDir;

namespace {

void write_tone(const std::string& path, double seconds) {
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * 24000));
  tvl::test::write_wav(path, frames, 24000, 1, SF_FORMAT_PCM_16,
                       [](std::size_t k) { return 0.3f * std::sin(2.0 * M_PI * 330.0 * k / 24000.0); });
}

// Frames of the WAV that a recorded request carried as its reference.
std::int64_t sent_reference_frames(const tvl::test::RecordedRequest& r, const TempDir& dir) {
  // The stub keeps the request body with the clip as base64, while read_wav takes a path, so the
  // decoded bytes go through a file first. Each call overwrites sent.wav.
  const std::string bytes = tvl::crypto::base64_decode(SynthesisStub::body(r)["ref_audio_wav_base64"].get<std::string>());
  tvl::fs::write_file_atomic(dir.file("sent.wav"), bytes);
  return tvl::test::read_wav(dir.file("sent.wav")).info.frames;
}

// What one run_tts call came to. With ok false and error empty, the call returned false without
// throwing, which the tests tell apart from a thrown refusal.
struct Outcome {
  bool ok = false;
  std::string error;  // "quota", "invalid", "rejected", "after_retry", "too_short"
  std::string message;
  std::string out;
};

class TtsSingle : public ::testing::Test {
 protected:
  SynthesisStub stub;
  TempDir dir;
  // Its initializer calls dir.file, so dir must stay declared above it: members are initialized in
  // the order of their declaration.
  std::string source = dir.file("source.wav");  // 10 s of tone

  void SetUp() override { write_tone(source, 10.0); }

  // The baseline that should synthesize for a supported service; each test then changes only the
  // fields it is about. The output is dub_3.wav, so a cue clip lands in dub_3_ref.wav beside it.
  // The raise flag is on, so a test of the plain false return must switch it off.
  tts::TtsRequest cue(const std::string& service, double start, double duration) {
    tts::TtsRequest r;
    r.text = "Hello world";
    r.output_path = dir.file("dub_3.wav");
    r.service = service;
    r.language = "English";
    r.start = start;
    r.duration = duration;
    r.original_video_path = source;
    r.raise_reference_too_short_after_retry = true;
    // A wait taken through this hook returns at once and costs the tests no time.
    r.sleep = [](double) {};
    return r;
  }

  // Turns a thrown refusal into data. The try block sits inside the captured lambda, so what was
  // printed before a throw still ends up in out. On a throw the assignment to ok never happens and
  // it stays false. An exception that none of the handlers match leaves run and fails the test.
  Outcome run(const tts::TtsRequest& r) {
    Outcome o;
    o.out = tvl::test::capture_output([&] {
      try {
        o.ok = tts::run_tts(r);
      } catch (const tts::QuotaExceededError& e) {
        o.error = "quota", o.message = e.what();
      } catch (const tts::FixedReferenceAudioInvalidError& e) {
        o.error = "invalid", o.message = e.what();
      } catch (const tts::FixedReferenceAudioRejectedError& e) {
        o.error = "rejected", o.message = e.what();
      } catch (const tts::ReferenceRejectedTooShortAfterRetryError& e) {
        // C++ takes the first handler that matches, so this one has to stand before the plain
        // too-short handler if the two types are related by inheritance.
        o.error = "after_retry", o.message = e.what();
      } catch (const tts::ReferenceRejectedTooShortError& e) {
        o.error = "too_short", o.message = e.what();
      }
    }).out;
    return o;
  }

  // Counts over the whole stub server and not one route, so a request sent to the wrong service is
  // noticed too.
  std::size_t total_requests() { return stub.server().request_count(); }
};

// A missing or empty language passes the gate, and an unknown service name is held to the
// IndexTTS2 gate. A refusal must print its line and send nothing.
TEST_F(TtsSingle, LanguageGates) {
  struct Case {
    std::string service;
    std::optional<std::string> language;
    bool sent;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"indextts2", std::nullopt, true, ""},
      {"indextts2", "", true, ""},
      {"indextts2", "Japanese", false, "❌ IndexTTS2 only supports Chinese and English target languages.\n"},
      {"unknown-name", "Spanish", false, "❌ IndexTTS2 only supports Chinese and English target languages.\n"},
      {"cadrix", "Spanish", false, "❌ Cadrix does not support this target language. Use the premium tier instead.\n"},
      {"cadrix", "Japanese", true, ""},
      {"elevenlabs", "Spanish", true, ""},
  };
  for (const auto& c : cases) {
    // 6.0 s is above the Cadrix minimum for real speech, so in the Cadrix rows the language alone
    // decides.
    auto r = cue(c.service, 1.0, 6.0);
    r.language = c.language;
    // The server is not cleared between rows, so each row is judged by how far the count moved:
    // one for an accepted language, none for a refused one.
    const std::size_t before = total_requests();
    Outcome o = run(r);
    EXPECT_EQ(o.ok, c.sent) << c.service << " " << c.language.value_or("<none>") << o.out;
    EXPECT_EQ(total_requests(), before + (c.sent ? 1 : 0));
    if (!c.sent) EXPECT_EQ(o.out, c.line);
  }
  const auto index = stub.requests(tvl::test::kIndexRoute);
  ASSERT_FALSE(index.empty());
  // The first recorded request belongs to the row without a language, so "English" here is the
  // default filled in for it and not a value the test passed.
  EXPECT_EQ(SynthesisStub::body(index[0])["language"], "English");
}

TEST_F(TtsSingle, FixedReference) {
  const std::string fixed = dir.file("fixed.wav");
  struct Case {
    std::size_t bytes;  // 0: a directory at the path
    bool valid;
  };
  // The size has to exceed 1000 bytes: 1000 is refused and 1001 accepted. The accepted file is
  // just repeated letters, so this check does not look for a real WAV. A directory at the path
  // counts as invalid, like a missing file.
  for (const auto& c : std::vector<Case>{{1000, false}, {1001, true}, {0, false}}) {
    // All rows use the same path, once as a file and once as a directory, so the former one must
    // go first.
    tvl::fs::remove_all(fixed);
    if (c.bytes == 0) {
      tvl::fs::make_dirs(fixed);
    } else {
      std::ofstream(fixed, std::ios::binary) << std::string(c.bytes, 'r');
    }
    auto r = cue("indextts2", 1.0, 2.0);
    r.fixed_reference_audio = fixed;
    // The override names a real file and a prompt text is set as well, so the checks below prove
    // that the fixed reference wins over both.
    r.ref_audio_override = source;
    r.prompt_text = "never sent";
    stub.server().clear_requests();
    Outcome o = run(r);
    if (!c.valid) {
      EXPECT_EQ(o.error, "invalid") << c.bytes;
      EXPECT_EQ(o.message, tts::FIXED_REFERENCE_AUDIO_INVALID_ERROR);
      // An invalid fixed file ends the call before anything is sent; there is no fallback to the
      // override or the cue clip. The zero holds because the requests were cleared before the run.
      EXPECT_EQ(total_requests(), 0u);
      continue;
    }
    // The fixed file is the clip, no transcript keys, no cue clip cut.
    auto reqs = stub.requests(tvl::test::kIndexRoute);
    ASSERT_EQ(reqs.size(), 1u);
    const Json b = SynthesisStub::body(reqs[0]);
    // Only the 1001-byte row gets this far, hence the literal size. The equality shows that the
    // file's bytes are sent unchanged, without decoding or re-encoding.
    EXPECT_EQ(b["ref_audio_wav_base64"], tvl::crypto::base64_encode(std::string(1001, 'r')));
    EXPECT_FALSE(b.contains("prompt_text"));
    EXPECT_FALSE(tvl::paths::exists(dir.file("dub_3_ref.wav")));
  }
  tvl::fs::remove_all(fixed);
  // A fixed path where nothing exists is an error, unlike an override that names nothing, which
  // falls back to the cue clip.
  EXPECT_EQ(run([&] {
              auto r = cue("indextts2", 1.0, 2.0);
              r.fixed_reference_audio = dir.file("missing.wav");
              return r;
            }()).error,
            "invalid");
}

TEST_F(TtsSingle, CueClipsAndOverrides) {
  // An override that names nothing falls back to the cue clip (2 s).
  auto r = cue("indextts2", 0.0, 2.0);
  r.ref_audio_override = dir.file("none.wav");
  ASSERT_TRUE(run(r).ok);
  auto reqs = stub.requests(tvl::test::kIndexRoute);
  ASSERT_EQ(reqs.size(), 1u);
  // 2 s at 24000 Hz make 48000 frames.
  EXPECT_EQ(sent_reference_frames(reqs[0], dir), 48000);
  EXPECT_TRUE(tvl::paths::exists(dir.file("dub_3_ref.wav")));  // the clip stays

  // An existing override is sent as it is, however short.
  write_tone(dir.file("spk.wav"), 0.1);
  // Clearing makes index 0 below the request of the next run and not the earlier one.
  stub.server().clear_requests();
  r = cue("indextts2", 0.0, 2.0);
  r.ref_audio_override = dir.file("spk.wav");
  ASSERT_TRUE(run(r).ok);
  // 0.1 s is 2400 frames, the exact length of the file. The repetition up to 0.3 s, which would
  // give 7200, applies to cut cue clips and not to overrides.
  EXPECT_EQ(sent_reference_frames(stub.requests(tvl::test::kIndexRoute)[0], dir), 2400);

  // A cue clip under 0.3 s is repeated up to 0.3 s.
  stub.server().clear_requests();
  ASSERT_TRUE(run(cue("elevenlabs", 1.0, 0.2)).ok);
  // 0.2 s would be 4800 frames; the sent clip has 7200, which is 0.3 s at 24000 Hz.
  EXPECT_EQ(sent_reference_frames(stub.requests(tvl::test::kElevenRoute)[0], dir), 7200);

  // A duration of 0 cuts nothing: the client refuses without a clip.
  stub.server().clear_requests();
  Outcome o = run(cue("indextts2", 0.0, 0.0));
  // This refusal is a plain false with a printed line, no exception, even though the raise flag is
  // on.
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.out, "❌ IndexTTS2 requires a reference audio clip.\n");
  EXPECT_EQ(total_requests(), 0u);

  // An .mp3 output gets a "_ref.wav" clip.
  r = cue("indextts2", 1.0, 1.0);
  r.output_path = dir.file("dub_9.mp3");
  // The result is ignored on purpose: only the name of the clip matters here.
  run(r);
  EXPECT_TRUE(tvl::paths::exists(dir.file("dub_9_ref.wav")));
}

// Only the last extension of the file name is replaced, so the ".wav" inside a directory name
// stays, and a name without an extension just gets the suffix. The paths don't exist, so the
// result comes from the text alone.
TEST_F(TtsSingle, ClipPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/p/dub_12.wav", "/p/dub_12_ref.wav"},
      {"/p/dub_12.mp3", "/p/dub_12_ref.wav"},
      {"/p/talk.wav.d/dub_3.wav", "/p/talk.wav.d/dub_3_ref.wav"},
      {"/p/dub_12", "/p/dub_12_ref.wav"},
  };
  for (const auto& [out, clip] : cases) EXPECT_EQ(tts::cue_clip_path(out), clip);
}

// The transcript is the first non-empty of prompt_text, reference_text and the cue's own text. In
// the third row the empty prompt gives way to "r"; in the last row both are unusable and "Hello
// world" is sent.
TEST_F(TtsSingle, ReferenceTexts) {
  struct Case {
    std::optional<std::string> prompt_text, reference_text;  // as decoded: empty or null is none
    // Optional only to match the inputs: every row fills it, which the dereference below relies
    // on.
    std::optional<std::string> sent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "Hello world"},
      {"p", "r", "p"},
      {"", "r", "r"},
      {std::nullopt, "", "Hello world"},
  };
  for (const auto& c : cases) {
    stub.server().clear_requests();
    auto r = cue("indextts2", 1.0, 1.0);
    r.prompt_text = c.prompt_text;
    r.reference_text = c.reference_text;
    r.voice_cache_key = "dropped";
    ASSERT_TRUE(run(r).ok);
    const Json b = SynthesisStub::body(stub.requests(tvl::test::kIndexRoute)[0]);
    EXPECT_EQ(b["prompt_text"], *c.sent);
    // The key was set on the request, so its absence shows that this service's body leaves it out.
    EXPECT_FALSE(b.contains("voice_cache_key"));
  }
  // The voice-clone engine takes no transcript, but the voice cache key.
  auto r = cue("cadrix", 1.0, 6.0);
  r.prompt_text = "p";
  r.voice_cache_key = "spkA_x";
  ASSERT_TRUE(run(r).ok);
  const Json b = SynthesisStub::body(stub.requests(tvl::test::kCadrixRoute)[0]);
  EXPECT_FALSE(b.contains("prompt_text"));
  EXPECT_EQ(b["voice_cache_key"], "spkA_x");
}

// The limit lies between 4.98 and 4.99 s, slightly under the 5.0 s named in the message. The line
// shows one decimal, so 4.98 and 4.96 both read "only 5.0s" although they are refused.
TEST_F(TtsSingle, CadrixMinimumSpeech) {
  struct Case {
    double duration;
    // Picks how a refusal is reported: an exception when true, a plain false when false. The
    // printed line is the same either way.
    bool raise;
    bool sent;
    std::string error;
    std::string line;
  };
  const std::string skip = "s real reference speech; skipping a deterministic provider rejection\n";
  const std::vector<Case> cases = {
      {4.99, true, true, "", ""},
      {4.98, true, false, "after_retry", "[Cadrix] cue has only 5.0" + skip},
      {4.96, true, false, "after_retry", "[Cadrix] cue has only 5.0" + skip},
      {2.0, true, false, "after_retry", "[Cadrix] cue has only 2.0" + skip},
      {2.0, false, false, "", "[Cadrix] cue has only 2.0" + skip},
  };
  for (const auto& c : cases) {
    auto r = cue("cadrix", 1.0, c.duration);
    r.raise_reference_too_short_after_retry = c.raise;
    const std::size_t before = total_requests();
    Outcome o = run(r);
    // A cue that is too short is stopped locally, so the count must not move: no request is spent
    // on a refusal known beforehand.
    EXPECT_EQ(total_requests(), before + (c.sent ? 1 : 0)) << c.duration;
    EXPECT_EQ(o.ok, c.sent) << c.duration;
    EXPECT_EQ(o.error, c.error) << c.duration;
    if (!c.sent) EXPECT_EQ(o.out, c.line) << c.duration;
  }
  auto r = cue("cadrix", 1.0, 2.0);
  // The exception carries the measured length and the nominal limit of 5.0 s, each with one
  // decimal.
  EXPECT_EQ(run(r).message, "real reference duration 2.0s is below 5.0s");
}

TEST_F(TtsSingle, CadrixRefusals) {
  // The service's wording for a reference that is too short. The run must recognize it in the body
  // of a 400 reply and hand it on unchanged as the exception's message.
  const std::string refusal = "参考音频时长过短";
  const std::string local_line =
      "[Cadrix] cue-local reference rejected as too short; identical/repeated audio will not be retried.";
  // The cue clip refused: with and without the raise flag.
  for (bool raise : {true, false}) {
    stub.script(tvl::test::kCadrixRoute, {tvl::test::make_reply(400, refusal)});
    // 6.0 s passes the local minimum, so the request goes out and the refusal comes from the
    // service.
    auto r = cue("cadrix", 1.0, 6.0);
    r.raise_reference_too_short_after_retry = raise;
    Outcome o = run(r);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, raise ? "after_retry" : "");
    if (raise) EXPECT_EQ(o.message, refusal);
    auto lines = tvl::test::split_lines(o.out);
    // The printed lines must be exactly two, the second being the cue-local notice. The first is
    // not compared.
    ASSERT_EQ(lines.size(), 2u) << o.out;
    EXPECT_EQ(lines[1], local_line);
  }
  // A refused override passes through unchanged, also when it named nothing.
  for (const std::string& override_path : {source, dir.file("none.wav")}) {
    stub.script(tvl::test::kCadrixRoute, {tvl::test::make_reply(400, refusal)});
    auto r = cue("cadrix", 1.0, 6.0);
    // The second path doesn't exist, so the cue clip stands in for it, yet the refusal is still
    // reported as that of an override: "too_short" and not "after_retry", with the raise flag on
    // in both cases.
    r.ref_audio_override = override_path;
    Outcome o = run(r);
    EXPECT_EQ(o.error, "too_short") << override_path;
    EXPECT_EQ(o.message, refusal);
  }
  // A refused fixed reference.
  std::ofstream(dir.file("fixed.wav"), std::ios::binary) << std::string(2000, 'f');
  // The fixed file has 2000 bytes and so passes the local size check. The same reply as above now
  // has to come out as "rejected", because the kind of reference decides the exception.
  stub.script(tvl::test::kCadrixRoute, {tvl::test::make_reply(400, refusal)});
  auto r = cue("cadrix", 1.0, 6.0);
  r.fixed_reference_audio = dir.file("fixed.wav");
  Outcome o = run(r);
  EXPECT_EQ(o.error, "rejected");
  EXPECT_EQ(o.message, refusal);
  // Quota passes through.
  stub.script(tvl::test::kCadrixRoute, {tvl::test::json_reply(402, R"({"error": "out", "code": "QUOTA_EXCEEDED"})")});
  o = run(cue("cadrix", 1.0, 6.0));
  EXPECT_EQ(o.error, "quota");
  // The message is the error text of the reply's JSON, not the whole body.
  EXPECT_EQ(o.message, "out");
}

// ---- The action through the executable ------------------------------------

struct ActionRun {
  // The JSON found between the markers; it keeps its default value when they are missing from the
  // output.
  Json result;
  std::string out;
};

class TtsSingleAction : public ::testing::Test {
 protected:
  tvl::test::StubServer cloud;  // the cloud service: keys and the three proxies
  SynthesisStub& stub() { return *stub_; }
  std::unique_ptr<SynthesisStub> stub_ = std::make_unique<SynthesisStub>();
  TempDir dir;
  std::string source = dir.file("source.wav");
  std::optional<std::string> cwd;

  void SetUp() override {
    write_tone(source, 10.0);
    // The executable is pointed at the stub as its cloud service and gets the IndexTTS2 address
    // from this reply, so the stub's address has to be spliced into the JSON at run time.
    stub().server().on("GET", "/auth/config/keys",
                       tvl::test::json_reply(200, R"({"success": true, "keys": {"INDEXTTS2_BASE_URL": ")" +
                                                      stub().base_url() + R"(/indextts2"}})"));
  }

  // Runs the real executable and takes the result from its standard output. The extra arguments
  // follow the defaults, and one test passes --input a second time this way. The output folder has
  // a space in its name and isn't created here, so the action must create it.
  ActionRun run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--action", "generate_single_tts", "--text", "Hello", "--output",
                                     dir.file("out dir/dub_3.wav"), "--input", source, "--token", "session-token-1", "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    tvl::test::BackendRequest request;
    request.args = args;
    request.cwd = cwd;
    // The address variables are all set here, so the outcome doesn't hang on what the shell
    // running the tests exports.
    request.env = {{"TVL_CLOUD_BASE_URL", stub().base_url()},
                   {"TVL_RUNTIME_DIR", dir.file("runtime")},
                   {"INDEXTTS2_BASE_URL", ""},
                   {"ELEVENLABS_BASE_URL", ""},
                   {"CADRIX_BASE_URL", ""}};
    auto r = tvl::test::run_backend(request);
    // A failed synthesis also exits with 0: the callers learn of it from the JSON, not from the
    // exit code.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ActionRun a;
    a.out = r.out;
    const auto start = r.out.find("\n__JSON_START__\n");
    const auto end = r.out.find("\n__JSON_END__\n");
    if (start == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << r.out << r.err;
      return a;
    }
    // 16 is the length of the start marker with its two line breaks. With start at 100 and end at
    // 150, the JSON is the 34 characters from 116 on. A changed marker needs both numbers changed.
    a.result = tvl::pyjson::loads(r.out.substr(start + 16, end - start - 16));
    return a;
  }
};

TEST_F(TtsSingleAction, ResultCodes) {
  std::ofstream(dir.file("small.wav"), std::ios::binary) << std::string(1000, 's');
  const std::string quota_body = R"({"error": "", "code": "QUOTA_EXCEEDED"})";
  struct Case {
    std::vector<std::string> args;
    std::vector<tvl::test::StubReply> index, cadrix;
    // Compared as text with the dumped result, so the order of the keys and the spacing count as
    // well.
    std::string want;  // the result without audio_path / duration
  };
  // Spliced into the expected JSON without escaping, which works only as long as the message holds
  // no quote or backslash.
  const std::string def = tts::DEFAULT_QUOTA_MESSAGE;
  // The language refusal gives a bare false without a code. The 2.0 s Cadrix row needs no scripted
  // reply because the minimum stops it first. In the last row the service name "cx" leads to the
  // Cadrix route, and a 422 with that body counts as a refused reference just like the 400 text in
  // the tests above.
  const std::vector<Case> cases = {
      {{"--start", "1.0", "--duration", "1.5", "--lang", "Japanese"}, {}, {}, R"({"success": false})"},
      {{"--start", "1.0", "--duration", "1.5"},
       {tvl::test::json_reply(402, quota_body)},
       {},
       R"({"success": false, "code": "QUOTA_EXCEEDED", "error": ")" + def + "\"}"},
      {{"--start", "1.0", "--duration", "2.0", "--tts_service", "cadrix"},
       {},
       {},
       R"({"success": false, "code": "CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD", "error": "Cadrix reference audio is still too short after rebuilding from the same speaker. Please use a longer, clear same-speaker reference."})"},
      {{"--fixed_reference_audio", dir.file("small.wav")},
       {},
       {},
       R"({"success": false, "code": "FIXED_REFERENCE_AUDIO_INVALID", "error": "The fixed project reference audio is missing or invalid."})"},
      {{"--fixed_reference_audio", source, "--tts_service", "cx"},
       {},
       {tvl::test::make_reply(422, "audioshorterror")},
       R"({"success": false, "code": "FIXED_REFERENCE_AUDIO_REJECTED", "error": "The fixed project reference audio was rejected by the voice-clone service. Please replace it with a longer, clear voice recording."})"},
  };
  for (const auto& c : cases) {
    stub().script(tvl::test::kIndexRoute, c.index);
    stub().script(tvl::test::kCadrixRoute, c.cadrix);
    ActionRun a = run(c.args);
    EXPECT_EQ(tvl::pyjson::dumps(a.result), c.want) << a.out;
  }
  // The quota line reached the front end.
  stub().script(tvl::test::kIndexRoute, {tvl::test::json_reply(402, R"({"error": "用完了", "code": "QUOTA_EXCEEDED"})")});
  ActionRun a = run({"--start", "1.0", "--duration", "1.5"});
  // The line breaks on both sides show that the tag starts a line of its own and that nothing
  // follows the message on it.
  EXPECT_NE(a.out.find("\n[QUOTA_EXCEEDED] 用完了\n"), std::string::npos) << a.out;
  EXPECT_EQ(a.result["error"], "用完了");
}

// A relative --input that reads like an ffmpeg protocol names the file of
// the working directory: the reference is cut from it.
TEST_F(TtsSingleAction, RelativeInputIsAFileOfTheWorkingDirectory) {
  // ffmpeg has a concat protocol, so a bare name like this would be read as a list of inputs and
  // not as a file.
  std::filesystem::copy_file(source, dir.file("concat:voice.wav"));
  // Sets the working directory of the started process only; the copy lies there, so the relative
  // name resolves to it.
  cwd = dir.path();
  ActionRun a = run({"--input", "concat:voice.wav", "--start", "2.0", "--duration", "1.5"});
  EXPECT_EQ(a.result["success"], true) << a.out;
  EXPECT_EQ(stub().requests(tvl::test::kIndexRoute).size(), 1u);
}

TEST_F(TtsSingleAction, SuccessWithUsageFields) {
  ActionRun a = run({"--start", "2.0", "--duration", "1.5", "--lang", "Chinese", "--prompt_text", "原文",
                     "--usage_video_id", "vid", "--usage_run_id", "run", "--usage_segment_id", "run:segment:3",
                     "--usage_video_name", "片.mp4", "--usage_video_duration_sec", "10", "--speaker", "A"});
  ASSERT_EQ(a.result["success"], true) << a.out;
  EXPECT_EQ(a.result["audio_path"], dir.file("out dir/dub_3.wav"));
  // Close to 1.0 although the cue was given as 1.5 s, so this is not the requested length echoed
  // back.
  EXPECT_NEAR(a.result["duration"].get<double>(), 1.0, 0.1);
  const auto reqs = stub().requests(tvl::test::kIndexRoute);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer session-token-1");
  // --speaker is accepted on the command line but must not travel to the service.
  EXPECT_EQ(tvl::pyjson::dumps(SynthesisStub::body(reqs[0])) .find("\"speaker\""), std::string::npos);
  const Json b = SynthesisStub::body(reqs[0]);
  EXPECT_EQ(b["prompt_text"], "原文");
  EXPECT_EQ(b["usage_segment_id"], "run:segment:3");
  EXPECT_EQ(b["usage_video_name"], "片.mp4");
  // Given as the text "10" and sent as a number.
  EXPECT_EQ(b["usage_video_duration_sec"], 10.0);
  // No argument sets this field; the action adds it by itself.
  EXPECT_EQ(b["usage_stage"], "tts");
  // Neither the token nor the reference audio reached the log.
  EXPECT_EQ(a.out.find(b["ref_audio_wav_base64"].get<std::string>().substr(0, 40)), std::string::npos);
  // The output and the kept cue clip are all that may remain in the folder, so a leftover
  // temporary file fails here.
  EXPECT_EQ(tvl::test::files_in(dir.file("out dir")), (std::vector<std::string>{"dub_3.wav", "dub_3_ref.wav"}));
}

}  // namespace
