/*
 * Checks the steps around a Deepgram call without a network: options are built and flattened into
 * query pairs, a request id and a content type are derived from paths, busy replies are judged and
 * turned into a delay, and reply JSON becomes segments. Two helpers build the input, one making
 * raw HTTP responses and the other decoded replies. Results with structure are compared as
 * serialised text, so key order and number form count as well as values.
 */
#include "asr/deepgram_request.hpp"
#include "asr/deepgram_response.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/pyjson.hpp"

namespace {

using namespace tvl::asr;
using tvl::Json;
using tvl::http::Response;

// Joins pairs in their given order without escaping, so a repeated key stays visible, "beta gamma"
// keeps its space and the text ends in "&".
std::string pairs_text(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) out += k + "=" + v + "&";
  return out;
}

TEST(DeepgramOptions, QueryPairsTable) {
  struct Case {
    const char* keywords;
    bool smart_format;
    bool diarize;
    const char* expected;
  };
  // The first two rows differ in diarize alone and expect the same query, so that flag must not
  // reach it. Keywords made of blanks, the ideographic space U+3000 or bare commas leave no
  // keyterm pair at all, not an empty one.
  const Case cases[] = {
      {"alpha, beta gamma", true, true,
       "model=nova-3&version=latest&smart_format=true&utterances=true&utt_split=0.8&paragraphs=true&"
       "keyterm=alpha&keyterm=beta gamma&language=zh-CN&"},
      {"alpha, beta gamma", true, false,
       "model=nova-3&version=latest&smart_format=true&utterances=true&utt_split=0.8&paragraphs=true&"
       "keyterm=alpha&keyterm=beta gamma&language=zh-CN&"},
      {"", false, true,
       "model=nova-3&version=latest&smart_format=false&utterances=true&utt_split=0.8&paragraphs=true&language=zh-CN&"},
      {"  \u3000 ", true, true,
       "model=nova-3&version=latest&smart_format=true&utterances=true&utt_split=0.8&paragraphs=true&language=zh-CN&"},
      {" , ,,  ", true, true,
       "model=nova-3&version=latest&smart_format=true&utterances=true&utt_split=0.8&paragraphs=true&language=zh-CN&"},
  };
  for (const auto& c : cases) {
    const Json options = _deepgram_options("zh-CN", c.smart_format, true, true, c.diarize, c.keywords);
    EXPECT_EQ(pairs_text(_deepgram_query_params(options)), c.expected) << c.keywords;
  }
  // The options hold keyterm as one list; flattening them is what yields a pair per term.
  EXPECT_EQ(tvl::pyjson::dumps(_deepgram_options("en", true, false, false, true, "x")),
            R"({"model": "nova-3", "version": "latest", "smart_format": true, "utterances": false, "utt_split": 0.8, )"
            R"("paragraphs": false, "keyterm": ["x"], "language": "en"})");
}

TEST(DeepgramOptions, KeytermsSplitOnAsciiCommaOnly) {
  using Terms = std::vector<std::string>;
  EXPECT_EQ(_deepgram_keyterms(std::nullopt), Terms{});
  // Pieces are trimmed and blank ones dropped, while the cases below keep duplicates, full-width
  // commas, semicolons and newlines as part of the terms.
  EXPECT_EQ(_deepgram_keyterms("alpha, beta ,,gamma"), (Terms{"alpha", "beta", "gamma"}));
  EXPECT_EQ(_deepgram_keyterms("alpha，beta"), (Terms{"alpha，beta"}));
  EXPECT_EQ(_deepgram_keyterms("alpha,alpha"), (Terms{"alpha", "alpha"}));
  EXPECT_EQ(_deepgram_keyterms("a;b\nc"), (Terms{"a;b\nc"}));
}

TEST(DeepgramRequestId, UuidStemOrKeyDigest) {
  struct Case {
    const char* key;
    const char* id;
  };
  // A UUID is accepted in upper case, without hyphens or in braces, and comes out lower-case and
  // hyphenated. Both parts of ".tar.gz" must be cut off for the third row to match. A name such as
  // "audio" falls back to a 32-character id.
  const Case cases[] = {
      {"asr/u1/3F2504E0-4F89-11D3-9A0C-0305E82C3301.m4a", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"asr/u1/3F2504E04F8911D39A0C0305E82C3301.m4a", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"asr/u1/{3f2504e0-4f89-11d3-9a0c-0305e82c3301}.tar.gz", "3f2504e0-4f89-11d3-9a0c-0305e82c3301"},
      {"asr/u1/audio.m4a", "62889870ffd8ea1270283f4938b1b41d"},
  };
  for (const auto& c : cases) EXPECT_EQ(_deepgram_request_id(c.key), c.id) << c.key;
  // Not a UUID: a wrong grouping or a non-hex digit.
  EXPECT_EQ(_deepgram_request_id("asr/3f2504e0-4f8911d3-9a0c-0305e82c3301a.m4a").size(), 32u);
  // The length tells the two forms apart: a hyphenated UUID has 36 characters, the fallback 32.
  EXPECT_EQ(_deepgram_request_id("asr/3g2504e0-4f89-11d3-9a0c-0305e82c3301.m4a").size(), 32u);
}

Response reply(long status, std::string body, tvl::http::Headers headers = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(DeepgramBusy, BusyTestTable) {
  struct Case {
    Response response;
    bool busy;
  };
  // Busy needs status 429 and the marker together. The marker counts in either letter case and
  // outside the code field too, as in plain text or under "detail"; with 503 or 200 it is ignored.
  const Case cases[] = {
      {reply(429, R"({"code": "asr_busy"})"), true},
      {reply(429, "the gateway said ASR_BUSY, try later"), true},
      {reply(429, R"({"code": "RATE_LIMIT"})"), false},
      {reply(503, "ASR_BUSY"), false},
      {reply(429, R"({"code": 0, "detail": "asr_busy"})"), true},
      {reply(200, R"({"code": "ASR_BUSY"})"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_deepgram_asr_busy(c.response), c.busy) << c.response.body;
}

TEST(DeepgramBusy, ServerWaitTable) {
  struct Case {
    Response response;
    double seconds;
  };
  // A usable retry_after_ms in the body beats the header, so 2500 ms gives 2.5 s although the
  // header says 1. Text that is not a number, or null, falls back to the header, which is in
  // seconds and found in either letter case. A negative wait becomes 0, and so does a header
  // holding a date.
  const Case cases[] = {
      {reply(429, R"({"retry_after_ms": 2500})", {{"Retry-After", "1"}}), 2.5},
      {reply(429, R"({"retry_after_ms": "abc"})", {{"retry-after", "2"}}), 2.0},
      {reply(429, R"({"retry_after_ms": "1500"})"), 1.5},
      {reply(429, R"({"retry_after_ms": -50})"), 0.0},
      {reply(429, "busy", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), 0.0},
      {reply(429, "busy"), 0.0},
      {reply(429, R"({"retry_after_ms": null})", {{"Retry-After", "3"}}), 3.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(_deepgram_retry_after_seconds(c.response), c.seconds) << c.response.body;
}

TEST(DeepgramBusy, DelayIsJitteredCappedAndHonoursTheServer) {
  // These replace the random draw and return one end of the range they are given, which makes both
  // bounds exact.
  auto lowest = [](double a, double) { return a; };
  auto highest = [](double, double b) { return b; };
  struct Case {
    int retry;
    double low, high;
  };
  // The upper bound is 0.75 doubled for each retry after the first and capped at 6, and the lower
  // bound is half of it. Retry 3 gives 0.75 * 4 = 3.0 and 1.5; retry 9 would give 192, so it is
  // capped to 6.0 before halving. Retry 0 counts as 1.
  const Case cases[] = {{0, 0.375, 0.75}, {1, 0.375, 0.75}, {2, 0.75, 1.5}, {3, 1.5, 3.0}, {4, 3.0, 6.0}, {9, 3.0, 6.0}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(c.retry, nullptr, lowest), c.low) << c.retry;
    EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(c.retry, nullptr, highest), c.high) << c.retry;
  }
  const Response wait_2_5 = reply(429, R"({"retry_after_ms": 2500})");
  // The server's 2.5 s outweighs the largest draw of 0.75 s, but the 30 s below is still cut to
  // the cap of 6.
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(1, &wait_2_5, highest), 2.5);
  const Response wait_30 = reply(429, "busy", {{"Retry-After", "30"}});
  EXPECT_DOUBLE_EQ(_deepgram_busy_retry_delay(1, &wait_30, highest), 6.0);
  for (int i = 0; i < 50; ++i) {
    const double d = _deepgram_busy_retry_delay(3);
    EXPECT_GE(d, 1.5);
    EXPECT_LE(d, 3.0);
  }
}

TEST(DeepgramBusy, RetryMarker) {
  EXPECT_STREQ(_deepgram_error_with_retry_marker(std::string("boom"), 0).what(), "boom");
  EXPECT_STREQ(_deepgram_error_with_retry_marker(std::string("Deepgram ECS Error: 500 boom"), 2).what(),
               "Deepgram ECS Error: 500 boom [ASR_RETRY_EXECUTED=2]");
  // A message that already carries a marker keeps it, so the count stays 1 although 3 is passed.
  EXPECT_STREQ(_deepgram_error_with_retry_marker(std::string("x [ASR_RETRY_EXECUTED=1]"), 3).what(),
               "x [ASR_RETRY_EXECUTED=1]");
  EXPECT_STREQ(_deepgram_error_with_retry_marker(std::nullopt, 1).what(), "Deepgram request failed [ASR_RETRY_EXECUTED=1]");
}

TEST(DeepgramContentType, ByLowerCasedExtension) {
  // The extension is taken from the last path component, so "dir.m4a/clip" has none, and a name
  // that merely starts with a dot has none either.
  const std::pair<const char*, const char*> cases[] = {
      {"clip.M4A", "audio/mp4"}, {"a/b.mp3", "audio/mpeg"}, {"x.ogg", "audio/ogg"}, {"x.WAV", "audio/wav"},
      {"x.flac", "audio/flac"}, {"clip.aac", "application/octet-stream"}, {"clip", "application/octet-stream"},
      {".flac", "application/octet-stream"}, {"dir.m4a/clip", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(_deepgram_content_type(path), type) << path;
}

// ---- replies ----

Json reply_with(const Json& alternative, const Json& utterances = nullptr) {
  Json results = {{"channels", Json::array({Json{{"alternatives", Json::array({alternative})}}})}};
  // Null leaves the key out altogether, whereas an empty array is stored as such.
  if (!utterances.is_null()) results["utterances"] = utterances;
  return Json{{"results", results}};
}

const Json kParagraphs = {{"paragraphs", Json::array({Json{{"sentences", Json::array({
                                                                Json{{"text", "你好 世界"}, {"start", 0.08}, {"end", 1.2}},
                                                                Json{{"text", "再见"}, {"start", 1.5}, {"end", 2.0}},
                                                            })}}})}};
const Json kUtterances = Json::array({Json{{"transcript", "我们 用 open source"}, {"start", 1}, {"end", 2.5}}});

std::string parse(const Json& data, const char* lang, bool paragraphs = true) {
  return tvl::pyjson::dumps(_deepgram_parse_dict_response(data, lang, paragraphs));
}

TEST(DeepgramReply, ThreeShapes) {
  // Sentences win over utterances when both are present. Chinese languages lose the spaces inside
  // the text, even between Latin words in the zh-TW case, while "en" keeps them.
  const Json with_both = reply_with(Json{{"transcript", "t"}, {"paragraphs", kParagraphs}}, kUtterances);
  EXPECT_EQ(parse(with_both, "zh-CN"),
            R"([{"start": 0.08, "end": 1.2, "text": "你好世界", "speaker": null}, )"
            R"({"start": 1.5, "end": 2.0, "text": "再见", "speaker": null}])");
  EXPECT_EQ(parse(with_both, "en"),
            R"([{"start": 0.08, "end": 1.2, "text": "你好 世界", "speaker": null}, )"
            R"({"start": 1.5, "end": 2.0, "text": "再见", "speaker": null}])");
  EXPECT_EQ(parse(with_both, "zh-TW", false), R"([{"start": 1, "end": 2.5, "text": "我们用opensource", "speaker": null}])");
  // Sentences that are all blank count as absent, so the utterances are used.
  const Json blank_sentences = reply_with(
      Json{{"paragraphs", {{"paragraphs", Json::array({Json{{"sentences", Json::array({Json{{"text", "  "}}})}}})}}}}, kUtterances);
  EXPECT_EQ(parse(blank_sentences, "en"), R"([{"start": 1, "end": 2.5, "text": "我们 用 open source", "speaker": null}])");
  // A bare transcript is the last resort: it is trimmed, gets zero times and no speaker key, and
  // keeps inner spaces even for zh-CN.
  EXPECT_EQ(parse(reply_with(Json{{"transcript", " hello there "}}), "en"), R"([{"start": 0, "end": 0, "text": "hello there"}])");
  EXPECT_EQ(parse(reply_with(Json{{"transcript", "你好 世界"}}), "zh-CN"), R"([{"start": 0, "end": 0, "text": "你好 世界"}])");
  const Json missing_times = reply_with(
      Json{{"paragraphs", {{"paragraphs", Json::array({Json{{"sentences", Json::array({Json{{"text", "a"}, {"end", 3.14159}}})}}})}}}});
  EXPECT_EQ(parse(missing_times, "en"), R"([{"start": 0, "end": 3.14159, "text": "a", "speaker": null}])");
}

TEST(DeepgramReply, NoSpeech) {
  // Utterances without a channel do not count as speech, and wrongly typed channels must end in
  // the same error as a blank transcript.
  const Json cases[] = {
      Json{{"results", {{"utterances", kUtterances}}}},
      Json{{"results", {{"channels", Json::array()}, {"utterances", kUtterances}}}},
      Json{{"results", {{"channels", Json::object()}}}},
      reply_with(Json{{"transcript", ""}}),
      reply_with(Json{{"transcript", "   "}}, Json::array()),
      Json::array(),
      Json{{"results", {{"channels", Json::array({5})}}}},
  };
  for (const auto& c : cases) {
    try {
      _deepgram_parse_dict_response(c, "en");
      ADD_FAILURE() << tvl::pyjson::dumps(c);
    } catch (const tvl::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "Deepgram returned no recognizable speech");
    }
  }
}

TEST(DeepgramReply, Cleaning) {
  // Entries that are not objects or have null text are dropped, the number 12 becomes text, and
  // other keys keep their place.
  const Json list = Json::array({Json{{"text", "  a "}}, "bare", Json{{"text", nullptr}},
                                 Json{{"start", 1}, {"text", "b"}, {"speaker", nullptr}}, Json{{"text", 12}}});
  EXPECT_EQ(tvl::pyjson::dumps(_normalize_deepgram_segments(list)),
            R"([{"text": "a"}, {"start": 1, "text": "b", "speaker": null}, {"text": "12"}])");
  EXPECT_EQ(_normalize_deepgram_segments(nullptr).size(), 0u);
  EXPECT_THROW(_require_deepgram_segments(Json::array()), tvl::RuntimeError);
}

}  // namespace
