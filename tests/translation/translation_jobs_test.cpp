// The translation drivers in process, against loopback stand-ins for the LLM
// and the translator: request reading, strategies, stage events, progress
// lines, budgets, compression results and the context brief action.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "providers/cloud_manager.hpp"
#include "providers/local/errors.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"
#include "support/chat_replies.hpp"
#include "support/stdout_capture.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"
#include "main/translation_request.hpp"
#include "translation/translation_jobs.hpp"

using tvl::Json;
using tvl::test::RecordedRequest;
using tvl::test::ScopedEnv;
using tvl::test::StubReply;
using tvl::test::StubServer;
using tvl::test::content_reply;
using tvl::test::json_reply;

namespace {

// The user message's JSON array of a batch request.
Json batch_input(const Json& body) {
  // The last message is read, not a fixed index, because a context brief, when there is one, sits
  // at index 1 between the system prompt and the batch message.
  const std::string user = body["messages"].back()["content"];
  // Parsing starts at the first '[', so the words ahead of the array must not hold one. A message
  // without any '[' makes substr throw, and the request then gets no batch answer.
  return tvl::pyjson::loads(user.substr(user.find('[')));
}

// An LLM stand-in that answers every batch request with one element per
// input item ("P:" + src for polish, "T:" + text for translation, a
// shortened current for compression), and a brief for the context request.
StubReply smart_llm(const RecordedRequest& r) {
  const Json body = tvl::pyjson::loads(r.body);
  const std::string system = body["messages"][0]["content"];
  // The opening words of the system prompt are what tell the three kinds of request apart. A
  // changed prompt opening sends that request on to the batch branch below, where batch_input
  // expects an array.
  if (system.rfind("You are a subtitle localization assistant.", 0) == 0) {
    // The padding is deliberate: callers see "Synopsis: a test." with its 17 characters only if
    // the brief is trimmed.
    return json_reply(200, content_reply("  Synopsis: a test.  "));
  }
  if (system.rfind("You are a professional translator.", 0) == 0) {
    return json_reply(200, content_reply("single"));
  }
  // For a batch, the shape of each item picks the answer, so one reply can serve translation,
  // polish and compression, and the prefix in a result shows which pass made it.
  Json out = Json::array();
  for (const auto& item : batch_input(body)) {
    if (item.is_string()) {
      // Polish items carry src as well, so draft has to be looked for before src. The answer is
      // built from src and not from the draft, which makes a polished line differ from the "D:"
      // text of the first pass.
      out.push_back("T:" + item.get<std::string>());
    } else if (item.contains("draft")) {
      out.push_back("P:" + item["src"].get<std::string>());
    } else if (item.contains("src") && !item.contains("current")) {
      out.push_back("T:" + item["src"].get<std::string>());
    } else {
      // Cutting at three bytes gives compression a predictable outcome: "long line here" becomes
      // "lon", while "abc" comes back as it was and counts as not shortened. The cut is by bytes,
      // so test lines that reach it should be ASCII.
      out.push_back(item["current"].get<std::string>().substr(0, 3));
    }
  }
  return json_reply(200, content_reply(out.dump()));
}

// One isolated run of the drivers: environment, two loopback servers, options and captured output.
// Member order matters, since the variables that hold a server address are built from llm and
// translator and must be declared after them. Destruction runs in reverse, so those variables go
// before the servers do.
struct Stage {
  ScopedEnv a{"LLM_PROXY_URL", nullptr};
  ScopedEnv b{"DEEPGRAM_PROXY_URL", nullptr};
  ScopedEnv c{"LLM_FALLBACK_MODEL", ""};
  ScopedEnv d{"TRANSLATOR_PROXY_URL", nullptr};
  ScopedEnv e{"MICROSOFT_TRANSLATOR_REGION", nullptr};
  StubServer llm;
  StubServer translator;
  ScopedEnv base{"SILICONFLOW_BASE_URL", llm.url("/v1").c_str()};
  ScopedEnv key{"SILICONFLOW_API_KEY", "K"};
  ScopedEnv model{"LLM_MODEL", "m"};
  ScopedEnv ms_key{"MICROSOFT_TRANSLATOR_KEY", "sub"};
  ScopedEnv ms_endpoint{"MICROSOFT_TRANSLATOR_ENDPOINT", translator.base_url().c_str()};
  tvl::providers::CloudManager cloud;
  tvl::translation::TranslationJobOptions options;
  // Seconds the drivers asked to sleep. The sleeper only records them and returns, so a retry
  // costs the test no time.
  std::vector<double> waits;
  std::string out;

  // Installs the default answers; a test can call on() again for the same path to put a failure in
  // their place. The options keep a pointer to cloud and a lambda holding this, so a Stage must
  // stay where it was built and must not be copied or moved.
  Stage() {
    llm.on("POST", "/v1/chat/completions", smart_llm);
    // Mimics a translator that keeps line breaks. Only the first Text of the request is answered,
    // which suffices because the driver joins its cues with line feeds into one text.
    translator.on("POST", "/translate", [](const RecordedRequest& r) {
      const std::string text = tvl::pyjson::loads(r.body).at(0).at("Text");
      std::string upper = "D:" + tvl::text::upper(text);
      // Marks every line after the first: "A\nB" becomes "D:A\nD:B". The search goes on from the
      // inserted mark, which holds no line feed, so the loop moves forward and ends.
      for (std::size_t p = upper.find('\n'); p != std::string::npos; p = upper.find('\n', p + 1)) upper.insert(p + 1, "D:");
      return json_reply(200, Json::array({Json{{"translations", Json::array({Json{{"text", upper}}})}}}).dump());
    });
    options.cloud = &cloud;
    options.sleeper = [this](double s) { waits.push_back(s); };
  }
  // Runs request decoding and the driver under one capture. out is replaced on each call, so
  // lines_with and searches in out see the latest run only.
  Json translate(const std::optional<std::string>& doc, const std::string& lang = "German") {
    Json result;
    out = tvl::test::capture_output([&] {
            result = tvl::translation::translate_segments(tvl::main::decode_translate_request(doc), lang, options);
          }).out;
    return result;
  }
  // The same path for compression. English is the default target here, and the name shows up in
  // the driver's "Adapting ... for English" line.
  Json compress(const std::optional<std::string>& doc, const std::string& lang = "English") {
    Json result;
    out = tvl::test::capture_output([&] {
            result = tvl::translation::compress_translated_segments(tvl::main::decode_compress_request(doc), lang, options);
          }).out;
    return result;
  }
  Json context(const std::optional<std::string>& doc, const std::string& lang = "English") {
    Json result;
    out = tvl::test::capture_output([&] {
            result = tvl::translation::build_translation_context(tvl::main::decode_context_request(doc), lang, options);
          }).out;
    return result;
  }
  // Matches at the start of a line only. That is what lets a test prove that event text quoted
  // inside an error message did not become an event of its own.
  std::vector<std::string> lines_with(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : tvl::test::split_lines(out)) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
};

// Texts run through the alphabet and begin again after 26 cues: cue 90 has 90 % 26 = 12 and reads
// "cue m". Expected values for late chunks rest on this.
Json cues(std::size_t n) {
  Json items = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    items.push_back(Json{{"start", i}, {"text", "cue " + std::string(1, static_cast<char>('a' + i % 26))}, {"speaker", "S"}});
  }
  return items;
}

// A request that is no list of cues goes through as one text: one LLM call, no first pass, and a
// result with text instead of segments. Input that fails to parse as JSON is taken literally, a
// JSON number is sent as its digits, and an absent document still makes a request.
TEST(TranslateJob, PlainTextForms) {
  struct Case {
    std::optional<std::string> doc;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"Hello there", "Text: Hello there\n"},
      {"\"a json string\"", "Text: a json string\n"},
      {"3.5", "Text: 3.5\n"},
      {R"({"segments": "just text"})", "Text: just text\n"},
      {std::nullopt, "Text: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.value_or("<absent>"));
    Stage s;
    // Comparing the dumped string also fixes the order of the keys, which a comparison of parsed
    // values might not.
    EXPECT_EQ(tvl::pyjson::dumps(s.translate(c.doc)), R"({"success": true, "text": "single"})");
    ASSERT_EQ(s.llm.request_count(), 1u);
    const std::string prompt = tvl::pyjson::loads(s.llm.requests()[0].body)["messages"][1]["content"];
    EXPECT_NE(prompt.find(c.sent), std::string::npos) << prompt;
    EXPECT_EQ(s.translator.request_count(), 0u);
  }
}

TEST(TranslateJob, FirstPassBriefAndPolishWithEvents) {
  Stage s;
  s.options.progress_tag = "job-7";
  // Both keys are filled so that the result shows which one wins: 95 segments come back and the
  // single item is ignored.
  Json doc = {{"segments", cues(95)}, {"items", Json::array({Json{{"text", "ignored"}}})}};
  const Json result = s.translate(doc.dump());
  ASSERT_EQ(result["success"], true) << s.out;
  EXPECT_EQ(result.size(), 3u);
  // Keys keep their insertion order in the output; sorted by name, context_summary would come
  // first.
  EXPECT_EQ(result.begin().key(), "success");
  EXPECT_EQ(std::next(result.begin()).key(), "segments");
  EXPECT_EQ(result["context_summary"], "Synopsis: a test.");
  ASSERT_EQ(result["segments"].size(), 95u);
  // Only text is replaced by the polished line; start and speaker pass through from the input cue.
  EXPECT_EQ(result["segments"][0], (Json{{"start", 0}, {"text", "P:cue a"}, {"speaker", "S"}}));

  const auto drafts = s.lines_with("[PARTIAL] {\"stage\": \"draft\"");
  // Draft events hold up to 40 texts each: 95 cues give 40, 40 and 15, starting at 0, 40 and 80.
  ASSERT_EQ(drafts.size(), 3u);
  // Ten characters are cut off because "[PARTIAL] " is nine characters and a space; the rest of
  // the line is one JSON object.
  const Json first = tvl::pyjson::loads(drafts[0].substr(10));
  EXPECT_EQ(first["start"], 0);
  EXPECT_EQ(first["total"], 95);
  EXPECT_EQ(first["texts"].size(), 40u);
  EXPECT_EQ(first["texts"][0], "D:CUE A");
  EXPECT_EQ(first["tag"], "job-7");
  EXPECT_EQ(tvl::pyjson::loads(drafts[2].substr(10))["start"], 80);
  EXPECT_EQ(tvl::pyjson::loads(drafts[2].substr(10))["texts"].size(), 15u);

  const auto polish = s.lines_with("[PARTIAL] {\"stage\": \"polish\"");
  // Polish works in chunks of ten, so 95 cues make ten events, and the last one starts at 90 with
  // five texts.
  ASSERT_EQ(polish.size(), 10u);
  EXPECT_EQ(polish[9], "[PARTIAL] {\"stage\": \"polish\", \"start\": 90, \"total\": 95, \"texts\": [\"P:cue m\", "
                       "\"P:cue n\", \"P:cue o\", \"P:cue p\", \"P:cue q\"], \"tag\": \"job-7\"}");
  const auto progress = s.lines_with("[PROGRESS] ");
  ASSERT_EQ(progress.size(), 10u);
  EXPECT_EQ(progress[0], "[PROGRESS] 10");
  EXPECT_EQ(progress[9], "[PROGRESS] 100");
  // Each chunk's event comes right before its progress line.
  const auto lines = tvl::test::split_lines(s.out);
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("[PARTIAL] {\"stage\": \"polish\"", 0) == 0) {
      EXPECT_EQ(lines[i + 1].rfind("[PROGRESS] ", 0), 0u);
    }
  }
  // The three log lines are searched as one string, so this also requires that no event line comes
  // between them. The next check does the same for the brief and the start of the polish pass.
  EXPECT_NE(s.out.find("Translating 95 segments (style=fast) ...\n[Translate] WR Translator initial pass (95 lines) "
                       "...\n[Translate] Initial pass done (95 lines)\n"),
            std::string::npos);
  EXPECT_NE(s.out.find("[Translate] Building AI context brief ...\n[Translate] Context brief ready (17 chars)\n"
                       "[Translate] AI polish pass (style=fast) ...\n"),
            std::string::npos);
  EXPECT_NE(s.out.find("[Translate] AI polish pass done\n"), std::string::npos);
  EXPECT_EQ(s.llm.request_count(), 11u);  // one brief and ten polish chunks
  // All 95 lines travel in a single translator request; the split into three draft events happens
  // only on output.
  EXPECT_EQ(s.translator.request_count(), 1u);
}

TEST(TranslateJob, BriefRulesAndEmptyTag) {
  {  // seven lines: no brief; no tag key
    Stage s;
    const Json result = s.translate(cues(7).dump());
    EXPECT_EQ(result["context_summary"], "");
    // The one request is the polish chunk. A brief would have made it two, which pins seven cues
    // as too few for one.
    EXPECT_EQ(s.llm.request_count(), 1u);
    EXPECT_EQ(s.out.find("\"tag\""), std::string::npos);
  }
  {  // eight lines with a brief in the request: never rebuilt, trimmed
    Stage s;
    Json doc = {{"items", cues(8)}, {"context_summary", ""}, {"background_summary", "  known brief  "}};
    const Json result = s.translate(doc.dump());
    EXPECT_EQ(result["context_summary"], "known brief");
    // Eight cues are enough for a brief to be built, so a count of one shows that the brief in the
    // request was used instead.
    EXPECT_EQ(s.llm.request_count(), 1u);
    const Json body = tvl::pyjson::loads(s.llm.requests()[0].body);
    // The brief goes in as a message of its own ahead of the batch, in its trimmed form.
    EXPECT_EQ(body["messages"][1]["content"],
              "Background brief for this video (synopsis, terminology, speakers, tone). Follow its term "
              "translations and tone consistently:\nknown brief");
  }
  {  // an empty segments array wins over items
    Stage s;
    Json doc = {{"segments", Json::array()}, {"items", cues(3)}};
    // No cues is a success with an empty list, not an error. The three items are left alone
    // because the segments key is present.
    EXPECT_EQ(tvl::pyjson::dumps(s.translate(doc.dump())),
              R"({"success": true, "segments": [], "context_summary": ""})");
  }
}

TEST(TranslateJob, DirectTranslationPaths) {
  {  // unsupported language: straight to the LLM, no events
    Stage s;
    // A language the translator lacks is not an error: the first pass is skipped and the LLM gets
    // the source lines without drafts, hence "T:" instead of "P:" below.
    const Json result = s.translate(cues(3).dump(), "Klingon");
    EXPECT_EQ(result["segments"][2]["text"], "T:cue c");
    EXPECT_EQ(s.translator.request_count(), 0u);
    // The search begins at the closing bracket, so whatever the log line has inside its brackets
    // is not pinned.
    EXPECT_NE(s.out.find("] WR translator does not support 'Klingon', using direct LLM translation\n"), std::string::npos);
    EXPECT_TRUE(s.lines_with("[PARTIAL]").empty());
    EXPECT_TRUE(s.lines_with("[PROGRESS]").empty());
  }
  {  // first pass fails: fallback line, then the direct translation
    Stage s;
    // The error body holds a line feed followed by event-like text. The driver turns the line feed
    // into a space before logging, so the text stays in the middle of a log line and a reader of
    // standard output does not take it for a stage event.
    s.translator.on("POST", "/translate", json_reply(401, "no\n[PARTIAL] forged"));
    const Json result = s.translate(cues(2).dump());
    // Losing the first pass does not fail the job; the direct LLM path still delivers both lines.
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["segments"][0]["text"], "T:cue a");
    EXPECT_NE(s.out.find("] WR initial translation failed, falling back to direct LLM: WR translate failed: HTTP "
                         "401: no [PARTIAL] forged\n"),
              std::string::npos);
    EXPECT_TRUE(s.lines_with("[PARTIAL]").empty());
  }
}

TEST(TranslateJob, BudgetsItemsAndFailures) {
  Json items = Json::array();
  // Budgets are read leniently and raised to at least 1: null gives 1, 12 stays, 0 gives 1, the
  // string "7" gives 7, and 3.9 is cut to 3.
  for (const Json& v : std::vector<Json>{Json(), Json(12), Json(0), Json("7"), Json(3.9)}) items.push_back(Json{{"text", "x"}, {"max_chars", v}});
  EXPECT_EQ(tvl::translation::budget_list(tvl::main::decode_translation_cues(items)),
            (std::vector<long long>{1, 12, 1, 7, 3}));
  items[1]["max_chars"] = "twelve";
  // One budget that cannot be read as a number drops the whole list, so the translation would run
  // without budgets. Compression treats the same kind of value as a failure of the job.
  EXPECT_FALSE(tvl::translation::budget_list(tvl::main::decode_translation_cues(items)));
  // Without a single budget above zero there is no list either. The raising to 1 seen above
  // applies only beside a real budget.
  EXPECT_FALSE(tvl::translation::budget_list(
      tvl::main::decode_translation_cues(Json::array({Json{{"text", "x"}}, Json{{"text", "y"}, {"max_chars", 0}}}))));

  Stage s;
  Json doc = Json::array({Json{{"text", "a"}, {"max_chars", 12}}, Json{{"id", 5}}, Json{{"text", "c"}, {"max_chars", "7"}}});
  const Json result = s.translate(doc.dump(), "Klingon");
  // The total is 12 + 1 + 7 = 20: the cue without max_chars is counted with the minimum of 1.
  EXPECT_NE(s.out.find("[Translate] Length budgets active (total 20 chars)\n"), std::string::npos);
  EXPECT_EQ(result["segments"][1], (Json{{"id", 5}, {"text", "T:"}}));  // text added after the other keys

  Stage bad;
  // One entry that is not an object fails the whole translation, and the good cue beside it is not
  // returned. Compression skips such entries instead.
  EXPECT_EQ(tvl::pyjson::dumps(bad.translate(R"([{"text": "a"}, "loose"])", "Klingon")),
            R"({"success": false, "error": "'str' object has no attribute 'get'"})");
  EXPECT_NE(bad.out.find("] Translation Error: "), std::string::npos);
}

// A local provider that gives back a preset reply whatever it is asked and counts the calls. The
// test must set reply with as many elements as the cues it sends, unless the mismatch is the
// point.
class LocalModel : public tvl::translation::LocalChatProvider {
 public:
  Json reply;
  int calls = 0;
  std::string chat_model() const override { return "lm"; }
  std::string chat_base_url() const override { return "http://127.0.0.1:9/v1"; }
  std::vector<std::string> chat_secrets() const override { return {"sk-1"}; }
  Json chat_completions(const Json&) override {
    ++calls;
    return reply;
  }
};

TEST(TranslateJob, LocalProviderMode) {
  Stage s;
  auto local = std::make_shared<LocalModel>();
  local->reply = Json::parse(content_reply(R"(["eins", "zwei", "drei", "vier", "fuenf", "sechs", "sieben", "acht"])"));
  s.options.local_provider = local;
  const Json result = s.translate(cues(8).dump());
  EXPECT_EQ(result["segments"][7]["text"], "acht");
  EXPECT_EQ(result["context_summary"], "");
  // Eight cues would get a brief and a first pass in cloud mode, so a single call proves that both
  // are left out for a local provider.
  EXPECT_EQ(local->calls, 1);  // no brief, no first pass
  EXPECT_EQ(s.translator.request_count(), 0u);
  EXPECT_TRUE(s.lines_with("[PARTIAL]").empty());

  // One translation for two cues: in local mode a wrong count ends the job with a stable code and
  // a message for the user, not with partly filled segments.
  local->reply = Json::parse(content_reply(R"(["eins"])"));
  const Json failure = s.translate(cues(2).dump());
  EXPECT_EQ(failure["code"], "LOCAL_RESPONSE_INVALID");
  EXPECT_EQ(failure["error"], "本地语言模型返回的翻译数量与输入不一致。");
}

// ---- compression ----

TEST(CompressJob, NothingToCompress) {
  // Each form leaves no line to work on: empty lists, plain text, a blank current, a number as
  // entry, or segments that is a string. The job fails before any LLM request is made.
  for (const std::string doc : {"[]", R"({"segments": [], "items": []})", "\"text\"", "[{\"current\": \"  \"}, 5]",
                                R"({"segments": "abc"})"}) {
    SCOPED_TRACE(doc);
    Stage s;
    EXPECT_EQ(tvl::pyjson::dumps(s.compress(doc)), R"({"success": false, "error": "没有需要压缩的字幕"})");
    EXPECT_EQ(s.llm.request_count(), 0u);
  }
  Stage s;
  // Broken JSON is reported as a parse error here, whereas translation takes the same input as
  // plain text to translate.
  EXPECT_EQ(tvl::pyjson::dumps(s.compress("not json")),
            R"json({"success": false, "error": "Expecting value: line 1 column 1 (char 0)"})json");
  EXPECT_NE(s.out.find("] Compress Error: "), std::string::npos);
}

TEST(CompressJob, IdentitiesOutcomesEventsAndCounts) {
  Stage s;
  s.options.progress_tag = "t1";
  Json entries = Json::array();
  // A loose string is left out of the results but keeps its place in the count, so later entries
  // without a usable index get 2 and 3, not 1 and 2.
  entries.push_back("skipped but counted");
  entries.push_back(Json{{"index", 7}, {"cue_id", 42}, {"src", "s"}, {"current", "long line here"}, {"max_chars", 5}});
  // "x" is no index, so position 2 is used. text stands in for both current and expected_text, and
  // the budget 3.9 becomes 3, which the three-character answer just meets.
  entries.push_back(Json{{"index", "x"}, {"text", "only text given"}, {"max_chars", 3.9}});
  // An expected_text in the request is kept even though it differs from current, source serves as
  // src, and the index 2.5 gives way to position 3. The model returns "abc" unchanged, so the line
  // ends as not_shorter although it fits its budget.
  entries.push_back(Json{{"index", 2.5}, {"expected_text", "snap"}, {"source", "so"}, {"current", "abc"}, {"max_chars", 9}});
  const Json result = s.compress(Json{{"items", entries}, {"context_summary", " brief "}}.dump());
  EXPECT_EQ(tvl::pyjson::dumps(result),
            R"({"success": true, "segments": [)"
            R"({"index": 7, "cue_id": "42", "expected_text": "long line here", "text": "lon", "chars": 3, "max_chars": 5, "status": "shortened", "over_budget": false}, )"
            R"({"index": 2, "cue_id": "", "expected_text": "only text given", "text": "onl", "chars": 3, "max_chars": 3, "status": "shortened", "over_budget": false}, )"
            R"({"index": 3, "cue_id": "", "expected_text": "snap", "text": "abc", "chars": 3, "max_chars": 9, "status": "unchanged", "over_budget": false, "reason": "not_shorter"}], )"
            R"("total": 3, "shortened": 2, "unchanged": 1, "failed": 0, "over_budget": 0})");
  // Event entries carry the outcome without index, cue_id or expected_text, so a reader has to
  // match them to cues through start and their order.
  EXPECT_EQ(s.lines_with("[PARTIAL]"),
            (std::vector<std::string>{
                R"([PARTIAL] {"stage": "compress", "start": 0, "total": 3, "texts": [)"
                R"({"status": "shortened", "text": "lon", "chars": 3, "max_chars": 5, "over_budget": false}, )"
                R"({"status": "shortened", "text": "onl", "chars": 3, "max_chars": 3, "over_budget": false}, )"
                R"({"status": "unchanged", "text": "abc", "chars": 3, "max_chars": 9, "over_budget": false, "reason": "not_shorter"}], "tag": "t1"})"}));
  EXPECT_EQ(s.lines_with("[PROGRESS]"), (std::vector<std::string>{"[PROGRESS] 100"}));
  EXPECT_NE(s.out.find("[Compress] Adapting 3 overflowing line(s) for English ...\n"), std::string::npos);
  EXPECT_NE(s.out.find("[Compress] Done: 2 shortened, 1 unchanged, 0 failed\n"), std::string::npos);
  const Json body = tvl::pyjson::loads(s.llm.requests().at(0).body);
  // The last seven characters are a colon, a line feed and the five letters of "brief"; a space
  // left over from " brief " would break the match.
  EXPECT_EQ(body["messages"][1]["content"].get<std::string>().substr(body["messages"][1]["content"].get<std::string>().size() - 7), ":\nbrief");
  // An item sent to the model has src and current only; its budget is not among the item's keys.
  // Index 2 is the fourth entry, since the loose string was never sent.
  EXPECT_EQ(batch_input(body)[2], (Json{{"src", "so"}, {"current", "abc"}}));
}

TEST(CompressJob, ChunkEventsAndEveryLineFailed) {
  Stage s;
  Json entries = Json::array();
  for (int i = 0; i < 25; ++i) entries.push_back(Json{{"current", "line"}, {"max_chars", 2}});
  // Takes the place of the default answer, so all three chunks are refused.
  s.llm.on("POST", "/v1/chat/completions", json_reply(400, "refused"));
  const Json result = s.compress(entries.dump());
  // When every line fails, success is false, yet the counts and all segments are still returned,
  // each with its original text. "line" has 4 characters against a budget of 2, so each is also
  // over budget.
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["error"], "台词压缩全部失败");
  EXPECT_EQ(result["total"], 25);
  EXPECT_EQ(result["failed"], 25);
  EXPECT_EQ(result["over_budget"], 25);
  EXPECT_EQ(result["segments"].size(), 25u);
  EXPECT_EQ(result["segments"][24],
            (Json{{"index", 24}, {"cue_id", ""}, {"expected_text", "line"}, {"text", "line"}, {"chars", 4},
                  {"max_chars", 2}, {"status", "failed"}, {"over_budget", true}, {"reason", "upstream_error"},
                  {"error", "CompressTranslation request failed after model fallback: HTTP 400: refused"}}));
  const auto events = s.lines_with("[PARTIAL]");
  // Failed chunks write events as well: 25 lines in tens start at 0, 10 and 20.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(tvl::pyjson::loads(events[2].substr(10))["start"], 20);
  EXPECT_EQ(tvl::pyjson::loads(events[2].substr(10))["total"], 25);
  // Progress follows the lines finished, not the chunks: 10 of 25 is 40, 20 of 25 is 80, then 100.
  // Counting chunks would have given 33 first.
  EXPECT_EQ(s.lines_with("[PROGRESS]"), (std::vector<std::string>{"[PROGRESS] 40", "[PROGRESS] 80", "[PROGRESS] 100"}));
  EXPECT_EQ(s.out.find("\"tag\""), std::string::npos);
}

TEST(CompressJob, BudgetThatIsNoNumberFailsTheJob) {
  Stage s;
  EXPECT_EQ(tvl::pyjson::dumps(s.compress(R"([{"current": "a long line", "max_chars": "abc"}])")),
            R"json({"success": false, "error": "invalid literal for int() with base 10: 'abc'"})json");
}

// ---- context brief ----

TEST(ContextAction, Cases) {
  struct Case {
    std::optional<std::string> doc;
    std::size_t requests;
    std::string sent;  // the joined texts after "Source subtitles:\n"
  };
  // Item texts are joined by line feeds without trimming, so " a " keeps its spaces. Empty texts
  // and objects without text drop out, a loose string is kept and the number 5 becomes "5". An
  // empty segments array gives way to items here, unlike in translation. With no text at all,
  // nothing is asked and an old brief is not handed back.
  const std::vector<Case> cases = {
      {std::nullopt, 0, ""},
      {" \n  ", 0, ""},
      {"plain words", 1, "plain words"},
      {R"({"segments": [], "items": [{"text": " a "}, {"text": ""}, {"x": 1}, "loose", {"text": 5}]})", 1,
       " a \nloose\n5"},
      {R"({"context_summary": "old"})", 0, ""},
      {R"({"segments": "one text"})", 1, "one text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc.value_or("<absent>"));
    Stage s;
    const Json result = s.context(c.doc);
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["context_summary"], c.requests ? "Synopsis: a test." : "");
    ASSERT_EQ(s.llm.request_count(), c.requests);
    if (c.requests) {
      EXPECT_EQ(tvl::pyjson::loads(s.llm.requests()[0].body)["messages"][1]["content"], "Source subtitles:\n" + c.sent);
    }
  }
  Stage failing;
  // A brief is optional in cloud mode: the refused request still ends in success, only with
  // nothing in context_summary.
  failing.llm.on("POST", "/v1/chat/completions", json_reply(401, "x"));
  EXPECT_EQ(tvl::pyjson::dumps(failing.context("words")), R"({"success": true, "context_summary": ""})");

  Stage local_stage;
  auto local = std::make_shared<LocalModel>();
  // The content is a number where text is expected. A local provider's bad reply is reported as a
  // failure with its code, in contrast to the cloud case just above.
  local->reply = Json{{"choices", Json::array({Json{{"message", Json{{"content", 5}}}}})}};
  local_stage.options.local_provider = local;
  const Json local_failure = local_stage.context("words");
  EXPECT_EQ(local_failure["success"], false);
  EXPECT_EQ(local_failure["code"], "LOCAL_RESPONSE_INVALID");
}

}  // namespace

namespace {

// Calls the event writer directly. The arguments after the texts are the position of the first
// one, the total, the chunk size and the tag.
TEST(StageEvents, ChunksStartsAndTag) {
  auto out = tvl::test::capture_output([] {
    // No texts means no line at all, which is why the expected output begins with the polish
    // event.
    tvl::translation::emit_translate_stage("draft", Json::array(), 0, std::nullopt, 40, "x");
    // Three texts in chunks of two give starts 10 and 12, because the offset is added to the
    // position inside the batch. An empty tag leaves the key out.
    tvl::translation::emit_translate_stage("polish", Json::array({"a", "b", "c"}), 10, 95, 2, "");
    // Without a total, the number of texts is used, here 1. Non-ASCII text is written as it is,
    // not escaped.
    tvl::translation::emit_translate_stage("draft", Json::array({"中"}), 0, std::nullopt, 40, "t");
  }).out;
  EXPECT_EQ(out,
            "[PARTIAL] {\"stage\": \"polish\", \"start\": 10, \"total\": 95, \"texts\": [\"a\", \"b\"]}\n"
            "[PARTIAL] {\"stage\": \"polish\", \"start\": 12, \"total\": 95, \"texts\": [\"c\"]}\n"
            "[PARTIAL] {\"stage\": \"draft\", \"start\": 0, \"total\": 1, \"texts\": [\"中\"], \"tag\": \"t\"}\n");
}

}  // namespace
