// The LLM chat client against a loopback stand-in: routes and credentials,
// the cloud host test on hostile URLs, retries with model fallback, the
// local provider route and the single-text translation.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/pyjson.hpp"
#include "providers/cloud_manager.hpp"
#include "providers/local/errors.hpp"
#include "support/chat_replies.hpp"
#include "support/stdout_capture.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"
#include "translation/llm_client.hpp"

using tvl::Json;
using tvl::translation::LLMTranslator;
using tvl::translation::LLMTranslatorOptions;
using tvl::test::RecordedRequest;
using tvl::test::ScopedEnv;
using tvl::test::StubReply;
using tvl::test::StubServer;
using tvl::test::content_reply;
using tvl::test::json_reply;

namespace {

// Every configuration key the client reads, cleared for one test.
struct CleanConfig {
  // A null value means unset, which this client treats differently from an empty string in places.
  // Tests must build this first and set their own variables afterwards, or it would clear them
  // again.
  ScopedEnv a{"LLM_PROXY_URL", nullptr};
  ScopedEnv b{"DEEPGRAM_PROXY_URL", nullptr};
  ScopedEnv c{"LLM_MODEL", nullptr};
  ScopedEnv d{"LLM_FALLBACK_MODEL", nullptr};
  ScopedEnv e{"SILICONFLOW_BASE_URL", nullptr};
  ScopedEnv f{"SILICONFLOW_API_KEY", nullptr};
  // The cloud base stays set, because a proxy URL is compared with its host to decide whether the
  // session token may be sent there.
  ScopedEnv g{"TVL_CLOUD_BASE_URL", "https://api.cloud.example"};
};

TEST(CloudProxyHost, HostileUrls) {
  struct Case {
    std::string url;
    bool authenticated;
  };
  const std::string base = "https://api.cloud.example";
  // The host must equal the base host or end in a dot followed by it. Letter case, a port and one
  // trailing dot do not matter. "evilapi.cloud.example" lacks the dot boundary, text before an @
  // is user info and not the host, and a path or query that mentions the host counts for nothing.
  // An https base also demands https.
  const std::vector<Case> cases = {
      {"https://api.cloud.example/auth/proxy/llm", true},
      {"https://API.Cloud.Example/auth/proxy/llm", true},
      {"https://llm.api.cloud.example/proxy/llm", true},
      {"https://api.cloud.example:8443/proxy/llm", true},
      {"https://api.cloud.example./proxy/llm", true},
      {"http://api.cloud.example/proxy/llm", false},
      {"https://api.cloud.example.evil.net/proxy/llm", false},
      {"https://cloud.api.cloud.example.evil.net/proxy/llm", false},
      {"https://evil.net/proxy/llm?host=api.cloud.example", false},
      {"https://evil.net/api.cloud.example/proxy/llm", false},
      {"https://api.cloud.example@evil.net/proxy/llm", false},
      {"https://evilapi.cloud.example/proxy/llm", false},
      {"ftp://api.cloud.example/proxy/llm", false},
      {"api.cloud.example/proxy/llm", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tvl::translation::is_cloud_proxy_url(c.url, base), c.authenticated) << c.url;
  // A cloud base on plain http (loopback set-ups) accepts http proxies.
  EXPECT_TRUE(tvl::translation::is_cloud_proxy_url("http://127.0.0.1:9/proxy/llm", "http://127.0.0.1:9"));
  // A plain http base loosens the scheme but not the host: https is still accepted, and a
  // different loopback address is still refused.
  EXPECT_TRUE(tvl::translation::is_cloud_proxy_url("https://127.0.0.1:9/proxy/llm", "http://127.0.0.1:9"));
  EXPECT_FALSE(tvl::translation::is_cloud_proxy_url("http://127.0.0.2/proxy/llm", "http://127.0.0.1:9"));
}

// Holds either a client or the error text of a failed construction, together with what was printed
// in both cases.
struct Built {
  std::unique_ptr<LLMTranslator> client;
  std::string out;
  std::string error;
};

// The error is caught inside the capture, so the log survives when the constructor throws. The
// client then stays null, and error holds the message instead of "<no error>".
Built build(tvl::providers::CloudManager& cloud, const LLMTranslatorOptions& options = {}) {
  Built b;
  b.out = tvl::test::capture_output([&] {
            b.error = tvl::test::error_of([&] { b.client = std::make_unique<LLMTranslator>(options, cloud); });
          }).out;
  return b;
}

TEST(LlmRoutes, ConstructionTable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    // Absent and empty are separate cases: without a value set_token is not called at all, with ""
    // it is. Both must be refused on the authenticated route.
    std::optional<std::string> token;
    // Rows that fail leave base_url and credential empty. They are not compared, because there is
    // no client to read them from.
    std::string base_url, log, error, credential;
    bool ecs = false;
  };
  const std::vector<Case> cases = {
      {"authenticated proxy, trailing slash",
       {{"LLM_PROXY_URL", "https://api.cloud.example/auth/proxy/llm/"}, {"LLM_MODEL", "m"}},
       "T",
       "https://api.cloud.example/auth/proxy/llm",
       "LLM Routing through authenticated ECS proxy\n",
       "<no error>",
       "Bearer T",
       true},
      {"authenticated proxy without token",
       {{"LLM_PROXY_URL", "https://api.cloud.example/auth/proxy/llm"}, {"LLM_MODEL", "m"}},
       std::nullopt,
       "",
       "LLM Routing through authenticated ECS proxy\n",
       "Authenticated ECS LLM proxy requires a user session token.",
       ""},
      {"authenticated proxy with an empty token",
       {{"LLM_PROXY_URL", "https://api.cloud.example/auth/proxy/llm"}, {"LLM_MODEL", "m"}},
       "",
       "",
       "LLM Routing through authenticated ECS proxy\n",
       "Authenticated ECS LLM proxy requires a user session token.",
       ""},
      {"authenticated proxy without model",
       {{"LLM_PROXY_URL", "https://api.cloud.example/auth/proxy/llm"}},
       "T",
       "",
       "LLM Routing through authenticated ECS proxy\n❌ Error: LLM_MODEL not found. Translation will fail.\n",
       "LLM Configuration incomplete.",
       ""},
      {"look-alike host is the legacy edge proxy, token never sent",
       {{"LLM_PROXY_URL", "https://api.cloud.example.evil.net/"}, {"LLM_MODEL", "m"}},
       "T",
       "https://api.cloud.example.evil.net/v1",
       "LLM Routing through legacy edge proxy\n",
       "<no error>",
       "Bearer kqd-relay-badge"},
      {"legacy edge proxy from DEEPGRAM_PROXY_URL with a configured key",
       {{"LLM_PROXY_URL", ""}, {"DEEPGRAM_PROXY_URL", "https://edge.example//"}, {"LLM_MODEL", "m"},
        {"SILICONFLOW_API_KEY", "K"}},
       "T",
       "https://edge.example/v1",
       "LLM Routing through legacy edge proxy\n",
       "<no error>",
       "Bearer K"},
      {"direct service",
       {{"SILICONFLOW_BASE_URL", "https://llm.example/v1"}, {"SILICONFLOW_API_KEY", "K"}, {"LLM_MODEL", "m"}},
       "T",
       "https://llm.example/v1",
       "",
       "<no error>",
       "Bearer K"},
      {"direct service without key and model",
       {},
       std::nullopt,
       "",
       "❌ Error: LLM_MODEL not found. Translation will fail.\n❌ Error: SILICONFLOW_API_KEY not found and no "
       "proxy configured.\n",
       "LLM Configuration incomplete.",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CleanConfig clean;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Applied after CleanConfig, so a row's values win. The vector keeps them set until the end of
    // the iteration, past the build and the checks.
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v.c_str()));
    tvl::providers::CloudManager cloud;
    // The token has to be in place before the build, since the constructor already refuses an
    // authenticated route without one.
    if (c.token) cloud.set_token(*c.token);
    Built b = build(cloud);
    EXPECT_EQ(b.out, c.log);
    EXPECT_EQ(b.error, c.error);
    if (b.client) {
      const tvl::translation::LlmConfig& config = b.client->config();
      EXPECT_EQ(config.base_url, c.base_url);
      EXPECT_EQ(config.route == tvl::translation::LlmConfig::Route::kEcsProxy, c.ecs);
      // Validation is repeatable: it passes again on a configuration that the constructor has
      // accepted.
      EXPECT_NO_THROW(config.validate(cloud));
      // The first session header carries the credential, and its value is compared with the scheme
      // word included.
      EXPECT_EQ(tvl::translation::session_headers(config, cloud)[0].second, c.credential);
    }
  }
}

TEST(LlmRoutes, ModelCandidates) {
  struct Case {
    std::optional<std::string> fallback;
    std::vector<std::string> candidates;
  };
  // Unset brings in the built-in fallback model, empty turns the fallback off, and a fallback
  // equal to the primary is dropped so that the same model is not tried in a second round.
  const std::vector<Case> cases = {
      {std::nullopt, {"m", "Qwen/Qwen3-8B"}},
      {"", {"m"}},
      {"m", {"m"}},
      {"other", {"m", "other"}},
  };
  for (const auto& c : cases) {
    CleanConfig clean;
    ScopedEnv model("LLM_MODEL", "m");
    ScopedEnv key("SILICONFLOW_API_KEY", "K");
    // Passes the optional on, so the first row leaves the variable unset instead of setting it to
    // an empty string.
    ScopedEnv fallback("LLM_FALLBACK_MODEL", c.fallback);
    tvl::providers::CloudManager cloud;
    Built b = build(cloud);
    ASSERT_TRUE(b.client);
    EXPECT_EQ(tvl::translation::model_candidates(b.client->config()), c.candidates);
  }
}

// A client of the direct route on the stand-in, with recorded waits.
struct DirectFixture {
  // The order of the members matters: the variables are cleared, the server starts, its URL and
  // the other settings are put in place, and the constructor body then builds the client from
  // them.
  CleanConfig clean;
  StubServer server;
  // The added slash checks that the base URL is trimmed. Otherwise the path would come out as
  // "/v1//chat/completions" and miss the handler.
  ScopedEnv base{"SILICONFLOW_BASE_URL", (server.url("/v1") + "/").c_str()};
  ScopedEnv key{"SILICONFLOW_API_KEY", "K"};
  ScopedEnv model{"LLM_MODEL", "primary"};
  ScopedEnv fallback{"LLM_FALLBACK_MODEL", "backup"};
  tvl::providers::CloudManager cloud;
  std::vector<double> waits;
  std::unique_ptr<LLMTranslator> client;
  DirectFixture() {
    client = std::make_unique<LLMTranslator>(LLMTranslatorOptions{}, cloud);
    client->set_sleeper([this](double s) { waits.push_back(s); });
  }
  // Replies by model: each model gets its list of replies in turn.
  void script(std::vector<StubReply> primary, std::vector<StubReply> backup) {
    // The lists and counters are shared with the handler, because it runs long after script() has
    // returned.
    auto state = std::make_shared<std::pair<std::vector<StubReply>, std::vector<StubReply>>>(primary, backup);
    auto counters = std::make_shared<std::pair<std::size_t, std::size_t>>(0, 0);
    server.on("POST", "/v1/chat/completions", [state, counters](const RecordedRequest& r) {
      // Any model name other than "primary" draws from the backup list, including a missing one,
      // which reads as "".
      const std::string model = tvl::pyjson::loads(r.body).value("model", "");
      auto& list = model == "primary" ? state->first : state->second;
      auto& n = model == "primary" ? counters->first : counters->second;
      // The index stops at the last entry, so a one-element list answers every attempt. With an
      // empty list size() - 1 wraps round and at() throws, so a list may be left empty just when
      // its model is not expected to be asked.
      return list.at(std::min(n++, list.size() - 1));
    });
  }
  // One name per request in order of arrival, which shows both the number of attempts and the
  // moment of the switch.
  std::vector<std::string> models_sent() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(tvl::pyjson::loads(r.body).value("model", ""));
    return out;
  }
};

TEST(LlmFallback, StateMachine) {
  struct Case {
    std::string name;
    std::vector<StubReply> primary, backup;
    // Attempts allowed per model, counting the first, not extra tries after it.
    int retries;
    std::vector<std::string> models;
    std::vector<double> waits;
    std::string error, log;
  };
  const StubReply ok = json_reply(200, content_reply("Hola"));
  // Longer than the 200 characters of a response body that an error message keeps.
  const std::string long_body(300, 'e');
  // Waits are 1.5 and then 3.0 seconds between attempts on one model, with none after its last
  // attempt, and the series starts again on the fallback. Three attempts on each model thus give
  // 1.5, 3.0, 1.5, 3.0. Server errors and 429 are retried; 400 and 401 end the call at once
  // without trying the fallback, even when the 400 follows a 429.
  const std::vector<Case> cases = {
      {"503 twice then the fallback answers",
       {json_reply(503, "busy")},
       {ok},
       2,
       {"primary", "primary", "backup"},
       {1.5},
       "",
       "[T] Falling back to model: backup\n[T] Fallback model succeeded: backup\n"},
      {"429 then 400: no fallback",
       {json_reply(429, "slow"), json_reply(400, long_body)},
       {ok},
       2,
       {"primary", "primary"},
       {1.5},
       "T request failed after model fallback: HTTP 400: " + long_body.substr(0, 200),
       ""},
      {"401 at once: one request, no wait",
       {json_reply(401, "no")},
       {ok},
       3,
       {"primary"},
       {},
       "T request failed after model fallback: HTTP 401: no",
       ""},
      {"three 500s, then three more on the fallback",
       {json_reply(500, "x")},
       {json_reply(502, "y")},
       3,
       {"primary", "primary", "primary", "backup", "backup", "backup"},
       {1.5, 3.0, 1.5, 3.0},
       "T request failed after model fallback: HTTP 502: y",
       "[T] Falling back to model: backup\n"},
      {"second attempt succeeds on the primary",
       {json_reply(500, "x"), ok},
       {ok},
       2,
       {"primary", "primary"},
       {1.5},
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row, so the counters, waits and recorded requests start from zero.
    DirectFixture f;
    f.script(c.primary, c.backup);
    // The payload names a model that is in neither list, so the names recorded by the server show
    // that each attempt puts in its own.
    const Json payload = {{"model", "caller"}, {"messages", Json::array()}};
    std::string error;
    auto out = tvl::test::capture_output([&] {
      error = tvl::test::error_of([&] {
        auto response = f.client->post_with_model_fallback(f.client->chat_url(), payload, {2, 5}, c.retries, "T");
        // Not reached when the call throws; the error text is then compared further down.
        EXPECT_EQ(response.status, 200);
      });
    });
    EXPECT_EQ(f.models_sent(), c.models);
    EXPECT_EQ(f.waits, c.waits);
    // An empty error in the table stands for success, which error_of reports as "<no error>".
    EXPECT_EQ(error, c.error.empty() ? "<no error>" : c.error);
    EXPECT_EQ(out.out, c.log);
    EXPECT_EQ(payload["model"], "caller");  // the caller's body is never changed
    for (const auto& r : f.server.requests()) {
      // These hold for every attempt, so the path and headers do not change on a retry or on the
      // fallback model.
      EXPECT_EQ(r.path, "/v1/chat/completions");
      EXPECT_EQ(r.header("Authorization"), "Bearer K");
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
}

TEST(LlmFallback, TransportFailuresReplaceTheSessionAndFallBack) {
  DirectFixture f;
  StubReply slow = json_reply(200, content_reply("late"));
  // Three times the 0.2 second limit passed below, so each attempt runs out of time before the
  // reply is sent.
  slow.delay = std::chrono::milliseconds(600);
  f.script({slow}, {slow});
  const std::string error = tvl::test::error_of([&] {
    tvl::test::capture_output([&] {
      // The payload is an empty object, and a model name must still be filled in for each attempt.
      f.client->post_with_model_fallback(f.client->chat_url(), Json::object(), {2, 0.2}, 2, "ExternalTranslation");
    });
  });
  // A timeout counts as retryable, like a 503: two attempts per model, then the switch, with the
  // wait starting again at 1.5.
  EXPECT_EQ(f.models_sent(), (std::vector<std::string>{"primary", "primary", "backup", "backup"}));
  EXPECT_EQ(f.waits, (std::vector<double>{1.5, 1.5}));
  // The transport's own wording can vary, so just the fixed beginning is compared.
  EXPECT_EQ(error.rfind("ExternalTranslation request failed after model fallback: ", 0), 0u) << error;
}

TEST(SingleTextTranslation, PromptsAndReplies) {
  DirectFixture f;
  // The thinking block, the surrounding spaces and the quotation marks must all go. The backup
  // list can stay empty because the primary answers at once.
  f.script({json_reply(200, content_reply("  <think>hm</think> \"Hola\" "))}, {});
  std::string got;
  tvl::test::capture_output([&] { got = f.client->translate("Hello", "Spanish"); });
  EXPECT_EQ(got, "Hola");
  ASSERT_EQ(f.server.request_count(), 1u);
  const Json body = tvl::pyjson::loads(f.server.requests()[0].body);
  EXPECT_EQ(body["model"], "primary");
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["enable_thinking"], false);
  EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", "You are a professional translator."}}));
  const std::string head =
      "Translate the following text into Spanish. Output ONLY the translated text. Do not output the original "
      "text. Do not explain context. Do not provide citations or references. DO NOT output any reasoning or "
      "chain of thought.\n\nText: Hello\n\n";
  // The rule's first character is dropped because the rule follows a blank line here, while the
  // batch prompts append it straight to a sentence.
  EXPECT_EQ(body["messages"][1]["content"], head + tvl::translation::LLMTranslator::COMPLETE_MEANING_RULE.substr(1));

  // Budget 0 must give the same prompt as no budget. Any positive one brings the tight ending: 12
  // does so although "Hello" has five letters, because no length is compared on this path.
  for (long long budget : {0LL, 12LL}) {
    f.server.clear_requests();
    tvl::test::capture_output([&] { f.client->translate("Hello", "Spanish", budget); });
    const std::string prompt = tvl::pyjson::loads(f.server.requests()[0].body)["messages"][1]["content"];
    if (budget == 0) {
      EXPECT_EQ(prompt, head + tvl::translation::LLMTranslator::COMPLETE_MEANING_RULE.substr(1));
    } else {
      EXPECT_EQ(prompt, head +
                            "This subtitle has very little time on screen, so use the most economical natural "
                            "phrasing. It must still be a complete spoken sentence, and must keep numbers, proper "
                            "nouns, negations, modality (can/may/should/must), URLs, model identifiers, "
                            "percentages and monetary amounts.");
      // The budget changes the wording but is not quoted, so the model is not invited to count
      // characters.
      EXPECT_EQ(prompt.find("12"), std::string::npos);
    }
  }
}

TEST(SingleTextTranslation, FailuresAreLoggedOnOneLineAndRaised) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A reply that parses but has no usable choices is quoted in the error, with its line break
  // written as \n so that it cannot start a log line of its own. A reply of spaces alone is no
  // error in cloud mode and gives "".
  const std::vector<Case> cases = {
      {R"({"error": "x"})", "Invalid API Response: {'error': 'x'}"},
      {R"({"choices": []})", "Invalid API Response: {'choices': []}"},
      {"not json", "Expecting value: line 1 column 1 (char 0)"},
      {content_reply("  "), "<no error>"},
      {R"({"error": "line1\n[PARTIAL] {}"})", "Invalid API Response: {'error': 'line1\\n[PARTIAL] {}'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    DirectFixture f;
    f.script({json_reply(200, c.body)}, {});
    std::string error;
    auto out = tvl::test::capture_output(
        [&] { error = tvl::test::error_of([&] { EXPECT_EQ(f.client->translate("x"), ""); }); });
    EXPECT_EQ(error, c.error);
    if (c.error != "<no error>") {
      EXPECT_EQ(out.out, "[ExternalTranslation] Failed: " + c.error + "\n");
    }
  }
  DirectFixture f;
  // Here the line break is a real one in an HTTP error body, and it is replaced by a space to keep
  // the log entry on one line.
  f.script({json_reply(400, "bad\nrequest")}, {});
  auto out = tvl::test::capture_output([&] { tvl::test::error_of([&] { f.client->translate("x"); }); });
  EXPECT_EQ(out.out, "[ExternalTranslation] Failed: ExternalTranslation request failed after model fallback: HTTP "
                     "400: bad request\n");
}

TEST(AuthenticatedRoute, TokenGoesOnlyToTheCloudHost) {
  CleanConfig clean;
  StubServer server;
  ScopedEnv cloud_base("TVL_CLOUD_BASE_URL", server.base_url().c_str());
  ScopedEnv proxy("LLM_PROXY_URL", (server.url("/auth/proxy/llm") + "/").c_str());
  ScopedEnv model("LLM_MODEL", "m");
  // The request goes to the proxy URL itself, minus its trailing slash. Nothing such as
  // /chat/completions is appended on this route.
  server.on("POST", "/auth/proxy/llm", json_reply(200, content_reply("ok")));
  tvl::providers::CloudManager cloud;
  cloud.set_token("session-token");
  Built b = build(cloud);
  ASSERT_TRUE(b.client) << b.error;
  tvl::test::capture_output([&] { EXPECT_EQ(b.client->translate("x"), "ok"); });
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer session-token");
}

class FakeLocal : public tvl::translation::LocalChatProvider {
 public:
  std::vector<Json> bodies;
  // A test can swap the reply between calls, because each call returns the current value.
  Json reply = Json::parse(content_reply("Hallo"));
  std::string chat_model() const override { return "local-model"; }
  std::string chat_base_url() const override { return "http://127.0.0.1:1/v1"; }
  std::vector<std::string> chat_secrets() const override { return {"sk-local"}; }
  Json chat_completions(const Json& body) override {
    bodies.push_back(body);
    return reply;
  }
};

TEST(LocalRoute, OneProviderCallWithTheConfiguredModel) {
  CleanConfig clean;
  auto local = std::make_shared<FakeLocal>();
  tvl::providers::CloudManager cloud;
  Built b = build(cloud, LLMTranslatorOptions{std::nullopt, std::nullopt, std::nullopt, local});
  ASSERT_TRUE(b.client);
  // The local route is silent on construction, even though no key and no model are configured.
  EXPECT_EQ(b.out, "");
  EXPECT_TRUE(b.client->local_mode());
  EXPECT_EQ(b.client->config().model, "local-model");
  EXPECT_EQ(b.client->config().base_url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(b.client->local_provider_secrets(), (std::vector<std::string>{"sk-local"}));

  // The URL and the three allowed attempts have no effect on the local route: the provider is
  // called once, and its JSON comes back unchanged as the response. The caller's model gives way
  // to the provider's.
  auto response = b.client->post_with_model_fallback("ignored", {{"model", "caller"}}, {1, 1}, 3, "X");
  EXPECT_EQ(response.json(), local->reply);
  ASSERT_EQ(local->bodies.size(), 1u);
  EXPECT_EQ(local->bodies[0]["model"], "local-model");

  // Once the thinking block and the spaces are removed nothing is left. The cloud route returns ""
  // for a blank reply, but the local route raises.
  local->reply = Json::parse(content_reply("<think>x</think>  "));
  try {
    tvl::test::capture_output([&] { b.client->translate("Hi", "German"); });
    ADD_FAILURE() << "no error";
  } catch (const tvl::providers::local::LocalProviderError& e) {
    EXPECT_EQ(e.code, "LOCAL_RESPONSE_INVALID");
    EXPECT_EQ(e.message, "本地语言模型返回了空翻译。");
  }

  tvl::providers::CloudManager cloud2;
  // A second clean set, so that the two variables below are the ones that decide the cloud
  // client's route.
  CleanConfig clean2;
  ScopedEnv key("SILICONFLOW_API_KEY", "K");
  ScopedEnv model("LLM_MODEL", "m");
  Built cloud_client = build(cloud2);
  ASSERT_TRUE(cloud_client.client);
  EXPECT_TRUE(cloud_client.client->local_provider_secrets().empty());
}

}  // namespace

namespace {

// The route record on its own: resolving prints nothing; the record names its
// route, describes it and validates it; the factory gives the local engine
// the provider's secrets and the cloud engine none.
TEST(LlmRoutes, ConfigResolvesDescribesAndValidates) {
  using Route = tvl::translation::LlmConfig::Route;
  // Route and description are expected for invalid rows too, since resolving and describing must
  // work before validation has refused anything.
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool token;
    Route route;
    std::string description;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"LLM_PROXY_URL", "https://api.cloud.example/proxy/llm"}, {"LLM_MODEL", "m"}}, true, Route::kEcsProxy,
       "LLM Routing through authenticated ECS proxy", "<no error>"},
      {{{"LLM_PROXY_URL", "https://api.cloud.example/proxy/llm"}, {"LLM_MODEL", "m"}}, false, Route::kEcsProxy,
       "LLM Routing through authenticated ECS proxy", "Authenticated ECS LLM proxy requires a user session token."},
      {{{"DEEPGRAM_PROXY_URL", "https://edge.example"}}, false, Route::kEdgeProxy,
       "LLM Routing through legacy edge proxy", "LLM Configuration incomplete."},
      {{{"SILICONFLOW_API_KEY", "K"}, {"LLM_MODEL", "m"}}, false, Route::kDirect, "", "<no error>"},
      {{{"SILICONFLOW_API_KEY", "K"}}, false, Route::kDirect, "", "LLM Configuration incomplete."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description + " / " + c.error);
    CleanConfig clean;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // Set after CleanConfig, as in the construction table, so a row's values are not cleared
    // again.
    for (const auto& [k, v] : c.env) env.push_back(std::make_unique<ScopedEnv>(k, v.c_str()));
    tvl::providers::CloudManager cloud;
    if (c.token) cloud.set_token("T");
    tvl::translation::LlmConfig config;
    const std::string resolve_out = tvl::test::capture_output([&] {
                                      config = tvl::translation::LlmConfig::resolve({}, cloud);
                                    }).out;
    // Resolving returns the route without printing it. The routing lines in the construction logs
    // have to come from a later step.
    EXPECT_EQ(resolve_out, "");
    EXPECT_EQ(config.route, c.route);
    EXPECT_EQ(config.describe(), c.description);
    std::string error;
    // Validation may print its own error lines. They are captured to keep the test output quiet
    // and are not compared here.
    tvl::test::capture_output([&] { error = tvl::test::error_of([&] { config.validate(cloud); }); });
    EXPECT_EQ(error, c.error);
    // An engine is built just for rows that validate, and for the cloud routes it has no provider
    // secrets to report.
    if (error == "<no error>") {
      EXPECT_TRUE(tvl::translation::make_chat_engine(config, cloud, nullptr)->secrets().empty());
    }
  }

  tvl::translation::LLMTranslatorOptions options;
  // Giving a provider is enough to select the local route, and the model name then comes from it.
  options.local_provider = std::make_shared<FakeLocal>();
  tvl::providers::CloudManager cloud;
  const auto local = tvl::translation::LlmConfig::resolve(options, cloud);
  EXPECT_EQ(local.route, Route::kLocal);
  EXPECT_EQ(local.model, "local-model");
  EXPECT_EQ(local.describe(), "");
  // The local route validates without a key, a session token or a configured model.
  EXPECT_EQ(tvl::test::error_of([&] { local.validate(cloud); }), "<no error>");
  EXPECT_EQ(tvl::translation::make_chat_engine(local, cloud, nullptr)->secrets(),
            (std::vector<std::string>{"sk-local"}));
}

}  // namespace
