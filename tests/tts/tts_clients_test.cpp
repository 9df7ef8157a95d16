// The three synthesis clients against a loopback stand-in of the proxies:
// body keys in order, authentication, quota refusals, the voice-clone
// retries and too-short rejections, downloads and MP3 -> WAV conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "providers/cloud_manager.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/synthesis_stub.hpp"
#include "support/test_util.hpp"
#include "main/tts_requests.hpp"
#include "tts/clients.hpp"
#include "tts/engine.hpp"

using tvl::Json;
namespace tts = tvl::tts;
using tvl::test::SynthesisStub;
using tvl::test::TempDir;
using Keys = std::vector<std::string>;

namespace {

// Flattens one synthesis attempt into plain values. A plain refusal leaves ok false and error
// empty; a raised error also leaves ok false, but fills error and message.
struct Outcome {
  bool ok = false;
  std::string error;  // kind of a raised error: "quota", "too_short" or ""
  std::string message;
  // Filled even when the call raised, because run catches the error inside the captured block.
  std::string out;
};

// gtest builds a new fixture for each test, so recorded waits, scripted replies and the folder do
// not carry over between tests. Within one test they do, so loops over cases must reset what they
// count.
class TtsClients : public ::testing::Test {
 protected:
  SynthesisStub stub;
  TempDir dir;
  // Its initializer calls dir.file, so dir has to stay declared above it.
  std::string ref = dir.file("ref.wav");
  std::vector<double> waits;

  // The clip must really exist: the clients refuse a missing reference file before they send
  // anything, and then no other check here would be reached.
  void SetUp() override { tvl::test::make_sine_wav(ref, 0.5, 24000, 1); }

  // The returned call holds a lambda that captures this, so it must not outlive the fixture.
  tts::SynthesisCall request(const std::string& name = "dub_3.wav") {
    tts::SynthesisCall r;
    r.text = "Hello there";
    r.output_path = dir.file(name);
    r.prompt_audio_path = ref;
    r.language = "English";
    // Records the seconds instead of sleeping. A Cadrix run with two retries would otherwise cost
    // 1.2 + 2.4 = 3.6 real seconds.
    r.sleep = [this](double s) { waits.push_back(s); };
    return r;
  }

  // The engine of a service name (the ElevenLabs model comes with the name).
  Outcome run(const std::string& service, const tts::SynthesisCall& r) {
    Outcome o;
    // The null second field leaves the choice to the service name; a local service config there
    // would win over the name.
    const auto client = tts::make_synthesis_engine(tts::SynthesisConfig{service, nullptr});
    // The try block sits inside the capture so that a raised error still yields the lines printed
    // before it.
    o.out = tvl::test::capture_output([&] {
      try {
        o.ok = client->synthesize(r);
      } catch (const tts::QuotaExceededError& e) {
        o.error = "quota";
        o.message = e.what();
      } catch (const tts::ReferenceRejectedTooShortError& e) {
        o.error = "too_short";
        o.message = e.what();
      }
    }).out;
    return o;
  }
};

// Prompt text and voice cache key are both set on one call, yet only Cadrix sends the key and only
// the other two send the prompt fields. Each client picks its own keys from the same call.
TEST_F(TtsClients, BodyKeysInOrder) {
  auto r = request();
  r.prompt_text = "transcript";
  r.voice_cache_key = "spkA_0123456789";
  // strategy and speaker are extra input that must not reach a body. usage_stage is not given here
  // and still appears in the expected keys, because it defaults to "tts".
  r.usage = tvl::main::decode_usage_fields(tvl::pyjson::loads(
      R"({"usage_video_id": "v1", "usage_run_id": "run1", "usage_segment_id": "run1:segment:3", "strategy": "auto_speedup", "speaker": "A"})"));
  const Keys usage = {"usage_video_id", "usage_run_id", "usage_segment_id", "usage_stage"};
  // Takes the first list by value, so common and usage stay unchanged for the next expectation.
  auto with = [](Keys a, const Keys& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Keys common = {"target_text", "language", "target_lang", "ref_audio_wav_base64", "ref_audio_wav_format"};
  const Keys prompt = {"prompt_wav_base64", "prompt_wav_format", "prompt_text"};

  ASSERT_TRUE(run("indextts2", r).ok);
  ASSERT_TRUE(run("eleven_v3", r).ok);
  ASSERT_TRUE(run("cadrix", r).ok);

  const auto index = stub.requests(tvl::test::kIndexRoute);
  const auto eleven = stub.requests(tvl::test::kElevenRoute);
  const auto cadrix = stub.requests(tvl::test::kCadrixRoute);
  // These must be fatal assertions, since the lines below index element 0 of each list.
  ASSERT_EQ(index.size(), 1u);
  ASSERT_EQ(eleven.size(), 1u);
  ASSERT_EQ(cadrix.size(), 1u);
  // IndexTTS2 puts its generation settings between the common and the usage keys, 5 + 3 + 4 + 3 =
  // 15 keys in all. ElevenLabs has no such settings and ends with the model, which makes 13.
  EXPECT_EQ(SynthesisStub::body_keys(index[0]),
            with(with(with(common, {"max_generate_length", "temperature", "cfg_value"}), usage), prompt));
  EXPECT_EQ(SynthesisStub::body_keys(eleven[0]), with(with(with(common, usage), prompt), {"model_id"}));
  EXPECT_EQ(SynthesisStub::body_keys(cadrix[0]), with(with(common, usage), {"voice_cache_key"}));

  // Values and their JSON forms.
  EXPECT_NE(index[0].body.find("\"max_generate_length\": 2000, \"temperature\": 1.0, \"cfg_value\": 2.0"),
            std::string::npos);
  // The check above searches the raw text, because parsed values no longer show spacing or how a
  // number was written. From here on the parsed values are enough.
  const Json b = SynthesisStub::body(index[0]);
  const std::string b64 = tvl::crypto::base64_encode(tvl::fs::read_file(ref));
  // One reference clip fills both audio fields, so the two base64 strings must be equal.
  EXPECT_EQ(b["ref_audio_wav_base64"], b64);
  EXPECT_EQ(b["prompt_wav_base64"], b64);
  EXPECT_EQ(b["target_lang"], "English");
  EXPECT_EQ(b["usage_stage"], "tts");
  // The model comes from the service name passed to run, not from a field of the call.
  EXPECT_EQ(SynthesisStub::body(eleven[0])["model_id"], "eleven_v3");
  EXPECT_EQ(SynthesisStub::body(cadrix[0])["voice_cache_key"], "spkA_0123456789");
  // Loops over pointers, as an initializer list of the vectors themselves would copy every
  // recorded body with its base64 audio.
  for (const auto* reqs : {&index, &eleven, &cadrix}) {
    EXPECT_EQ((*reqs)[0].header("Authorization"), "Bearer T");
    EXPECT_EQ((*reqs)[0].header("Content-Type"), "application/json");
  }
}

// Empty strings count as absent. An empty run id drops the whole usage group, even the video id
// that was given.
TEST_F(TtsClients, OptionalKeysLeftOut) {
  auto r = request();
  r.prompt_text = "";
  r.voice_cache_key = "";
  r.usage = tvl::main::decode_usage_fields(tvl::pyjson::loads(R"({"usage_video_id": "v1", "usage_run_id": ""})"));
  ASSERT_TRUE(run("indextts2", r).ok);
  // The plain service name carries no model, so model_id is missing here, unlike with "eleven_v3".
  ASSERT_TRUE(run("elevenlabs", r).ok);
  ASSERT_TRUE(run("cadrix", r).ok);
  const Keys common = {"target_text", "language", "target_lang", "ref_audio_wav_base64", "ref_audio_wav_format"};
  Keys index = common;
  index.insert(index.end(), {"max_generate_length", "temperature", "cfg_value"});
  EXPECT_EQ(SynthesisStub::body_keys(stub.requests(tvl::test::kIndexRoute)[0]), index);
  EXPECT_EQ(SynthesisStub::body_keys(stub.requests(tvl::test::kElevenRoute)[0]), common);
  EXPECT_EQ(SynthesisStub::body_keys(stub.requests(tvl::test::kCadrixRoute)[0]), common);
}

TEST_F(TtsClients, SuccessConvertsAndCleansUp) {
  for (const std::string client : {"indextts2", "elevenlabs", "cadrix"}) {
    // Nothing here creates the folder, so the client has to do it before it writes its temporary
    // MP3.
    auto r = request("sub.wav.d/dub_7.wav");  // ".wav" in a folder name stays
    Outcome o = run(client, r);
    ASSERT_TRUE(o.ok) << o.out;
    EXPECT_EQ(o.out, "");
    const auto wav = tvl::test::read_wav(r.output_path);
    EXPECT_EQ(wav.info.samplerate, 24000);
    EXPECT_EQ(wav.info.channels, 1);
    // A listing with just the WAV proves that the temporary MP3 was deleted after the conversion.
    EXPECT_EQ(tvl::test::files_in(dir.file("sub.wav.d")), std::vector<std::string>{"dub_7.wav"});
    // The three clients share this path; removing the folder makes the next one create it again
    // and keeps it from passing on an earlier WAV.
    tvl::fs::remove_all(dir.file("sub.wav.d"));
  }
}

TEST_F(TtsClients, TemporaryReplyNames) {
  // Each ".wav" in the last path component is replaced by the suffix, and a name without one gets
  // it appended. So "a.wav.wav" becomes "a" plus the suffix twice, while "talk.wav.d" keeps its
  // folder name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/p/dub_3.wav", "/p/dub_3_indextts2_tmp.mp3"},
      {"/p/talk.wav.d/dub_3.wav", "/p/talk.wav.d/dub_3_indextts2_tmp.mp3"},
      {"/p/a.wav.wav", "/p/a_indextts2_tmp.mp3_indextts2_tmp.mp3"},
      {"/p/dub_3", "/p/dub_3_indextts2_tmp.mp3"},
      {"/p.wav/dub_3", "/p.wav/dub_3_indextts2_tmp.mp3"},
  };
  for (const auto& [out, tmp] : cases) EXPECT_EQ(tts::temp_reply_path(out, "_indextts2_tmp.mp3"), tmp) << out;
}

TEST_F(TtsClients, RefusalsBeforeAnyRequest) {
  struct Case {
    std::string client;
    std::optional<std::string> ref;
    std::string line;
  };
  // A reference that is unset, empty or names no file gets the same kind of refusal: a printed
  // line and false, not an exception.
  const std::vector<Case> cases = {
      {"indextts2", std::nullopt, "❌ IndexTTS2 requires a reference audio clip.\n"},
      {"indextts2", "", "❌ IndexTTS2 requires a reference audio clip.\n"},
      {"elevenlabs", dir.file("none.wav"), "❌ ElevenLabs requires a per-segment reference audio clip.\n"},
      {"cadrix", dir.file("none.wav"), "❌ Cadrix requires a reference audio clip.\n"},
  };
  for (const auto& c : cases) {
    // The output lies in a folder that does not exist, so the check after the loop can tell that a
    // refusal comes before any folder is made.
    auto r = request("new_folder/dub_1.wav");
    r.prompt_audio_path = c.ref;
    Outcome o = run(c.client, r);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.out, c.line);
  }
  EXPECT_FALSE(tvl::paths::exists(dir.file("new_folder")));

  // Removing this one variable disables all three clients, because the ElevenLabs and Cadrix
  // addresses are derived from it when they have none of their own.
  tvl::test::ScopedEnv unset("INDEXTTS2_BASE_URL", std::nullopt);
  const std::vector<std::pair<std::string, std::string>> unconfigured = {
      {"indextts2", "❌ IndexTTS2 proxy URL not configured (login required).\n"},
      {"elevenlabs", "❌ ElevenLabs proxy URL not configured (login required).\n"},
      {"cadrix", "❌ Cadrix proxy URL not configured (login required).\n"},
  };
  for (const auto& [client, line] : unconfigured) {
    // The default call has a valid reference clip, so the run gets past that check and reaches the
    // one for the address.
    Outcome o = run(client, request());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.out, line);
  }
  EXPECT_EQ(stub.server().request_count(), 0u);
}

TEST_F(TtsClients, QuotaAndFailedStatuses) {
  const std::string quota = R"({"error": "套餐已用完", "code": "QUOTA_EXCEEDED", "estimatedRemainingMinutes": 3})";
  // Only the first 500 characters of a reply are kept. The marker starts after 520, so it is cut
  // off and this 402 counts as an ordinary failure.
  const std::string late_marker = std::string(520, 'x') + "QUOTA_EXCEEDED";
  struct Case {
    tvl::test::StubReply reply;
    std::string error;
    std::string out;
  };
  // Only status 200 is a success: 201 and 204 fail, and a 302 is not followed. Status 402 alone is
  // no quota error; the marker must be there too. Each CR or LF prints as one space, so "\r\n"
  // leaves two at the end of the line.
  const std::vector<Case> cases = {
      {tvl::test::json_reply(402, quota), "quota", "[QUOTA_EXCEEDED] 套餐已用完（剩余约 3 分钟）\n"},
      {tvl::test::json_reply(402, R"({"error": "payment required"})"), "",
       "❌ IndexTTS2 generate failed (402): {\"error\": \"payment required\"}\n"},
      {tvl::test::json_reply(402, late_marker), "",
       "❌ IndexTTS2 generate failed (402): " + std::string(500, 'x') + "\n"},
      {tvl::test::make_reply(201, "created"), "", "❌ IndexTTS2 generate failed (201): created\n"},
      {tvl::test::make_reply(204, ""), "", "❌ IndexTTS2 generate failed (204): \n"},
      {tvl::test::make_reply(302, "moved", {{"Location", "/elsewhere"}}), "",
       "❌ IndexTTS2 generate failed (302): moved\n"},
      {tvl::test::make_reply(500, "line one\nline two\r\n"), "",
       "❌ IndexTTS2 generate failed (500): line one line two  \n"},
  };
  for (const auto& c : cases) {
    stub.script(tvl::test::kIndexRoute, {c.reply});
    // The server's count runs on across the cases, so each case is measured against its own
    // starting value.
    const std::size_t before = stub.server().request_count();
    Outcome o = run("indextts2", request());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(stub.server().request_count(), before + 1);  // never a second request
    EXPECT_FALSE(tvl::paths::exists(dir.file("dub_3_indextts2_tmp.mp3")));
  }
  stub.script(tvl::test::kElevenRoute, {tvl::test::json_reply(402, quota)});
  Outcome o = run("elevenlabs", request());
  EXPECT_EQ(o.error, "quota");
  // The exception text lacks the "[QUOTA_EXCEEDED] " prefix, which belongs to the printed line
  // only.
  EXPECT_EQ(o.message, "套餐已用完（剩余约 3 分钟）");
}

TEST_F(TtsClients, EmptyStreamsAndBadAudio) {
  struct Case {
    std::string body;
    std::string line_prefix;
  };
  // A reply needs more than 1000 bytes to count as audio. At 1000 it is still "empty"; at 1001 it
  // goes to ffmpeg, which fails on the junk.
  const std::vector<Case> cases = {
      {"", "❌ ElevenLabs returned empty audio stream.\n"},
      {std::string(1000, 'a'), "❌ ElevenLabs returned empty audio stream.\n"},
      {std::string(1001, 'a'), "❌ ElevenLabs Exception: ffmpeg exited with status"},
  };
  for (const auto& c : cases) {
    stub.script(tvl::test::kElevenRoute, {tvl::test::make_reply(200, c.body, {}, "audio/mpeg")});
    Outcome o = run("elevenlabs", request());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.out.rfind(c.line_prefix, 0), 0u) << o.out;
    // The temporary file stays after a failure.
    EXPECT_TRUE(tvl::paths::exists(dir.file("dub_3_elevenlabs_tmp.mp3")));
    // The cases write to the same name, so the sizes 0, 1000 and 1001 also show that a leftover
    // file is replaced and not appended to.
    EXPECT_EQ(tvl::fs::stat(dir.file("dub_3_elevenlabs_tmp.mp3"))->size, c.body.size());
  }
}

TEST_F(TtsClients, CadrixRetriesTransientStatuses) {
  struct Case {
    std::vector<int> statuses;  // 200 ends with the MP3
    bool ok;
    std::size_t requests;
    std::vector<double> waits;
    std::vector<std::string> lines;
  };
  // At most three requests go out. The third 429 prints a final line without "retrying" and is
  // followed by no wait. 429, 503 and 530 are retried; 400 and a 402 without the quota marker end
  // after one request.
  const std::vector<Case> cases = {
      {{503, 503, 200}, true, 3, {1.2, 2.4},
       {"❌ Cadrix generate failed (503), retrying 1/3: busy", "❌ Cadrix generate failed (503), retrying 2/3: busy"}},
      {{429, 429, 429}, false, 3, {1.2, 2.4},
       {"❌ Cadrix generate failed (429), retrying 1/3: busy", "❌ Cadrix generate failed (429), retrying 2/3: busy",
        "❌ Cadrix generate failed (429): busy"}},
      {{530, 200}, true, 2, {1.2}, {"❌ Cadrix generate failed (530), retrying 1/3: busy"}},
      {{400}, false, 1, {}, {"❌ Cadrix generate failed (400): busy"}},
      {{402}, false, 1, {}, {"❌ Cadrix generate failed (402): busy"}},
  };
  for (const auto& c : cases) {
    std::vector<tvl::test::StubReply> replies;
    for (int s : c.statuses) replies.push_back(s == 200 ? tvl::test::mp3_reply() : tvl::test::make_reply(s, "busy"));
    stub.script(tvl::test::kCadrixRoute, replies);
    // Requests and waits are compared as totals, so both must be emptied before each case.
    stub.server().clear_requests();
    waits.clear();
    Outcome o = run("cadrix", request());
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(stub.requests(tvl::test::kCadrixRoute).size(), c.requests);
    // Compares doubles exactly. This holds when the second wait is computed as twice 1.2, since
    // doubling adds no rounding error.
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(tvl::test::split_lines(o.out), c.lines);
    // Every attempt sends the identical body.
    auto reqs = stub.requests(tvl::test::kCadrixRoute);
    for (const auto& req : reqs) EXPECT_EQ(req.body, reqs[0].body);
  }
}

TEST_F(TtsClients, CadrixTooShortAndQuotaStopAtOnce) {
  // The too-short text in the body decides here, so the run ends with its own error kind and
  // without a retry.
  stub.script(tvl::test::kCadrixRoute, {tvl::test::make_reply(500, "Reference audio duration of audio too short")});
  Outcome o = run("cadrix", request());
  EXPECT_EQ(o.error, "too_short");
  EXPECT_EQ(o.message, "Reference audio duration of audio too short");
  EXPECT_EQ(o.out, "[Cadrix] reference rejected as too short by upstream: Reference audio duration of audio too short\n");
  EXPECT_EQ(stub.requests(tvl::test::kCadrixRoute).size(), 1u);
  EXPECT_TRUE(waits.empty());

  // Without this the request of the first half would be counted again below.
  stub.server().clear_requests();
  stub.script(tvl::test::kCadrixRoute, {tvl::test::json_reply(402, R"({"code": "QUOTA_EXCEEDED"})")});
  o = run("cadrix", request());
  EXPECT_EQ(o.error, "quota");
  // The body has the marker but no error text, so the default message takes its place.
  EXPECT_EQ(o.message, tts::DEFAULT_QUOTA_MESSAGE);
  EXPECT_EQ(o.out, std::string("[QUOTA_EXCEEDED] ") + tts::DEFAULT_QUOTA_MESSAGE + "\n");
  EXPECT_EQ(stub.requests(tvl::test::kCadrixRoute).size(), 1u);
}

TEST_F(TtsClients, TransportErrorIsNotRetried) {
  // Starting and stopping a server yields a local address where nothing listens any more, so the
  // connection itself fails.
  tvl::test::StubServer closed;
  const std::string url = closed.base_url() + "/cx";
  closed.stop();
  // Cadrix's own variable wins over the address derived from the IndexTTS2 one, so only this
  // client is pointed at the closed port.
  tvl::test::ScopedEnv cx("CADRIX_BASE_URL", url);
  Outcome o = run("cadrix", request());
  EXPECT_FALSE(o.ok);
  // Only the start of the line is fixed; the rest is the transport's own wording.
  EXPECT_EQ(o.out.rfind("❌ Cadrix Exception: ", 0), 0u) << o.out;
  EXPECT_EQ(tvl::test::split_lines(o.out).size(), 1u);
  EXPECT_TRUE(waits.empty());
}

}  // namespace
