// The translation actions through the real executable, against loopback
// stand-ins for the cloud (configuration keys, translator proxy, LLM proxy)
// and a direct LLM service.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "platform/text.hpp"
#include "support/backend_runner.hpp"
#include "support/chat_replies.hpp"
#include "support/media.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

using tvl::Json;
using tvl::test::RecordedRequest;
using tvl::test::StubReply;
using tvl::test::StubServer;
using tvl::test::content_reply;
using tvl::test::json_reply;

namespace {

// Brief requests get a padded brief; batch requests one element per item.
StubReply cloud_llm(const RecordedRequest& r) {
  // Every decision below is taken from the request body alone, so the same handler can serve the
  // cloud proxy route and the direct chat route.
  const Json body = tvl::pyjson::loads(r.body);
  const std::string system = body["messages"][0]["content"];
  // A match at position 0 is a prefix test. The brief request is recognised by the opening of its
  // system prompt, so rewording that prompt sends briefs into the batch branch below.
  if (system.rfind("You are a subtitle localization assistant.", 0) == 0) {
    // The surrounding blanks and newlines are deliberate input: the tests expect the summary
    // without them, which shows that the reply is trimmed.
    return json_reply(200, content_reply("\n  Synopsis: a demo.\n "));
  }
  const std::string user = body["messages"].back()["content"];
  Json out = Json::array();
  // Parses from the first '[' to the end of the last message. Text before the array must not
  // contain that bracket and nothing but whitespace may follow the array; otherwise parsing
  // throws.
  for (const auto& item : tvl::pyjson::loads(user.substr(user.find('[')))) {
    // The prefix records which kind of request was made: plain strings come back as "T:", objects
    // with a src field as "P:". Tests read the route taken from the final text.
    out.push_back(item.is_string() ? "T:" + item.get<std::string>() : "P:" + item["src"].get<std::string>());
  }
  return json_reply(200, content_reply(out.dump()));
}

// Keeps the parsed result next to the complete standard output, because the tests check both the
// final answer and the log and progress lines printed on the way.
struct ActionRun {
  Json result;
  std::string out;
  // Returns the matching lines whole, prefix included and in output order, so a comparison with a
  // vector also fixes their number and sequence.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& line : tvl::test::split_lines(out)) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
};

// One isolated environment for running the executable. The temporary directory belongs to this
// object, so it has to outlive each run that uses files written into it.
struct Backend {
  tvl::test::TempDir dir;
  // Variables handed to each run. Tests append to the list, and a later run on the same object
  // sees the additions.
  std::vector<std::pair<std::string, std::string>> env;
  // Points the runtime directory into the temporary one, so that runtime files of one test do not
  // meet those of another.
  Backend() { env = {{"TVL_RUNTIME_DIR", dir.file("runtime")}}; }
  std::string write(const std::string& name, const std::string& content) {
    // Binary mode keeps the bytes unchanged, which the invalid UTF-8 test needs. The temporary
    // stream is destroyed at the end of the statement, so the content is flushed before the path
    // is returned.
    std::ofstream(dir.file(name), std::ios::binary) << content;
    return dir.file(name);
  }
  // Adds --json after the caller's arguments and copies the environment, so the same Backend can
  // run several actions in turn. Standard input is supplied only if the caller gives a text.
  ActionRun run(std::vector<std::string> args, std::optional<std::string> stdin_text = std::nullopt) {
    tvl::test::BackendRequest req;
    req.args = std::move(args);
    req.args.push_back("--json");
    req.env = env;
    req.stdin_text = std::move(stdin_text);
    const auto raw = tvl::test::run_backend(req);
    // The result is extracted from the same output that is kept in full, so a failing test can
    // print the whole log beside it.
    return ActionRun{tvl::test::envelope_result(raw.out), raw.out};
  }
};

// The stub rejects the primary model with 503 and answers any other model at once, so success
// proves that the backup was used.
TEST(TranslationActions, PlainTextWithModelFallback) {
  StubServer llm;
  llm.on("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
    const std::string model = tvl::pyjson::loads(r.body)["model"];
    return model == "primary" ? json_reply(503, "busy") : json_reply(200, content_reply("Hallo Welt"));
  });
  Backend b;
  b.env.insert(b.env.end(), {{"SILICONFLOW_BASE_URL", llm.url("/v1")},
                             {"SILICONFLOW_API_KEY", "K"},
                             {"LLM_MODEL", "primary"},
                             {"LLM_FALLBACK_MODEL", "backup"}});
  const ActionRun r = b.run({"--action", "translate_text", "--input", "Hello world", "--lang", "German"});
  EXPECT_EQ(tvl::pyjson::dumps(r.result), R"({"success": true, "text": "Hallo Welt"})") << r.out;
  // Two attempts with the primary model and one with the backup. It is an ASSERT because the first
  // request is indexed below.
  ASSERT_EQ(llm.request_count(), 3u);
  EXPECT_NE(r.out.find("[ExternalTranslation] Falling back to model: backup\n"), std::string::npos);
  EXPECT_NE(r.out.find("[ExternalTranslation] Fallback model succeeded: backup\n"), std::string::npos);
  EXPECT_EQ(llm.requests()[0].header("Authorization"), "Bearer K");
}

// Follows ten cues through key sync, machine draft, brief and polish. The environment names no
// model, so the one in the polish request has to come from the synced keys.
TEST(TranslationActions, CueListThroughTheCloud) {
  StubServer cloud;
  cloud.on("GET", "/auth/config/keys", json_reply(200, R"({"success": true, "keys": {"LLM_MODEL": "synced-model"}})"));
  cloud.on("POST", "/auth/proxy/llm", cloud_llm);
  // Only the first element is read and answered, yet all ten lines come back in the draft. They
  // therefore travel in a single Text, whose line structure has to survive the upper-casing.
  cloud.on("POST", "/auth/proxy/translator", [](const RecordedRequest& r) {
    const std::string text = tvl::pyjson::loads(r.body).at(0).at("Text");
    return json_reply(200, Json::array({Json{{"translations", Json::array({Json{{"text", tvl::text::upper(text)}}})}}}).dump());
  });
  Backend b;
  b.env.insert(b.env.end(), {{"TVL_CLOUD_BASE_URL", cloud.base_url()}, {"LLM_PROXY_URL", cloud.url("/auth/proxy/llm")}});
  Json items = Json::array();
  for (int i = 0; i < 10; ++i) {
    // Yields "line a" to "line j". Each allows 20 characters, which gives the total of 200 checked
    // in the log.
    items.push_back(Json{{"index", i}, {"text", std::string("line ") + static_cast<char>('a' + i)}, {"max_chars", 20}});
  }
  const std::string ref = b.write("request.json", Json{{"segments", items}}.dump());
  const ActionRun r = b.run({"--action", "translate", "--ref", ref, "--lang", "French", "--token", "session-token-1", "--progress_tag",
                       "job", "--prompt_style", "standard"});
  ASSERT_EQ(r.result["success"], true) << r.out;
  // 61 is the length of the expected literal, so the two must be changed together. The "P:" prefix
  // shows that the result holds the polished text and not the upper-case draft.
  EXPECT_EQ(tvl::pyjson::dumps(r.result).substr(0, 61),
            R"({"success": true, "segments": [{"index": 0, "text": "P:line a)");
  EXPECT_EQ(r.result["context_summary"], "Synopsis: a demo.");
  // The draft event must come before the polish event, and each carries all ten texts and the tag
  // given on the command line.
  EXPECT_EQ(r.lines("[PARTIAL] "),
            (std::vector<std::string>{
                R"([PARTIAL] {"stage": "draft", "start": 0, "total": 10, "texts": ["LINE A", "LINE B", "LINE C", "LINE D", "LINE E", "LINE F", "LINE G", "LINE H", "LINE I", "LINE J"], "tag": "job"})",
                R"([PARTIAL] {"stage": "polish", "start": 0, "total": 10, "texts": ["P:line a", "P:line b", "P:line c", "P:line d", "P:line e", "P:line f", "P:line g", "P:line h", "P:line i", "P:line j"], "tag": "job"})"}));
  EXPECT_EQ(r.lines("[PROGRESS] "), (std::vector<std::string>{"[PROGRESS] 100"}));
  EXPECT_NE(r.out.find("[Translate] Length budgets active (total 200 chars)\n"), std::string::npos);
  // The token reaches the cloud's routes; the synced model is used.
  for (const auto& req : cloud.requests()) EXPECT_EQ(req.header("Authorization"), "Bearer session-token-1") << req.path;
  const auto reqs = cloud.requests();
  // Fixes the number of calls before the list is indexed; entry 1 is the translator and entry 3
  // the polish request.
  ASSERT_EQ(reqs.size(), 4u);  // keys, translator, brief, one polish chunk
  EXPECT_EQ(reqs[1].path, "/auth/proxy/translator");
  EXPECT_EQ(tvl::pyjson::loads(reqs[3].body)["model"], "synced-model");
}

// With no usable draft translator, the lines go to the model as plain strings. The "T:" prefix in
// the result confirms this, since a polish request would produce "P:".
TEST(TranslationActions, UnsupportedLanguageGoesStraightToTheLlm) {
  StubServer llm;
  llm.on("POST", "/v1/chat/completions", cloud_llm);
  Backend b;
  b.env.insert(b.env.end(), {{"SILICONFLOW_BASE_URL", llm.url("/v1")}, {"SILICONFLOW_API_KEY", "K"}, {"LLM_MODEL", "m"}});
  const ActionRun r = b.run({"--action", "translate", "--input", R"([{"text": "hi"}, {"text": "yo"}])", "--lang", "Elvish"});
  // The input items have no index, and the expected segments have none either. The summary is
  // present but empty.
  EXPECT_EQ(tvl::pyjson::dumps(r.result),
            R"({"success": true, "segments": [{"text": "T:hi"}, {"text": "T:yo"}], "context_summary": ""})")
      << r.out;
  EXPECT_TRUE(r.lines("[PARTIAL]").empty());
  EXPECT_NE(r.out.find("WR translator does not support 'Elvish', using direct LLM translation"), std::string::npos);
}

// A failed line must keep its original text, so the caller never loses a subtitle. The 18
// characters stay above the limit of 8, hence the line counts both as failed and as over budget.
TEST(TranslationActions, CompressionEveryLineFailedAndNothingToDo) {
  StubServer llm;
  llm.on("POST", "/v1/chat/completions", json_reply(400, "no"));
  Backend b;
  b.env.insert(b.env.end(), {{"SILICONFLOW_BASE_URL", llm.url("/v1")}, {"SILICONFLOW_API_KEY", "K"}, {"LLM_MODEL", "m"}});
  const std::string ref =
      b.write("c.json", R"([{"index": 4, "cue_id": "c4", "current": "a rather long line", "max_chars": 8}])");
  const ActionRun r = b.run({"--action", "compress_translation", "--ref", ref, "--lang", "English", "--progress_tag", "p"});
  // Shared by the final result and the partial event below, which must report the same cause.
  const std::string error = "CompressTranslation request failed after model fallback: HTTP 400: no";
  EXPECT_EQ(tvl::pyjson::dumps(r.result),
            R"({"success": false, "segments": [{"index": 4, "cue_id": "c4", "expected_text": "a rather long line", "text": "a rather long line", "chars": 18, "max_chars": 8, "status": "failed", "over_budget": true, "reason": "upstream_error", "error": ")" +
                error + R"("}], "total": 1, "shortened": 0, "unchanged": 0, "failed": 1, "over_budget": 1, "error": "台词压缩全部失败"})")
      << r.out;
  EXPECT_EQ(r.lines("[PARTIAL]"),
            (std::vector<std::string>{
                R"([PARTIAL] {"stage": "compress", "start": 0, "total": 1, "texts": [{"status": "failed", "text": "a rather long line", "chars": 18, "max_chars": 8, "over_budget": true, "reason": "upstream_error", "error": ")" +
                error + R"("}], "tag": "p"})"}));
  EXPECT_EQ(r.lines("[PROGRESS]"), (std::vector<std::string>{"[PROGRESS] 100"}));

  // Resets the counter, so the zero expected below refers to the empty run alone.
  llm.clear_requests();
  // An empty list is reported as an error and not as a success with no segments, and it is
  // answered without asking the model.
  const ActionRun empty = b.run({"--action", "compress_translation", "--input", "[]", "--lang", "English"});
  EXPECT_EQ(tvl::pyjson::dumps(empty.result), R"({"success": false, "error": "没有需要压缩的字幕"})");
  EXPECT_EQ(llm.request_count(), 0u);
}

TEST(TranslationActions, ContextBriefCases) {
  StubServer llm;
  llm.on("POST", "/v1/chat/completions", cloud_llm);
  Backend b;
  b.env.insert(b.env.end(), {{"SILICONFLOW_BASE_URL", llm.url("/v1")}, {"SILICONFLOW_API_KEY", "K"}, {"LLM_MODEL", "m"}});
  // With neither --ref nor --input there is nothing to summarise: the action succeeds with an
  // empty brief and sends no request.
  const ActionRun absent = b.run({"--action", "build_translation_context", "--lang", "English"});
  EXPECT_EQ(tvl::pyjson::dumps(absent.result), R"({"success": true, "context_summary": ""})");
  EXPECT_EQ(llm.request_count(), 0u);

  // The referenced file does not exist, so the inline input has to be used instead. This run also
  // covers the second action name and a list wrapped in an "items" object.
  const ActionRun brief = b.run({"--action", "translation_context", "--ref", b.dir.file("missing.json"), "--input",
                           R"({"items": [{"text": "hello"}]})", "--lang", "English"});
  EXPECT_EQ(tvl::pyjson::dumps(brief.result), R"({"success": true, "context_summary": "Synopsis: a demo."})");
  EXPECT_EQ(llm.request_count(), 1u);

  // Same arguments as the first run but no service settings. It fails where that run succeeded, so
  // the configuration is required even when there is nothing to summarise.
  Backend unconfigured;
  const ActionRun failed = unconfigured.run({"--action", "build_translation_context", "--lang", "English"});
  EXPECT_EQ(tvl::pyjson::dumps(failed.result), R"({"success": false, "error": "LLM Configuration incomplete."})");
  EXPECT_NE(failed.out.find("Error: ValueError: LLM Configuration incomplete."), std::string::npos) << failed.out;
  // The failure must not also be logged under this second heading.
  EXPECT_EQ(failed.out.find("Translation Context Error"), std::string::npos);
}

// The two bytes cannot begin a UTF-8 sequence, so the run ends while reading the file. The error
// text has to match Python's decoder wording exactly, including byte and position.
TEST(TranslationActions, UnreadableRefIsAnsweredByTheDispatcher) {
  Backend b;
  b.env.insert(b.env.end(), {{"SILICONFLOW_API_KEY", "K"}, {"LLM_MODEL", "m"}});
  const std::string ref = b.write("bad.json", "\xff\xfe");
  const ActionRun r = b.run({"--action", "translate", "--ref", ref, "--lang", "English"});
  EXPECT_EQ(tvl::pyjson::dumps(r.result),
            R"({"success": false, "error": "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"})");
}

// Local-provider mode: the envelope's service is the model; only protocol
// lines and the envelope reach standard output.
struct LocalService {
  StubServer stub;
  // Holds no model settings of its own; the address, model and key reach the executable only
  // through standard input.
  Backend b;
  // Built anew for each run from the stub's current address.
  std::string envelope() const {
    return Json{{"schema_version", 1},
                {"stage", "llm"},
                {"provider", Json{{"model", "lm"}, {"base_url", stub.base_url()}, {"api_key", "sk-local-1"}}}}
        .dump();
  }
  // Wraps Backend::run and checks the output of each local run, so every test step gets these
  // checks without repeating them. Runs in this mode should go through here and not through b
  // directly.
  ActionRun run(std::vector<std::string> args) {
    args.push_back("--local_provider_stdin");
    ActionRun r = b.run(std::move(args), envelope());
    for (const auto& line : tvl::test::split_lines(r.out)) {
      // Accepts blank lines, the two event kinds, the envelope markers and the JSON object between
      // them. An ordinary log line on standard output fails the check and is printed with it.
      const bool protocol = line.empty() || line.rfind("[PARTIAL] ", 0) == 0 || line.rfind("[PROGRESS] ", 0) == 0 ||
                            line == "__JSON_START__" || line == "__JSON_END__" || line.rfind("{", 0) == 0;
      EXPECT_TRUE(protocol) << line;
    }
    // The key may not appear anywhere in the output, and this also covers the run in which the
    // model echoes it.
    EXPECT_EQ(r.out.find("sk-local-1"), std::string::npos);
    return r;
  }
};

// The steps share one stub and register the same route again before each new case, relying on the
// newest reply being the one served.
TEST(TranslationActions, LocalProviderMode) {
  LocalService local;
  local.stub.on("POST", "/chat/completions", json_reply(200, content_reply(R"(["Hallo", "Jo"])")));
  const ActionRun translated =
      local.run({"--action", "translate", "--input", R"([{"text": "hi"}, {"text": "yo"}])", "--lang", "German"});
  EXPECT_EQ(tvl::pyjson::dumps(translated.result),
            R"({"success": true, "segments": [{"text": "Hallo"}, {"text": "Jo"}], "context_summary": ""})")
      << translated.out;
  // Both lines must go out in a single request; the count is taken before any other run has used
  // the stub.
  ASSERT_EQ(local.stub.request_count(), 1u);
  const Json body = tvl::pyjson::loads(local.stub.requests()[0].body);
  EXPECT_EQ(body["model"], "lm");
  EXPECT_FALSE(body.contains("enable_thinking"));
  EXPECT_EQ(local.stub.requests()[0].header("Authorization"), "Bearer sk-local-1");

  // A reply that breaks the array contract is the coded local failure.
  local.stub.on("POST", "/chat/completions", json_reply(200, content_reply(R"(["only one"])")));
  // Two lines are sent and the stub returns one. The texts can no longer be matched to their
  // lines, so the whole reply is refused, with the raw text kept as detail.
  const ActionRun broken =
      local.run({"--action", "translate_text", "--input", R"([{"text": "hi"}, {"text": "yo"}])", "--lang", "German"});
  EXPECT_EQ(broken.result["code"], "LOCAL_RESPONSE_INVALID");
  EXPECT_EQ(broken.result["error"], "本地语言模型返回的翻译数量与输入不一致。");
  EXPECT_EQ(broken.result["user_detail"], R"(["only one"])");
  // A reply that echoes the configured key never reaches the subtitles.
  local.stub.on("POST", "/chat/completions", json_reply(200, content_reply(R"(["sk-local-1", "x"])")));
  // The count is right this time, so only the content of the reply can cause the refusal.
  const ActionRun echoed =
      local.run({"--action", "translate", "--input", R"([{"text": "hi"}, {"text": "yo"}])", "--lang", "German"});
  EXPECT_EQ(echoed.result["error"], "本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。");

  // Compression streams its event; the brief action asks the same service.
  local.stub.on("POST", "/chat/completions", json_reply(200, content_reply(R"(["Kurz."])")));
  // "Kurz." has 5 characters and fits the limit of 8, while the original sentence has 21.
  const ActionRun compressed = local.run({"--action", "compress_translation", "--input",
                                          R"([{"current": "Ein sehr langer Satz.", "max_chars": 8}])", "--lang",
                                          "German", "--progress_tag", "k"});
  EXPECT_EQ(compressed.result["success"], true) << compressed.out;
  EXPECT_EQ(compressed.result["segments"][0]["text"], "Kurz.");
  // One item produces one event; its content is not compared here.
  EXPECT_EQ(compressed.lines("[PARTIAL] ").size(), 1u);
  EXPECT_EQ(compressed.lines("[PROGRESS] "), (std::vector<std::string>{"[PROGRESS] 100"}));

  local.stub.on("POST", "/chat/completions", json_reply(200, content_reply("Synopsis: local.")));
  // The input is a list of plain strings, a third accepted form beside objects and the "items"
  // wrapper.
  const ActionRun brief =
      local.run({"--action", "build_translation_context", "--input", R"(["one", "two"])", "--lang", "German"});
  EXPECT_EQ(tvl::pyjson::dumps(brief.result), R"({"success": true, "context_summary": "Synopsis: local."})");

  local.stub.on("POST", "/chat/completions", json_reply(503, "down"));
  const ActionRun failed =
      local.run({"--action", "build_translation_context", "--input", R"(["one"])", "--lang", "German"});
  EXPECT_EQ(failed.result["success"], false);
  // Only the prefix of the code is fixed, so the test accepts any local failure code for a 503.
  EXPECT_EQ(failed.result["code"].get<std::string>().rfind("LOCAL_", 0), 0u) << failed.out;
}

}  // namespace
