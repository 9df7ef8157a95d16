// The Microsoft Translator first pass against a loopback stand-in: routes,
// chunk limits, cleaning, retries, and realignment by sentence lengths.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "providers/cloud_manager.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"
#include "support/stdout_capture.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"
#include "translation/ms_translate.hpp"

namespace mt = tvl::translation;
using tvl::Json;
using tvl::test::RecordedRequest;
using tvl::test::ScopedEnv;
using tvl::test::StubReply;
using tvl::test::StubServer;
using tvl::test::json_reply;

namespace {

// Upper-cases every sent line: one translated line per sent line.
StubReply upper_lines(const RecordedRequest& r) {
  const Json body = tvl::pyjson::loads(r.body);
  const std::string text = body.at(0).at("Text");
  // The reply carries no sentLen, so tests that keep this handler depend on upper-casing leaving
  // the number of line feeds unchanged; a different count would send the translator into
  // alignment, which has nothing to work with here.
  return json_reply(200, Json::array({Json{{"translations", Json::array({Json{{"text", tvl::text::upper(text)}, {"to", "x"}}})}}}).dump());
}

// Gives each test its own server, recorded waits and no configured route. Tests that need a route
// declare their own ScopedEnv after this object, so those overrides are destroyed first and unwind
// in the reverse order of being set.
struct Translator {
  ScopedEnv proxy{"TRANSLATOR_PROXY_URL", nullptr};
  ScopedEnv key_env{"MICROSOFT_TRANSLATOR_KEY", nullptr};
  ScopedEnv endpoint_env{"MICROSOFT_TRANSLATOR_ENDPOINT", nullptr};
  ScopedEnv region_env{"MICROSOFT_TRANSLATOR_REGION", nullptr};
  StubServer server;
  tvl::providers::CloudManager cloud;
  std::vector<double> waits;
  mt::MsContext context;
  Translator() {
    context.cloud = &cloud;
    // Retry delays are recorded instead of slept, so a test can compare them exactly and run at
    // once. The lambda holds this object's address, and context.cloud points at a member, so a
    // Translator must stay where it was built; a copy would still write to the original's waits.
    context.sleeper = [this](double s) { waits.push_back(s); };
    server.on("POST", "/translate", upper_lines);
  }
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    // Reads element 0 of each body, which is enough because the lines of a request travel as one
    // Text joined by line feeds. The result therefore has one string per request, not one per
    // subtitle line.
    for (const auto& r : server.requests()) out.push_back(tvl::pyjson::loads(r.body).at(0).at("Text"));
    return out;
  }
};

TEST(FirstPass, LanguageTable) {
  EXPECT_EQ(mt::ms_lang_name_to_code().size(), 70u);
  EXPECT_TRUE(mt::ms_is_supported_language(std::string("English")));
  // Lookup is case-sensitive, so callers must pass the name exactly as the table spells it.
  EXPECT_FALSE(mt::ms_is_supported_language(std::string("english")));
  EXPECT_FALSE(mt::ms_is_supported_language(std::nullopt));
  // Indexing by position pins the order of the table as well as its contents, so inserting an
  // entry before this one breaks the test.
  EXPECT_EQ(mt::ms_lang_name_to_code()[10], (std::pair<std::string, std::string>{"Chinese", "zh-Hans"}));
  // The language is checked before the empty list can return early: the same empty input with
  // "English" gives an empty result in the next test.
  EXPECT_EQ(tvl::test::error_of([] { mt::ms_translate_lines({}, "Klingon"); }),
            "Language not supported by WR translator: Klingon");
}

TEST(FirstPass, BlankInputNeedsNoRoute) {
  Translator t;
  EXPECT_TRUE(mt::ms_translate_lines({}, "English", t.context).empty());
  // Whitespace-only lines come back as empty strings rather than in their original form, and the
  // result keeps one entry per input line.
  EXPECT_EQ(mt::ms_translate_lines({"", "  ", "\t\n"}, "English", t.context), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(t.server.request_count(), 0u);
  // One line with real text is enough to reach the route check. The fixture sets neither a token
  // nor a key, so the call fails before any request.
  EXPECT_EQ(tvl::test::error_of([&] { mt::ms_translate_lines({"x"}, "English", t.context); }),
            "No translator route available: need a session token for the proxy or MICROSOFT_TRANSLATOR_KEY in local .env");
}

TEST(FirstPass, RoutesHeadersAndQuery) {
  {
    Translator t;
    ScopedEnv key("MICROSOFT_TRANSLATOR_KEY", "sub-key");
    // The trailing slash must be dropped before the path is appended, or the request would go to
    // "//translate" and miss the handler.
    ScopedEnv endpoint("MICROSOFT_TRANSLATOR_ENDPOINT", (t.server.base_url() + "/").c_str());
    ScopedEnv region("MICROSOFT_TRANSLATOR_REGION", "");
    // Covers cleaning and position keeping together. The line feed, tab and repeated spaces inside
    // the first line each shrink to one space, which also stops that line from counting as two.
    // The blank second line is left out of the request and put back at its index afterwards.
    auto got = mt::ms_translate_lines({"  hello\n  big \tworld ", "", "bye"}, "German", t.context);
    EXPECT_EQ(got, (std::vector<std::string>{"HELLO BIG WORLD", "", "BYE"}));
    ASSERT_EQ(t.server.request_count(), 1u);
    const auto r = t.server.requests()[0];
    EXPECT_EQ(r.path, "/translate");
    EXPECT_EQ(r.query, (std::vector<std::pair<std::string, std::string>>{
                           {"api-version", "3.0"}, {"to", "de"}, {"includeSentenceLength", "true"}}));
    EXPECT_EQ(r.header("Ocp-Apim-Subscription-Key"), "sub-key");
    EXPECT_EQ(r.header("Ocp-Apim-Subscription-Region"), "");
    EXPECT_EQ(r.header("Authorization"), "");
    EXPECT_EQ(t.sent(), (std::vector<std::string>{"hello big world\nbye"}));
  }
  {
    Translator t;
    ScopedEnv key("MICROSOFT_TRANSLATOR_KEY", "sub-key");
    // The key is set too, so this block proves that the proxy wins once a session token exists.
    // Both trailing slashes have to go for the path to match the handler.
    ScopedEnv proxy("TRANSLATOR_PROXY_URL", (t.server.url("/auth/proxy/translator") + "//").c_str());
    t.server.on("POST", "/auth/proxy/translator", upper_lines);
    t.cloud.set_token("tok");
    EXPECT_EQ(mt::ms_translate_lines({"a"}, "Serbian", t.context), (std::vector<std::string>{"A"}));
    const auto r = t.server.requests().at(0);
    EXPECT_EQ(r.path, "/auth/proxy/translator");
    EXPECT_EQ(r.query_value("to"), "sr-Latn");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    // On the proxy route the bearer token is the credential, and the subscription key must stay
    // out of the request.
    EXPECT_EQ(r.header("Ocp-Apim-Subscription-Key"), "");
  }
  {
    Translator t;
    ScopedEnv key("MICROSOFT_TRANSLATOR_KEY", "k");
    ScopedEnv endpoint("MICROSOFT_TRANSLATOR_ENDPOINT", t.server.base_url().c_str());
    ScopedEnv region("MICROSOFT_TRANSLATOR_REGION", "westeurope");
    mt::ms_translate_lines({"a"}, "English", t.context);
    EXPECT_EQ(t.server.requests().at(0).header("Ocp-Apim-Subscription-Region"), "westeurope");
  }
}

TEST(FirstPass, ChunkLimits) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::size_t> lines_per_request;
  };
  // The first case caps a request at 200 lines. For characters, 2249 + 2249 plus the joining line
  // feed is 4499 and fits, while 2250 + 2250 plus one is 4501 and splits. A single line of 6000 is
  // over the limit by itself, yet goes out whole in its own request rather than being cut.
  const std::vector<Case> cases = {
      {std::vector<std::string>(201, "ab"), {200, 1}},
      {{std::string(2249, 'a'), std::string(2249, 'b')}, {2}},
      {{std::string(2250, 'a'), std::string(2250, 'b')}, {1, 1}},
      {{"x", std::string(6000, 'y'), "z"}, {1, 1, 1}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Translator t;
    ScopedEnv key("MICROSOFT_TRANSLATOR_KEY", "k");
    ScopedEnv endpoint("MICROSOFT_TRANSLATOR_ENDPOINT", t.server.base_url().c_str());
    const auto got = mt::ms_translate_lines(cases[i].lines, "English", t.context);
    EXPECT_EQ(got.size(), cases[i].lines.size());
    std::vector<std::size_t> counts;
    // Cleaned lines hold no line feeds of their own, so the line feeds in a request plus one give
    // its number of lines.
    for (const auto& text : t.sent()) counts.push_back(std::count(text.begin(), text.end(), '\n') + 1);
    EXPECT_EQ(counts, cases[i].lines_per_request);
  }
  // Characters are counted in code points: 2249 CJK characters each still share a request.
  Translator t;
  ScopedEnv key("MICROSOFT_TRANSLATOR_KEY", "k");
  ScopedEnv endpoint("MICROSOFT_TRANSLATOR_ENDPOINT", t.server.base_url().c_str());
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8, so one line is 6747 bytes. A limit
  // counted in bytes would split the pair into two requests.
  for (int i = 0; i < 2249; ++i) cjk += "中";
  mt::ms_translate_lines({cjk, cjk}, "English", t.context);
  EXPECT_EQ(t.server.request_count(), 1u);
}

TEST(FirstPass, RetriesAndErrors) {
  struct Case {
    std::vector<StubReply> replies;
    std::size_t requests;
    std::vector<double> waits;
    std::string error;
  };
  // Statuses 503 and 429 and a body that is not JSON are retried, up to three attempts with waits
  // of 1.5 and 3.0 between them and none after the last. Status 401 fails at once, with the body
  // cut to 200 characters. JSON that parses but has the wrong shape also fails at once, and its
  // message is the bare lookup error.
  const std::vector<Case> cases = {
      {{json_reply(401, std::string(300, 'u'))}, 1, {}, "WR translate failed: HTTP 401: " + std::string(200, 'u')},
      {{json_reply(503, "busy")}, 3, {1.5, 3.0}, "WR translate failed after retries: HTTP 503: busy"},
      {{json_reply(429, "slow"), json_reply(200, R"([{"translations": [{"text": "ok"}]}])")}, 2, {1.5}, "<no error>"},
      {{json_reply(200, "not json"), json_reply(200, R"([{"translations": [{"text": "ok"}]}])")}, 2, {1.5}, "<no error>"},
      {{json_reply(200, R"([{"translations": []}])")}, 1, {}, "list index out of range"},
      {{json_reply(200, R"({"error": 1})")}, 1, {}, "0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Translator t;
    ScopedEnv key("MICROSOFT_TRANSLATOR_KEY", "k");
    ScopedEnv endpoint("MICROSOFT_TRANSLATOR_ENDPOINT", t.server.base_url().c_str());
    // The handler's lambda is not mutable, so the reply counter sits behind a shared pointer,
    // which lets it advance from call to call.
    auto replies = std::make_shared<std::vector<StubReply>>(cases[i].replies);
    auto n = std::make_shared<std::size_t>(0);
    t.server.on("POST", "/translate", [replies, n](const RecordedRequest&) {
      // The last reply repeats once the list runs out: with the single 503, calls 0, 1 and 2 all
      // read index 0.
      return (*replies)[std::min((*n)++, replies->size() - 1)];
    });
    EXPECT_EQ(tvl::test::error_of([&] { mt::ms_translate_lines({"a"}, "English", t.context); }), cases[i].error);
    EXPECT_EQ(t.server.request_count(), cases[i].requests);
    EXPECT_EQ(t.waits, cases[i].waits);
  }
}

TEST(FirstPass, LineCountMismatchRealigns) {
  Translator t;
  ScopedEnv key("MICROSOFT_TRANSLATOR_KEY", "k");
  ScopedEnv endpoint("MICROSOFT_TRANSLATOR_ENDPOINT", t.server.base_url().c_str());
  // Two cues of one sentence (10 + 1 + 10 characters) come back as one line.
  const Json reply = Json::array({Json{{"translations", Json::array({Json{
                                                              {"text", "one two three four five"},
                                                              {"sentLen", Json{{"srcSentLen", {21}}, {"transSentLen", {23}}}},
                                                          }})}}});
  t.server.on("POST", "/translate", json_reply(200, reply.dump()));
  std::vector<std::string> got;
  auto out = tvl::test::capture_output(
      [&] { got = mt::ms_translate_lines({"aaaaaaaaaa", "bbbbbbbbbb"}, "English", t.context); });
  // Both cues overlap the sentence by 10 characters, so the first is due half of the five words.
  // That 2.5 rounds to 2, and the last cue takes the remaining three.
  EXPECT_EQ(got, (std::vector<std::string>{"one two", "three four five"}));
  EXPECT_EQ(out.out, "[WRTranslate] Line count mismatch (1 vs 2), using sentLen alignment\n");

  // With one line for two cues and no sentLen there is nothing to align by, so the call must raise
  // an error instead of returning a list of the wrong length.
  t.server.on("POST", "/translate", json_reply(200, R"([{"translations": [{"text": "one"}]}])"));
  tvl::test::capture_output([&] {
    EXPECT_EQ(tvl::test::error_of([&] { mt::ms_translate_lines({"a", "b"}, "English", t.context); }),
              "WR translation alignment failed");
  });
  // One cue, one (empty) line: used as it is.
  t.server.on("POST", "/translate", json_reply(200, R"([{"translations": [{"text": ""}]}])"));
  EXPECT_EQ(mt::ms_translate_lines({"a"}, "English", t.context), (std::vector<std::string>{""}));
}

Json item(const std::string& text, std::vector<long long> src, std::vector<long long> trans) {
  return Json{{"text", text}, {"sentLen", Json{{"srcSentLen", src}, {"transSentLen", trans}}}};
}

TEST(FirstPass, SentenceLengthAlignmentRoundsHalfEven) {
  struct Case {
    std::vector<std::string> src;
    Json item;
    // No value means that the item cannot be aligned, which is different from a result whose cues
    // are empty strings.
    std::optional<std::vector<std::string>> out;
  };
  const std::string w8 = "w1 w2 w3 w4 w5 w6 w7 w8";
  // Source lengths count the line feed that joins two cues: "Hello there." has 12 characters but
  // its sentence is 13 long. The last three items yield no value because sentLen is absent, the
  // two lists differ in size, or both are empty.
  const std::vector<Case> cases = {
      // overlaps 30 and 10, 8 words: 6 and 2
      {{std::string(30, 'a'), std::string(10, 'b')}, item(w8, {41}, {23}),
       std::vector<std::string>{"w1 w2 w3 w4 w5 w6", "w7 w8"}},
      // overlaps 10 and 10, 5 words: 2.5 rounds to 2
      {{std::string(10, 'a'), std::string(10, 'b')}, item("a b c d e", {21}, {9}),
       std::vector<std::string>{"a b", "c d e"}},
      // overlaps 1, 1, 1 and 2 words: 1, 1, nothing
      {{"a", "b", "c"}, item("x y", {5}, {3}), std::vector<std::string>{"x", "y", ""}},
      // a sentence without spaces goes whole to the first cue
      {{"aaa", "bbb", "ccc"}, item("你好世界", {11}, {4}), std::vector<std::string>{"你好世界", "", ""}},
      // two sentences over two cues, one each; a line feed becomes a space
      {{"Hello there.", "Bye now."}, item("Hallo\nda. Tschuess.", {13, 8}, {10, 9}),
       std::vector<std::string>{"Hallo da.", "Tschuess."}},
      {{"a"}, Json{{"text", "x"}}, std::nullopt},
      {{"a"}, item("x", {1, 2}, {1}), std::nullopt},
      {{"a"}, item("x", {}, {}), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(mt::ms_align_by_sentlen(cases[i].src, cases[i].item), cases[i].out);
  }
  // A length that runs past the end takes what is left: after "ab" and "cde", the 4 gets just "f".
  EXPECT_EQ(mt::ms_split_by_lengths("abcdef", {2, 3, 4}), (std::vector<std::string>{"ab", "cde", "f"}));
  // Lengths count characters, not bytes, and text beyond their sum is dropped, here the third
  // character.
  EXPECT_EQ(mt::ms_split_by_lengths("中文字", {1, 1}), (std::vector<std::string>{"中", "文"}));
}

}  // namespace
