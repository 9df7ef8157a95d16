// Local transcription: the request form, the request language and the strict
// reading of the segments, against the stand-in service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"
#include "providers/local/errors.hpp"
#include "providers/local/openai_compatible.hpp"
#include "asr/local_engine.hpp"
#include "support/local_service.hpp"
#include "support/media.hpp"
#include "support/stub_server.hpp"

using tvl::Json;
using tvl::providers::local::LocalOpenAIProvider;
using tvl::test::make_reply;
using tvl::test::StubServer;

namespace {

// "ok:<cues as JSON>" or "code|message[|detail]".
std::string outcome(const std::function<Json()>& body) {
  try {
    // The dump keeps key order and the difference between 1 and 1.0, so a comparison also checks
    // number types.
    return "ok:" + tvl::pyjson::dumps(body());
  } catch (const std::exception& e) {
    Json r = tvl::providers::local::local_error_result(e);
    std::string out = r["code"].get<std::string>() + "|" + r["error"].get<std::string>();
    // Added only when present, so an expected string with two parts also states that there is no
    // detail.
    if (r.contains("user_detail")) out += "|" + r["user_detail"].get<std::string>();
    return out;
  }
}

// Mixed input on purpose: a start given as text, an integer end and padded text, which must come
// out as 1.5, 2.0 and "hi".
const std::string kReply = R"({"text": "hi", "segments": [{"start": "1.5", "end": 2, "text": "  hi "}]})";

}  // namespace

TEST(LocalTranscription, FormFieldsAndFilePart) {
  StubServer stub;
  stub.on("POST", "/v1/audio/transcriptions", make_reply(200, kReply, {}, "application/json"));
  stub.on("POST", "/custom/asr", make_reply(200, R"({"segments": []})", {}, "application/json"));
  tvl::test::TempDir dir;
  const std::string audio = dir.file("clip one.m4a");
  // The length is given because of the zero byte; without it the string would stop after three
  // characters.
  const std::string bytes("AUD\0IO", 6);
  tvl::fs::write_file_atomic(audio, bytes);

  // The base address already ends in /v1, and the request is expected at /v1/audio/transcriptions,
  // so the route is added to the base path.
  auto config = tvl::test::local_service_config(stub.url("/v1"), "asr", "openai");
  tvl::providers::local::LocalOpenAIProvider provider(config);
  EXPECT_EQ(tvl::pyjson::dumps(provider.transcribe(audio, "Chinese (Mandarin, Mainland)",
                                                   tvl::asr::default_openai_asr_language)),
            R"([{"start": 1.5, "end": 2.0, "text": "hi", "index": 0}])");
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-live");
  // The comparison covers order as well: the file part comes last and its name keeps the space.
  EXPECT_EQ(tvl::test::form_fields(seen[0]),
            (std::vector<std::string>{"model=m1", "response_format=verbose_json", "timestamp_granularities[]=segment",
                                      "language=zh", "file=@clip one.m4a"}));
  // The type is the generic binary one even for .m4a. Taking the last part relies on the order
  // checked just above.
  EXPECT_EQ(seen[0].parts.back().content_type, "application/octet-stream");
  EXPECT_EQ(seen[0].parts.back().content, bytes);

  // The envelope's endpoint path takes the place of the route; no language
  // field for an empty language.
  config.base_url = stub.base_url();
  config.endpoint_path = "/custom/asr";
  tvl::providers::local::LocalOpenAIProvider custom(config);
  // An empty list of segments is a valid result, not a failure.
  EXPECT_EQ(tvl::pyjson::dumps(custom.transcribe(audio, "", tvl::asr::default_openai_asr_language)), "[]");
  // Requests pile up in the stub, so the custom call is the second one, at index 1.
  seen = stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/custom/asr");
  EXPECT_EQ(tvl::test::form_fields(seen[1]),
            (std::vector<std::string>{"model=m1", "response_format=verbose_json", "timestamp_granularities[]=segment",
                                      "file=@clip one.m4a"}));
}

TEST(LocalTranscription, RequestLanguage) {
  StubServer stub;
  stub.on("POST", "/audio/transcriptions", make_reply(200, R"({"segments": []})", {}, "application/json"));
  tvl::test::TempDir dir;
  const std::string audio = dir.file("a.wav");
  // One byte that is not audio is enough: the provider sends the file without looking at its
  // content.
  tvl::fs::write_file_atomic(audio, "x");
  struct Case {
    std::string mode;
    std::vector<tvl::providers::local::LocalProviderLanguageItem> items;
    std::string language;
    std::string want;  // the language field, "-" for none, or the failure
  };
  // Known names and well-formed tags shrink to a short code, as pt-BR gives pt. Text of another
  // shape, such as zh_CN, or a tag with a part of one or nine letters, is dropped and the request
  // goes out without a language. A configured item wins and keeps its full code, zh-CN, and
  // matches its name whatever the case. In list mode an undeclared language is an error, as are a
  // control character and 161 characters in unknown mode.
  const std::vector<Case> cases = {
      {"unknown", {}, "Chinese (Mandarin, Mainland)", "zh"},
      {"unknown", {}, "Spanish (Latin America)", "es"},
      {"all", {}, "Hindi (Latin)", "hi"},
      {"unknown", {}, "Tamasheq", "tmh"},
      {"unknown", {}, "pt-BR", "pt"},
      {"unknown", {}, " EN ", "en"},
      {"unknown", {}, "english", "-"},
      {"unknown", {}, "zh_CN", "-"},
      {"unknown", {}, "x-abc", "-"},
      {"unknown", {}, "en-a", "-"},
      {"unknown", {}, "en-abcdefghi", "-"},
      {"unknown", {}, "", "-"},
      {"unknown", {{"Chinese (Mandarin, Mainland)", "zh-CN", ""}}, "chinese (mandarin, mainland)", "zh-CN"},
      {"list", {{"Chinese (Mandarin, Mainland)", "zh-CN", ""}}, "zh-CN", "zh-CN"},
      {"list", {{"English", "en", ""}}, "",
       "LOCAL_LANGUAGE_UNSUPPORTED|当前本地配置未声明支持“（空）”，请检查语言映射。"},
      {"unknown", {}, "en\x01", "LOCAL_CAPABILITY_MISMATCH|当前任务的语言标识格式无效。"},
      {"unknown", {}, std::string(161, 'a'), "LOCAL_CAPABILITY_MISMATCH|当前任务的语言标识格式无效。"},
  };
  for (const Case& c : cases) {
    stub.clear_requests();
    // The configuration is built anew for each case, so mode and items do not carry over.
    auto config = tvl::test::local_service_config(stub.base_url(), "asr", "openai");
    config.language_capability.mode = c.mode;
    config.language_capability.items = c.items;
    tvl::providers::local::LocalOpenAIProvider provider(config);
    // A failing language is refused before the audio file is opened.
    const std::string path = c.want.find('|') == std::string::npos ? audio : dir.file("missing.wav");
    const std::string got = outcome([&] { return provider.transcribe(path, c.language, tvl::asr::default_openai_asr_language); });
    // The bar appears only in expected failures, so it tells the two kinds of row apart; a failure
    // must also send nothing.
    if (c.want.find('|') != std::string::npos) {
      EXPECT_EQ(got, c.want) << c.language;
      EXPECT_EQ(stub.request_count(), 0u);
      continue;
    }
    // A fatal check, because the code below reads the first request and needs it to exist.
    ASSERT_EQ(got, "ok:[]") << c.language;
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The dash stands for a missing field; a field sent with empty content would give an empty
    // string and so fail the comparison.
    std::string field = "-";
    for (const auto& p : seen[0].parts) {
      if (p.name == "language") field = p.content;
    }
    EXPECT_EQ(field, c.want) << c.language;
  }
}

TEST(LocalTranscription, UnreadableAudioIsRefusedBeforeSending) {
  StubServer stub;
  tvl::test::TempDir dir;
  tvl::providers::local::LocalOpenAIProvider provider(tvl::test::local_service_config(stub.base_url(), "asr", "openai"));
  // A folder is a case of its own: on Linux it can be opened like a file, and the failure comes
  // only on reading.
  for (const std::string& path : {dir.file("missing.wav"), dir.path()}) {
    EXPECT_EQ(outcome([&] { return provider.transcribe(path); }), "LOCAL_INPUT_INVALID|无法读取待识别的音频文件。");
  }
  // No route is registered on this stub, so the count, not a reply, shows that nothing was sent.
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST(LocalTranscription, SegmentsAreCheckedInOrder) {
  // For values that can be read but not accepted: a reversed range, a negative, NaN or infinite
  // time, or a text that is null or a number.
  const std::string times = "LOCAL_RESPONSE_INVALID|本地 ASR 返回了无效的时间戳或文本。|";
  // For a start or end that is missing, null or not convertible, and for a missing text. So "abc"
  // as a start ends here, while "NaN" converts and falls under the time check.
  const std::string fields = "LOCAL_CAPABILITY_MISMATCH|本地 ASR 的每个 segment 都必须包含 start、end 和 text。|";
  // Booleans and lists are refused as a speaker; numbers and text are kept as they are, and null
  // leaves the key out.
  const std::string speaker = "LOCAL_RESPONSE_INVALID|本地 ASR 返回了无效的 speaker。|";
  // Here the detail is just the value that held the credential, with that part masked, not the
  // whole segments list.
  const std::string echo = "LOCAL_RESPONSE_INVALID|本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。|";
  struct Case {
    std::string segments;  // the reply's segments value
    std::string want;      // "ok:<cues>" or the failure (the detail is the segments list)
  };
  // Equal start and end are accepted, and true counts as 1.0. Times are rounded to three places:
  // 0.0625 lies exactly halfway and goes to the even 0.062, while 1.0005 is stored slightly below
  // its half and becomes 1.0. A missing id falls back to index and then to the position, but an id
  // of null or 1.0 goes straight to the position, so 1.0 in the fourth segment gives 3.
  const std::vector<Case> cases = {
      {R"([])", "ok:[]"},
      {R"([{"start": 1, "end": 1, "text": ""}])", R"(ok:[{"start": 1.0, "end": 1.0, "text": "", "index": 0}])"},
      {R"([{"start": true, "end": " 2.5 ", "text": "\t a \n"}])",
       R"(ok:[{"start": 1.0, "end": 2.5, "text": "a", "index": 0}])"},
      {R"([{"start": 0.0625, "end": 1.0005, "text": "r"}, {"start": 1.23456, "end": 2, "text": "s"}])",
       R"(ok:[{"start": 0.062, "end": 1.0, "text": "r", "index": 0}, {"start": 1.235, "end": 2.0, "text": "s", "index": 1}])"},
      {R"([5])", "LOCAL_RESPONSE_INVALID|本地 ASR 返回了无效的 segment。|[5]"},
      {R"([{"start": 2, "end": 1, "text": "a"}])", times + R"([{"start": 2, "end": 1, "text": "a"}])"},
      {R"([{"start": -0.001, "end": 1, "text": "a"}])", times + R"([{"start": -0.001, "end": 1, "text": "a"}])"},
      {R"([{"start": "NaN", "end": 1, "text": "a"}])", times + R"([{"start": "NaN", "end": 1, "text": "a"}])"},
      {R"([{"start": 0, "end": Infinity, "text": "a"}])", times + R"([{"start": 0, "end": Infinity, "text": "a"}])"},
      {R"([{"start": 0, "end": 1, "text": null}])", times + R"([{"start": 0, "end": 1, "text": null}])"},
      {R"([{"start": 0, "end": 1, "text": 5}])", times + R"([{"start": 0, "end": 1, "text": 5}])"},
      {R"([{"start": 0, "end": 1}])", fields + R"([{"start": 0, "end": 1}])"},
      {R"([{"start": null, "end": 1, "text": "a"}])", fields + R"([{"start": null, "end": 1, "text": "a"}])"},
      {R"([{"start": "abc", "end": 1, "text": "a"}])", fields + R"([{"start": "abc", "end": 1, "text": "a"}])"},
      {R"([{"start": 0, "text": "a"}])", fields + R"([{"start": 0, "text": "a"}])"},
      {R"([{"start": 0, "end": [], "text": "a"}])", fields + R"([{"start": 0, "end": [], "text": "a"}])"},
      // The first fault decides: a missing text beats a reversed range.
      {R"([{"start": 2, "end": 1}])", fields + R"([{"start": 2, "end": 1}])"},
      {R"([{"start": 0, "end": 1, "text": "a", "speaker": true}])",
       speaker + R"([{"start": 0, "end": 1, "text": "a", "speaker": true}])"},
      {R"([{"start": 0, "end": 1, "text": "a", "speaker": []}])",
       speaker + R"([{"start": 0, "end": 1, "text": "a", "speaker": []}])"},
      {R"([{"start": 0, "end": 1, "text": "a", "speaker": 1}, {"start": 0, "end": 1, "text": "b", "speaker": 1.5}, {"start": 0, "end": 1, "text": "c", "speaker": "S1"}, {"start": 0, "end": 1, "text": "d", "speaker": null}])",
       R"(ok:[{"start": 0.0, "end": 1.0, "text": "a", "speaker": 1, "index": 0}, {"start": 0.0, "end": 1.0, "text": "b", "speaker": 1.5, "index": 1}, {"start": 0.0, "end": 1.0, "text": "c", "speaker": "S1", "index": 2}, {"start": 0.0, "end": 1.0, "text": "d", "index": 3}])"},
      // Indexes: id (even null), else index, else the position; only text
      // and integers (booleans included) are kept.
      {R"([{"start": 0, "end": 1, "text": "a", "id": null, "index": 5}, {"start": 0, "end": 1, "text": "b", "index": 5}, {"start": 0, "end": 1, "text": "c", "id": "a"}, {"start": 0, "end": 1, "text": "d", "id": 1.0}, {"start": 0, "end": 1, "text": "e", "id": true}, {"start": 0, "end": 1, "text": "f"}])",
       R"(ok:[{"start": 0.0, "end": 1.0, "text": "a", "index": 0}, {"start": 0.0, "end": 1.0, "text": "b", "index": 5}, {"start": 0.0, "end": 1.0, "text": "c", "index": "a"}, {"start": 0.0, "end": 1.0, "text": "d", "index": 3}, {"start": 0.0, "end": 1.0, "text": "e", "index": true}, {"start": 0.0, "end": 1.0, "text": "f", "index": 5}])"},
      // One bad element among good ones fails the whole reply.
      {R"([{"start": 0, "end": 1, "text": "a"}, {"start": 0, "end": 1, "text": "b"}, "bad"])",
       R"(LOCAL_RESPONSE_INVALID|本地 ASR 返回了无效的 segment。|[{"start": 0, "end": 1, "text": "a"}, {"start": 0, "end": 1, "text": "b"}, "bad"])"},
      // Echoed credentials: in the untrimmed text, a text speaker, a text id.
      {R"([{"start": 0, "end": 1, "text": " sk-live "}])", echo + "[REDACTED]"},
      {R"([{"start": 0, "end": 1, "text": "a", "speaker": "sk-live"}])", echo + "[REDACTED]"},
      {R"([{"start": 0, "end": 1, "text": "a", "id": "id-sk-live"}])", echo + "id-[REDACTED]"},
      // Details are redacted too.
      {R"([{"start": 2, "end": 1, "text": "sk-live"}])", times + R"([{"start": 2, "end": 1, "text": "[REDACTED]"}])"},
  };
  for (const Case& c : cases) {
    // This parser also takes the bare word Infinity, which strict JSON does not allow, so that row
    // reaches the time check instead of failing here.
    const Json reply = tvl::pyjson::loads(R"({"language": "en", "segments": )" + c.segments + "}");
    // The function is called without a server; the second argument lists the credentials to look
    // for and to mask.
    EXPECT_EQ(outcome([&] { return tvl::providers::local::transcription_segments(reply, {"sk-live"}); }), c.want) << c.segments;
  }
  // Segments that are absent and segments that are an object give the same error, and the detail
  // is the whole reply.
  for (const std::string reply : {R"({"text": "sk-live"})", R"({"segments": {"a": 1}})"}) {
    std::string want = "LOCAL_CAPABILITY_MISMATCH|本地 ASR 必须返回带开始和结束时间的 segments。|" + reply;
    const auto at = want.find("sk-live");
    // Only the first reply holds the credential, which is seven characters long; the second is
    // expected unchanged.
    if (at != std::string::npos) want.replace(at, 7, "[REDACTED]");
    EXPECT_EQ(outcome([&] { return tvl::providers::local::transcription_segments(tvl::pyjson::loads(reply), {"sk-live"}); }), want);
  }
  // A time that does not convert keeps the conversion failure as its cause.
  try {
    tvl::providers::local::transcription_segments(tvl::pyjson::loads(R"({"segments": [{"start": "abc", "end": 1, "text": "a"}]})"), {});
    // Reached only when nothing was thrown; without it a missing error would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const tvl::providers::local::LocalProviderError& e) {
    // rethrow_if_nested does nothing when the error carries no inner exception, so this check
    // fails if the cause was lost.
    EXPECT_THROW(std::rethrow_if_nested(e), std::exception);
  }
}
