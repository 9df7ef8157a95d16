// The LLM batch operations against a loopback stand-in: first-pass batch
// translation with its cue-by-cue fallback, the context brief, the polish
// pass and overflow compression, in cloud and local-provider mode.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/translation_request.hpp"
#include "providers/cloud_manager.hpp"
#include "providers/local/errors.hpp"
#include "platform/pyjson.hpp"
#include "support/chat_replies.hpp"
#include "support/stdout_capture.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"
#include "translation/llm_client.hpp"
#include "translation/llm_guards.hpp"

using tvl::translation::CompressionOutcome;
using tvl::translation::CompressionWork;
using tvl::Json;
using tvl::translation::LLMTranslator;
using tvl::translation::LLMTranslatorOptions;
using tvl::test::RecordedRequest;
using tvl::test::ScopedEnv;
using tvl::test::StubReply;
using tvl::test::StubServer;
using tvl::test::content_reply;

namespace {

// The text goes in as the assistant message of a well-formed 200 reply, so a JSON array passed
// here is what the model said, not the HTTP body.
StubReply ok(const std::string& content) { return tvl::test::json_reply(200, content_reply(content)); }

// Sends the body exactly as written, for replies whose envelope is itself wrong (no choices) or
// whose escapes must reach the client's parser untouched.
StubReply raw_json(const std::string& body) { return tvl::test::json_reply(200, body); }

// A reply with a bare body. The default "err" turns up again in expected error texts, as in "HTTP
// 503: err".
StubReply status(int code, const std::string& body = "err") {
  StubReply r;
  r.status = code;
  r.body = body;
  return r;
}

// A direct-route client on the stand-in whose replies come from a queue
// (the last one repeats); requests and waits are recorded.
struct Llm {
  // Members are initialised in declaration order and the constructor body runs last, so the order
  // matters: the proxy variables are cleared first to leave the direct route, the server exists
  // before its URL is put in the environment, and the key and model are set before the client
  // reads them.
  ScopedEnv a{"LLM_PROXY_URL", nullptr};
  ScopedEnv b{"DEEPGRAM_PROXY_URL", nullptr};
  // Empty is not the same as unset here: an unset fallback gives a default second model, an empty
  // one gives none. A failing request therefore stays on "m", and the expected counts of requests
  // and waits hold.
  ScopedEnv c{"LLM_FALLBACK_MODEL", ""};
  StubServer server;
  ScopedEnv base{"SILICONFLOW_BASE_URL", server.url("/v1").c_str()};
  ScopedEnv key{"SILICONFLOW_API_KEY", "K"};
  ScopedEnv model{"LLM_MODEL", "m"};
  tvl::providers::CloudManager cloud;
  // The handler holds its own references to the queue and the mutex. Both members are destroyed
  // before the server, which is declared above them, so plain references could dangle while the
  // server still has the handler.
  std::shared_ptr<std::deque<StubReply>> queue = std::make_shared<std::deque<StubReply>>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::vector<double> waits;
  std::unique_ptr<LLMTranslator> client;
  std::string out;

  Llm() {
    server.on("POST", "/v1/chat/completions", [q = queue, m = mutex](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(*m);
      // front() on an empty deque is undefined, so a request that arrives before any script gets a
      // 500 with a telling body.
      if (q->empty()) return status(500, "no reply scripted");
      StubReply r = q->front();
      // The last reply stays in the queue, so a single status(503) serves the first attempt and
      // its retry alike.
      if (q->size() > 1) q->pop_front();
      return r;
    });
    client = std::make_unique<LLMTranslator>(tvl::translation::LLMTranslatorOptions{}, cloud);
    // Waits are recorded instead of slept, which keeps retry tests fast. The lambda holds this, so
    // the object must stay where it was built.
    client->set_sleeper([this](double s) { waits.push_back(s); });
  }
  // Replaces the whole queue rather than adding to it, so a repeated last reply from an earlier
  // step cannot leak into the next one.
  void replies(std::vector<StubReply> list) {
    std::lock_guard<std::mutex> lock(*mutex);
    queue->assign(list.begin(), list.end());
  }
  // Bodies come in the order the server recorded them. A test that reads index 0 again for a
  // second call has to clear the recorded requests first.
  std::vector<Json> bodies() const {
    std::vector<Json> out;
    for (const auto& r : server.requests()) out.push_back(tvl::pyjson::loads(r.body));
    return out;
  }
  // Runs a call with stdout captured and hands back its result. The result type must be default
  // constructible and assignable, because it is filled from inside the capturing lambda. Each run
  // overwrites out; if the call throws, the exception passes through and out keeps its earlier
  // text.
  template <class F>
  auto run(F&& f) {
    decltype(f()) value{};
    out = tvl::test::capture_output([&] { value = f(); }).out;
    return value;
  }
};

// Letter names (no digits, so the number guard stays out of the way):
// "line a", "line b", ... "line ba", ...
std::string letters(std::size_t i) {
  std::string s(1, static_cast<char>('a' + i % 26));
  // There is no zero digit in this numbering, hence the minus one: 25 is "z", 26 gives 'a' and
  // then 26 / 26 - 1 = 0, so "aa". 52 gives 'a' and then 1, so "ba".
  while (i >= 26) {
    i = i / 26 - 1;
    s.insert(s.begin(), static_cast<char>('a' + i % 26));
  }
  return s;
}

// Letters restart at "a" on each call, so a different prefix per scripted reply shows which chunk
// a result came from.
std::vector<std::string> numbered(std::size_t n, const std::string& prefix = "line ") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + letters(i));
  return out;
}

Json array_of(const std::vector<std::string>& texts) { return Json(texts); }

// ---- translate_batch ----

TEST(TranslateBatch, ChunksOfTenAndPrompts) {
  Llm llm;
  // 23 cues make chunks of 10, 10 and 3, so three replies are scripted. The third is wrapped in a
  // Markdown code fence, which has to be stripped before the array is parsed.
  const auto texts = numbered(23, "cue ");
  llm.replies({ok(array_of(numbered(10, "t ")).dump()), ok(array_of(numbered(10, "u ")).dump()),
               ok("```json\n" + array_of(numbered(3, "v ")).dump() + "\n```")});
  auto got = llm.run([&] { return llm.client->translate_batch(texts, "German", "standard"); });
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(got[0], "t a");
  // Index 10 is the first element of the second reply, and index 22 is element 2 of the third, so
  // results are joined in input order.
  EXPECT_EQ(got[10], "u a");
  EXPECT_EQ(got[22], "v c");
  const auto bodies = llm.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["temperature"], 0.3);
  EXPECT_EQ(bodies[0]["enable_thinking"], false);
  const std::string system = bodies[0]["messages"][0]["content"];
  // rfind with position 0 can match at the start alone, so this is a prefix test. The next check
  // is the matching suffix test: without budgets the system prompt ends in the complete-meaning
  // rule.
  EXPECT_EQ(system.rfind("You are a professional subtitle translator. Translate each input subtitle line into German.", 0), 0u);
  EXPECT_EQ(system.substr(system.size() - LLMTranslator::COMPLETE_MEANING_RULE.size()), LLMTranslator::COMPLETE_MEANING_RULE);
  // The last chunk holds indexes 20 to 22, which letters() names u, v and w.
  EXPECT_EQ(bodies[2]["messages"][1]["content"],
            "Translate to German. Return a JSON array of the same length. No extra text.\n\nInput:\n[\"cue u\", "
            "\"cue v\", \"cue w\"]");
}

TEST(TranslateBatch, BudgetsMarkTightCues) {
  Llm llm;
  // 12 UTF-16 units: budget 12 is not tight, 11 is; the emoji counts 2.
  const std::vector<std::string> texts = {"abcdefghijkl", "abcdefghijkl", "\xF0\x9F\x98\x80xyz", "{lang} 中"};
  llm.replies({ok(R"(["a", "b", "c", "d"])")});
  // A cue is tight when its length exceeds a positive budget: 12 against 12 is not, 12 against 11
  // is, and the emoji cue counts 2 + 3 = 5 against 3. Budget 0 sets no limit. The braces in the
  // last cue must reach the prompt as plain text.
  llm.run([&] { return llm.client->translate_batch(texts, "French", "fast", std::vector<long long>{12, 11, 3, 0}); });
  const Json body = llm.bodies().at(0);
  const std::string system = body["messages"][0]["content"];
  // With a usable budget list the system prompt ends in the budget rule, and the user message
  // carries objects instead of bare strings. The mark is a flag; the budget number itself is not
  // sent.
  EXPECT_EQ(system.substr(system.size() - LLMTranslator::BUDGET_RULE.size()), LLMTranslator::BUDGET_RULE);
  EXPECT_EQ(body["messages"][1]["content"],
            "Translate to French. Return a JSON array only.\n\n[{\"src\": \"abcdefghijkl\"}, {\"src\": "
            "\"abcdefghijkl\", \"tight\": true}, {\"src\": \"\xF0\x9F\x98\x80xyz\", \"tight\": true}, {\"src\": "
            "\"{lang} 中\"}]");

  // A budget list of the wrong length is ignored for the whole call.
  llm.server.clear_requests();
  llm.replies({ok(R"(["a", "b", "c", "d"])")});
  // One budget for four cues cannot be matched by position, so the prompt ends in the
  // complete-meaning rule as if no budgets were given. The unknown style name must still produce a
  // usable prompt.
  llm.run([&] { return llm.client->translate_batch(texts, "French", "nonsense", std::vector<long long>{5}); });
  const Json plain = llm.bodies().at(0);
  EXPECT_EQ(plain["messages"][0]["content"],
            "You are a subtitle translator. Output ONLY a JSON array of translated strings, same length as input, "
            "same order. Natural, colloquial tone. No explanations." +
                LLMTranslator::COMPLETE_MEANING_RULE);
}

TEST(TranslateBatch, BrokenRepliesFallBackCueByCue) {
  Llm llm;
  // Nine elements for ten cues, then one single-text reply per cue (the
  // third one fails for good and keeps its source text).
  std::vector<StubReply> replies = {ok(array_of(numbered(9, "x ")).dump())};
  // Status 400 is not retried, so the failing cue costs one request and the total stays at one
  // batch call plus ten single calls.
  for (int i = 0; i < 10; ++i) replies.push_back(i == 2 ? status(400, "bad") : ok("single " + letters(i)));
  llm.replies(replies);
  // Each cue, such as "line a" with 6 units, is longer than its budget of 4.
  auto got = llm.run([&] { return llm.client->translate_batch(numbered(10), "Spanish", "fast", std::vector<long long>(10, 4)); });
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0], "single a");
  EXPECT_EQ(got[2], "line c");
  EXPECT_EQ(got[9], "single j");
  // Nine results for ten cues are not used even in part: the missing one could be anywhere, and
  // every later line might land on the wrong cue.
  EXPECT_NE(llm.out.find("[BatchTranslation] Parse failed, falling back line-by-line: Batch translation length "
                         "mismatch. Expected 10, got 9; positional mapping is ambiguous.\n"),
            std::string::npos);
  EXPECT_NE(llm.out.find("[BatchTranslation] Single-line fallback failed, keeping original: ExternalTranslation "
                         "request failed after model fallback: HTTP 400: bad\n"),
            std::string::npos);
  const auto bodies = llm.bodies();
  ASSERT_EQ(bodies.size(), 11u);
  // Budgets reach the single-text prompts (the tight ending).
  EXPECT_NE(bodies[1]["messages"][1]["content"].get<std::string>().find("very little time on screen"),
            std::string::npos);

  // Guard rejections keep the source text of that cue only.
  Llm guarded;
  // The length is right here, so no second request is needed and each element is judged against
  // its own source. "2 Äpfel" keeps the 2 and passes, the empty string is refused, and "drei" has
  // lost the digit 3.
  guarded.replies({ok(R"(["2 Äpfel", "", "drei"])")});
  auto kept = guarded.run([&] {
    return guarded.client->translate_batch({"2 apples", "pears", "3 plums"}, "German");
  });
  EXPECT_EQ(kept, (std::vector<std::string>{"2 Äpfel", "pears", "3 plums"}));
}

TEST(TranslateBatch, RequestFailureEndsTheCall) {
  Llm llm;
  llm.replies({status(401, "denied")});
  // A failed request is handled differently from an unreadable reply: it raises at once and no
  // cue-by-cue fallback follows.
  EXPECT_EQ(tvl::test::error_of([&] { llm.run([&] { return llm.client->translate_batch({"a"}, "German"); }); }),
            "BatchTranslation request failed after model fallback: HTTP 401: denied");
  // The 401 is still queued and would make any request throw, so an empty result also shows that
  // empty input sends nothing.
  EXPECT_TRUE(llm.client->translate_batch({}, "German").empty());
}

// ---- local provider ----

class ScriptedLocal : public tvl::translation::LocalChatProvider {
 public:
  // At least one reply must be queued before the first call, since chat_completions takes front()
  // without a check. As in Llm, the last one repeats.
  std::deque<Json> replies;
  std::vector<Json> bodies;
  std::string chat_model() const override { return "local"; }
  std::string chat_base_url() const override { return "http://127.0.0.1:1/v1"; }
  // A recognisable secret, so that the tests can look for it in the error details.
  std::vector<std::string> chat_secrets() const override { return {"sk-9"}; }
  Json chat_completions(const Json& body) override {
    bodies.push_back(body);
    Json r = replies.front();
    if (replies.size() > 1) replies.pop_front();
    return r;
  }
};

struct LocalCase {
  std::string name;
  std::string content;
  std::string message;
};

TEST(LocalStrictness, BrokenRepliesRaiseCodedErrors) {
  // The local route takes its model name from the provider, so no configured model is needed.
  ScopedEnv clean("LLM_MODEL", nullptr);
  tvl::providers::CloudManager cloud;
  // Builds a fresh provider and client for each case and returns the message of the local error,
  // or "<no error>" when the call succeeds. An exception of another type is not caught here and
  // fails the test.
  auto run_case = [&](const std::function<void(LLMTranslator&)>& call, const std::string& content) -> std::string {
    auto local = std::make_shared<ScriptedLocal>();
    local->replies.push_back(Json::parse(content_reply(content)));
    LLMTranslator client(LLMTranslatorOptions{std::nullopt, std::nullopt, std::nullopt, local}, cloud);
    try {
      tvl::test::capture_output([&] { call(client); });
    } catch (const tvl::providers::local::LocalProviderError& e) {
      EXPECT_EQ(e.code, "LOCAL_RESPONSE_INVALID");
      // The detail may quote the model's reply, so it must not carry the provider's secret.
      EXPECT_EQ(e.user_detail.find("sk-9"), std::string::npos);
      return e.message;
    }
    return "<no error>";
  };
  // The three calls pass two items each, so a one-element array is a length mismatch and not a
  // valid reply.
  auto batch = [](LLMTranslator& c) { c.translate_batch({"a", "b"}, "German"); };
  auto polish = [](LLMTranslator& c) { c.polish_batch({"a", "b"}, {"x", "y"}, "German"); };
  auto compress = [](LLMTranslator& c) {
    c.compress_batch({CompressionWork{"s", "long line one", 5}, CompressionWork{"s", "long line two", 5}}, "German");
  };
  // In cloud mode these replies lead to fallbacks or failed lines. In local mode each pass raises
  // instead, with its own message for a missing array, a wrong count, a non-text element and a
  // blank one.
  EXPECT_EQ(run_case(batch, "no array"), "本地语言模型没有返回 JSON 字符串数组。");
  EXPECT_EQ(run_case(batch, R"(["only one"])"), "本地语言模型返回的翻译数量与输入不一致。");
  EXPECT_EQ(run_case(batch, R"(["ok", 3])"), "本地语言模型返回了非文本翻译。");
  // An element of spaces alone counts as empty.
  EXPECT_EQ(run_case(batch, R"(["ok", "  "])"), "本地语言模型返回了空翻译。");
  EXPECT_EQ(run_case(batch, R"(["ok", "sk-9 2 lines\n"])"), "<no error>");  // no content checks locally
  EXPECT_EQ(run_case(polish, "no array"), "本地语言模型没有返回润色结果数组。");
  EXPECT_EQ(run_case(polish, R"(["one"])"), "本地语言模型返回的润色结果数量与输入不一致。");
  EXPECT_EQ(run_case(compress, "no array"), "本地语言模型没有返回压缩结果数组。");
  EXPECT_EQ(run_case(compress, R"(["one"])"), "本地语言模型返回的压缩结果数量与输入不一致。");
  EXPECT_EQ(run_case(compress, R"([1, "x"])"), "本地语言模型返回了非文本压缩结果。");
  EXPECT_EQ(run_case(compress, R"(["x", " "])"), "本地语言模型返回了空压缩结果。");
  EXPECT_EQ(run_case(compress, R"(["short", "tiny"])"), "<no error>");

  // A reply without choices cannot be read.
  auto local = std::make_shared<ScriptedLocal>();
  // This reply skips content_reply, so there is no choices member to read the text from.
  local->replies.push_back(Json{{"error", "x"}});
  LLMTranslator client(LLMTranslatorOptions{std::nullopt, std::nullopt, std::nullopt, local}, cloud);
  try {
    client.polish_batch({"a"}, {"b"}, "German");
    ADD_FAILURE() << "no error";
  } catch (const tvl::providers::local::LocalProviderError& e) {
    EXPECT_EQ(e.message, "本地语言模型返回的润色结果无法解析。");
    // The detail is the reply written again as JSON, with a space after the colon.
    EXPECT_EQ(e.user_detail, R"({"error": "x"})");
  }
  // Local compression accepts a shorter rewrite that drops a number.
  auto local2 = std::make_shared<ScriptedLocal>();
  local2->replies.push_back(Json::parse(content_reply(R"(["Go now"])")));
  LLMTranslator client2(LLMTranslatorOptions{std::nullopt, std::nullopt, std::nullopt, local2}, cloud);
  // "Go now" has 6 characters against 12 in the current text and a budget of 10, so it counts as
  // shortened although the 5 is gone.
  auto outcomes = client2.compress_batch({CompressionWork{"s", "Go at 5 now!", 10}}, "English");
  EXPECT_EQ(outcomes.at(0).status, "shortened");
  EXPECT_EQ(local2->bodies.at(0)["model"], "local");
}

// ---- context brief ----

TEST(ContextBrief, InputCutReplyCutAndFailures) {
  Llm llm;
  // The thinking block is removed before the cut: 2500 letters remain, of which the first 2000 are
  // kept. Cutting first would leave the tag's text in the brief.
  llm.replies({ok("<think>x</think>" + std::string(2500, 'b'))});
  // 6001 characters joined: 3000 + separator + 3000 reach the model.
  const std::string first(3000, 'a');
  const std::string second(3000, 'c');
  // The two blank items are dropped, and 3000 + one line break + 3000 = 6001 is one over the
  // limit. The head and tail of 3000 each are kept, so the joining line break is what falls out.
  auto brief = llm.run([&] { return llm.client->summarize_for_polish({first, "  ", "", second}, "Japanese"); });
  // Comparing inside EXPECT_TRUE keeps thousands of repeated letters out of a failure message.
  EXPECT_TRUE(brief == std::string(2000, 'b'));
  const Json body = llm.bodies().at(0);
  const std::string user = body["messages"][1]["content"];
  EXPECT_TRUE(user == "Source subtitles:\n" + first + "\n...\n" + second);
  const std::string system = body["messages"][0]["content"];
  EXPECT_NE(system.find("'source -> preferred Japanese translation', one per line — use natural, idiomatic Japanese equivalents"),
            std::string::npos);

  llm.server.clear_requests();
  // Exactly 6000 characters go through whole, which fixes the limit as inclusive. The queue still
  // repeats its last reply, so nothing new is scripted.
  auto exact = llm.run([&] { return llm.client->summarize_for_polish({std::string(6000, 'z')}, "Japanese"); });
  EXPECT_TRUE(llm.bodies().at(0)["messages"][1]["content"] == "Source subtitles:\n" + std::string(6000, 'z'));
  (void)exact;

  llm.server.clear_requests();
  // Blank input leaves nothing to summarise, so the brief is empty and no request is made.
  EXPECT_EQ(llm.run([&] { return llm.client->summarize_for_polish({" ", "\n"}); }), "");
  EXPECT_EQ(llm.server.request_count(), 0u);

  llm.replies({ok("")});
  llm.replies({raw_json(R"({"choices": []})")});
  // A reply with an empty choices list gives an empty brief and prints nothing, while the failed
  // request further down is logged. Neither one raises, because polishing can go on without a
  // brief.
  EXPECT_EQ(llm.run([&] { return llm.client->summarize_for_polish({"x"}); }), "");
  EXPECT_EQ(llm.out, "");

  llm.replies({status(503)});
  EXPECT_EQ(llm.run([&] { return llm.client->summarize_for_polish({"x"}); }), "");
  EXPECT_EQ(llm.out, "[ContextSummary] Failed, polishing without background: ContextSummary request failed after "
                     "model fallback: HTTP 503: err\n");
  // The list covers the whole test, so it also shows that none of the earlier calls waited.
  EXPECT_EQ(llm.waits, (std::vector<double>{1.5}));  // two attempts, one wait
}

// ---- polish ----

TEST(PolishBatch, HeadersCallbacksAndFallbacks) {
  Llm llm;
  const auto texts = numbered(25, "src ");
  auto drafts = numbered(25, "draft ");
  // Index 21 falls in the third chunk, which succeeds. The blank draft is sent as it stands, next
  // to its source text.
  drafts[21] = "   ";  // "src v"
  // Chunks of 10, 10 and 5: the first succeeds, the second is refused with a 400 that is not
  // retried, the third succeeds.
  llm.replies({ok(array_of(numbered(10, "p ")).dump()), status(400, "nope"), ok(R"(["a", "b", "c", "d", "e"])")});
  std::vector<std::pair<std::size_t, std::vector<std::string>>> calls;
  auto got = llm.run([&] {
    return llm.client->polish_batch(
        texts, drafts, "Korean", "fast",
        [&](std::size_t start, const std::vector<std::string>& chunk) {
          // The call is recorded before the throw, so all three chunks can be checked although
          // each callback fails.
          calls.emplace_back(start, chunk);
          throw std::runtime_error("callback failure is ignored");
        },
        "BRIEF");
  });
  ASSERT_EQ(got.size(), 25u);
  EXPECT_EQ(got[0], "p a");
  EXPECT_EQ(got[10], "draft k");  // the failed batch keeps its drafts
  EXPECT_EQ(got[20], "a");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, 0u);
  // The callback also runs for the failed chunk, so a caller following progress sees no gap.
  EXPECT_EQ(calls[1].first, 10u);
  EXPECT_EQ(calls[2].first, 20u);
  EXPECT_EQ(calls[2].second.size(), 5u);
  EXPECT_NE(llm.out.find("[PolishTranslation] Chunk failed, keeping machine draft: PolishTranslation request failed "
                         "after model fallback: HTTP 400: nope\n"),
            std::string::npos);
  const auto bodies = llm.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The brief travels as its own message between the system prompt and the user prompt. Without
  // one there are two messages, and the user prompt moves to index 1.
  ASSERT_EQ(bodies[0]["messages"].size(), 3u);
  EXPECT_EQ(bodies[0]["messages"][1]["content"],
            "Background brief for this video (synopsis, terminology, speakers, tone). Follow its term translations "
            "and tone consistently:\nBRIEF");
  const std::string user = bodies[2]["messages"][2]["content"];
  // Cutting at the first bracket separates the header from the JSON items, so this compares the
  // header alone.
  EXPECT_EQ(user.substr(0, user.find("[")),
            "This is batch 3 of 3 from the same video.\nPolish these draft translations into fluent Korean. Return a "
            "JSON array of strings only.\n\n");
  EXPECT_NE(user.find(R"({"src": "src v", "draft": "   "})"), std::string::npos);

  // A failing last batch: the blank draft falls back to its source text.
  Llm failing;
  failing.replies({status(400)});
  auto kept = failing.run([&] { return failing.client->polish_batch({"s1", "s2"}, {"d1", " "}, "Korean"); });
  // A usable draft is kept when the chunk fails, but a blank one would leave an empty subtitle, so
  // the source text "s2" takes its place.
  EXPECT_EQ(kept, (std::vector<std::string>{"d1", "s2"}));
  EXPECT_EQ(failing.bodies().at(0)["messages"].size(), 2u);
}

TEST(PolishBatch, TightDraftsAndRejectedElements) {
  Llm llm;
  llm.replies({ok(R"(["Pay 99 now", "fine", "x"])")});
  const std::vector<std::string> texts = {"Pay $100", "short", "tiny"};
  // Tightness is measured on the draft, not on the source: 30 letters exceed 25 although "Pay
  // $100" would fit. The third draft is just as long, but its budget of 0 sets no limit.
  const std::vector<std::string> drafts = {std::string(30, 'd'), "ok", std::string(30, 'e')};
  auto got = llm.run([&] {
    return llm.client->polish_batch(texts, drafts, "English", "professional", nullptr, "",
                                    std::vector<long long>{25, 25, 0});
  });
  // A changed number keeps the draft.
  EXPECT_EQ(got, (std::vector<std::string>{std::string(30, 'd'), "fine", "x"}));
  const std::string user = llm.bodies().at(0)["messages"][1]["content"];
  EXPECT_NE(user.find("\"draft\": \"" + std::string(30, 'd') + "\", \"tight\": true}"), std::string::npos);
  EXPECT_EQ(user.find("\"draft\": \"" + std::string(30, 'e') + "\", \"tight\""), std::string::npos);
  EXPECT_NE(llm.out.find("[PolishTranslation] Rejected result: 受保护实体发生变化: number; keeping fallback."),
            std::string::npos);
}

// ---- compression ----

TEST(CompressBatch, OutcomeTable) {
  // The budget and the element are Json values so that rows can use null, text, numbers and
  // objects, as a request or a model might deliver them.
  struct Case {
    std::string name;
    std::string current;
    Json max_chars;
    Json element;
    std::string status, text, reason, error;
    bool over_budget;
  };
  const std::string cur30(30, 'a');
  // over_budget is judged on the text that is kept, not on the reply. In the first row 25 is
  // shorter than 30 but above 20: shortened and still over. A refused reply keeps the 30 letters
  // and is over too. A missing or unreadable budget fails the line and counts as not over, while
  // -5 is accepted and sets no limit.
  const std::vector<Case> cases = {
      {"shorter but still over", cur30, 20, std::string(25, 'b'), "shortened", std::string(25, 'b'), "over_budget", "", true},
      {"fits", cur30, 20, std::string(18, 'b'), "shortened", std::string(18, 'b'), "", "", false},
      {"not shorter, over", cur30, 20, std::string(30, 'b'), "unchanged", cur30, "over_budget", "", true},
      {"not shorter, fits", "abc", 20, "abcd", "unchanged", "abc", "not_shorter", "", false},
      {"no budget", cur30, Json(), "bb", "failed", cur30, "invalid_budget", "缺少有效的压缩字数预算", false},
      {"text budget", cur30, "abc", "bb", "failed", cur30, "invalid_budget", "缺少有效的压缩字数预算", false},
      {"negative budget", cur30, -5, std::string(40, 'c'), "unchanged", cur30, "not_shorter", "", false},
      {"numeric text budget", cur30, "20", "bb", "shortened", "bb", "", "", false},
      {"object with draft", cur30, 20, Json{{"text", ""}, {"draft", "dd"}}, "shortened", "dd", "", "", false},
      {"object without usable member", cur30, 20, Json{{"text", ""}}, "failed", cur30, "empty_result",
       "模型返回空文本，已保留原译文", true},
      {"not text", cur30, 20, 5, "failed", cur30, "invalid_result_type", "模型返回了非文本结果，已保留原译文", true},
      {"unsafe", cur30, 20, "a\xE2\x80\xAE" "b", "failed", cur30, "unsafe_result_text",
       "模型返回文本包含不安全控制字符，已保留原译文", true},
      {"line feed allowed", cur30, 20, "a\nb", "shortened", "a\nb", "", "", false},
      {"entity changed", "Costs 50% more, really!", 10, "Costs 50 % more", "failed", "Costs 50% more, really!",
       "protected_entities_changed", "受保护实体发生变化: percentage", true},
      {"modality lost", "You can leave the room now.", 10, "Leave the room.", "failed", "You can leave the room now.",
       "meaning_regression", "改写丢掉了情态（可以/必须一类的语气改变了意思）", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Llm llm;
    // The element is wrapped in an array of one, whatever its type, to match the single work item.
    llm.replies({ok(Json::array({c.element}).dump())});
    auto outcomes = llm.run([&] {
      // The budget passes through the request decoder first: "20" is read as 20, while null and
      // "abc" end in invalid_budget.
      return llm.client->compress_batch({CompressionWork{"src", c.current, tvl::main::decode_char_budget(c.max_chars)}},
                                        "English");
    });
    ASSERT_EQ(outcomes.size(), 1u);
    const CompressionOutcome& o = outcomes[0];
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.over_budget, c.over_budget);
    // The count belongs to the text in the outcome, so it has to be right for kept lines as well
    // as for rewritten ones.
    EXPECT_EQ(o.chars, static_cast<long long>(tvl::translation::text_length(o.text)));
  }
}

TEST(CompressBatch, ChunksAndWholeChunkFailures) {
  Llm llm;
  std::vector<CompressionWork> items;
  // Each line has at least 14 characters against a budget of 5, so two-letter replies such as "ya"
  // are shorter and fit.
  for (int i = 0; i < 23; ++i) items.push_back(CompressionWork{"s", "current line " + letters(i), 5});
  // First chunk: nine strings for ten lines; second: fine; third: no choices.
  llm.replies({ok(array_of(numbered(9, "x")).dump()), ok(array_of(numbered(10, "y")).dump()),
               raw_json(R"({"error": "down"})")});
  std::vector<std::size_t> starts;
  auto outcomes = llm.run([&] {
    // The callback reports the start index of each chunk, for the two failed chunks as well.
    return llm.client->compress_batch(items, "English", "brief text",
                                      [&](std::size_t s, const std::vector<CompressionOutcome>&) { starts.push_back(s); });
  });
  ASSERT_EQ(outcomes.size(), 23u);
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 10, 20}));
  const std::string mismatch = "[CompressTranslation] Warning: Length mismatch. Expected 10, got 9.";
  // A wrong count fails all ten lines and keeps their current text. Unlike translate_batch, this
  // pass does not ask again line by line, as three requests for three chunks show.
  EXPECT_EQ(outcomes[0].status, "failed");
  EXPECT_EQ(outcomes[0].reason, "upstream_error");
  EXPECT_EQ(outcomes[0].error, mismatch);  // the tag is part of the error text
  EXPECT_EQ(outcomes[0].text, "current line a");
  EXPECT_EQ(outcomes[10].status, "shortened");
  EXPECT_EQ(outcomes[10].text, "ya");
  EXPECT_EQ(outcomes[20].error, "Gateway route failure: expected LLM choices but got {'error': 'down'}");
  // The mismatch text is printed twice, first as the warning and then inside the chunk failure
  // that it causes.
  EXPECT_NE(llm.out.find(mismatch + "\n[CompressTranslation] Chunk failed, keeping current text: " + mismatch + "\n"),
            std::string::npos);
  const auto bodies = llm.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  ASSERT_EQ(bodies[0]["messages"].size(), 3u);
  EXPECT_EQ(bodies[0]["messages"][1]["content"],
            "Background brief for this video (synopsis, terminology, speakers, tone). Keep term translations and "
            "tone consistent:\nbrief text");
  const std::string request = bodies[2]["messages"][2]["content"];
  // The items hold the source and the current text alone, so the budget of 5 does not appear in
  // the request.
  EXPECT_EQ(request,
            "Rewrite each line into the shortest natural spoken English that still says everything it says now, as "
            "a complete sentence. Return a JSON array of strings only.\n\n[{\"src\": \"s\", \"current\": \"current "
            "line u\"}, {\"src\": \"s\", \"current\": \"current line v\"}, {\"src\": \"s\", \"current\": "
            "\"current line w\"}]");
  EXPECT_EQ(bodies[0]["messages"][0]["content"].get<std::string>().rfind(
                "You are a subtitle adapter for English dubbing. Each input item has 'src'", 0),
            0u);
  // Empty reason and error members are left out of the JSON, while the numbers and the flag are
  // written even at their defaults.
  EXPECT_EQ(CompressionOutcome{}.to_json().dump(),
            R"({"status":"","text":"","chars":0,"max_chars":0,"over_budget":false})");
}

}  // namespace

// ---- unpaired surrogates ----

// A reply whose text holds an unpaired surrogate, however it is escaped, is
// refused by the output guards of every pass: the first pass and the polish
// keep their fallback, the compression fails the line.
TEST(OutputGuards, UnpairedSurrogatesInRepliesAreRefused) {
  struct Reply {
    const char* name;
    StubReply reply;
  };
  const std::vector<Reply> replies = {
      {"escaped in the reply document", raw_json(R"({"choices": [{"message": {"content": "[\"ab\ud800\"]"}}]})")},
      {"escaped in the content's JSON", ok(R"(["ab\udfff"])")},
      {"high surrogate before a letter", ok(R"(["ab\ud800\u0041"])")},
      {"escaped in a list literal", ok(R"(['ab\ud83d'])")},
      {"inside prose around the array", raw_json(R"({"choices": [{"message": {"content": "Here: [\"ab\udc00\"] done"}}]})")},
  };
  // Each pass gets its own Llm in its own block, so the client, queue and server of one pass are
  // gone before the next is built.
  for (const auto& r : replies) {
    SCOPED_TRACE(r.name);
    {
      Llm llm;
      llm.replies({r.reply});
      auto got = llm.run([&] { return llm.client->translate_batch({"line a"}, "German"); });
      // The array has the right length, so the guard refuses the element and the source text stays
      // in place without a further request.
      EXPECT_EQ(got, (std::vector<std::string>{"line a"}));
      EXPECT_NE(llm.out.find("[BatchTranslation] Rejected control/Bidi characters; keeping fallback.\n"), std::string::npos)
          << llm.out;
    }
    {
      Llm llm;
      llm.replies({r.reply});
      auto got = llm.run([&] { return llm.client->polish_batch({"src a"}, {"draft a"}, "German", "fast", nullptr, ""); });
      // The polish falls back to the draft and not to the source text.
      EXPECT_EQ(got, (std::vector<std::string>{"draft a"}));
      EXPECT_NE(llm.out.find("[PolishTranslation] Rejected control/Bidi characters; keeping fallback.\n"), std::string::npos)
          << llm.out;
    }
    {
      Llm llm;
      llm.replies({r.reply});
      auto outcomes = llm.run([&] {
        return llm.client->compress_batch({CompressionWork{"src", "a rather long line", 8}}, "English");
      });
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_EQ(outcomes[0].status, "failed");
      // Compression keeps the current line too, but reports it as failed with a reason instead of
      // returning it silently.
      EXPECT_EQ(outcomes[0].reason, "unsafe_result_text");
      EXPECT_EQ(outcomes[0].text, "a rather long line");
    }
  }
}
