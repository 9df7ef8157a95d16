#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "providers/local/errors.hpp"
#include "main/local_actions.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "providers/local/openai_compatible.hpp"
#include "support/raw_listener.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

using tvl::Json;
using tvl::providers::local::LocalOpenAIProvider;
using tvl::providers::local::LocalProviderConfig;
using tvl::test::make_reply;
using tvl::test::StubServer;

namespace {

// The stage follows from the protocol: "openai" gives "llm", anything else gives "tts". The model
// m1 and the key sk-live are written out in the wanted requests and results below, so a change
// here breaks those texts.
tvl::providers::local::LocalProviderConfig config_for(const std::string& base_url, const std::string& protocol = "openai") {
  tvl::providers::local::LocalProviderConfig c;
  c.stage = protocol == "openai" ? "llm" : "tts";
  c.protocol = protocol;
  c.base_url = base_url;
  c.model = "m1";
  c.api_key = "sk-live";
  c.timeout_sec = 5;
  return c;
}

// Runs the body and flattens the outcome to one string: "ok", or the code and the message joined
// by a bar, with the user detail as a third part if there is one. A 429 reply saying "slow down"
// gives "LOCAL_BUSY|本地服务请求失败（HTTP 429）。|slow down". An exception not derived from std::exception
// passes through.
std::string failure(const std::function<void()>& body) {
  try {
    body();
    return "ok";
  } catch (const std::exception& e) {
    Json r = tvl::providers::local::local_error_result(e);
    std::string out = r["code"].get<std::string>() + "|" + r["error"].get<std::string>();
    if (r.contains("user_detail")) out += "|" + r["user_detail"].get<std::string>();
    return out;
  }
}

// Removal sits in the destructor so that it also happens when a fatal assertion returns early from
// the test. Do not copy an instance: each copy would remove the same path.
struct TempDir {
  std::string path = tvl::fs::make_temp_dir("tvl-local-provider-");
  ~TempDir() { tvl::fs::remove_all(path); }
};

}  // namespace

TEST(LocalProvider, ChatCompletionsSendsOnlyAllowedKeys) {
  StubServer stub;
  stub.on("POST", "/v1/chat/completions",
          make_reply(200, R"({"id": "c1", "choices": [{"message": {"content": "你好"}}], "usage": {"t": 1}})", {},
                     "application/json"));
  tvl::providers::local::LocalOpenAIProvider provider(config_for(stub.url("/v1")));
  struct Case {
    Json payload;
    std::string body;
  };
  const std::vector<Case> cases = {
      {Json{{"stream", true}, {"model", "other"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "é"}}})},
            {"tools", Json::array()}},
       R"({"stream": false, "model": "m1", "messages": [{"role": "user", "content": "\u00e9"}]})"},
      {Json{{"tools", 1}, {"x", 2}}, R"({"model": "m1", "stream": false})"},
      {Json{{"temperature", 0.2}, {"top_p", 1}, {"max_tokens", 5}, {"seed", 3}, {"stop", "\n"},
            {"frequency_penalty", 0}, {"presence_penalty", 0}, {"response_format", Json{{"type", "json_object"}}}},
       R"({"temperature": 0.2, "top_p": 1, "max_tokens": 5, "seed": 3, "stop": "\n", "frequency_penalty": 0, "presence_penalty": 0, "response_format": {"type": "json_object"}, "model": "m1", "stream": false})"},
  };
  for (const auto& c : cases) {
    stub.clear_requests();
    tvl::providers::local::JsonResponse reply = provider.chat_completions(c.payload);
    EXPECT_EQ(reply.status_code, 200);
    // On success the text stays empty although a body arrived; the parsed reply is reached through
    // json().
    EXPECT_EQ(reply.text(), "");
    EXPECT_EQ(reply.json()["usage"]["t"], 1);  // the whole reply
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-live");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  }
}

TEST(LocalProvider, ChatCompletionsReplyChecks) {
  StubServer stub;
  tvl::providers::local::LocalOpenAIProvider provider(config_for(stub.base_url()));
  // The two messages separate a reply in which the path to content breaks off from one in which
  // content is there but is not a string. A null content belongs to the second kind.
  const std::string kMissing = "LOCAL_RESPONSE_INVALID|本地语言模型响应缺少 choices[0].message.content。";
  const std::string kNotText = "LOCAL_RESPONSE_INVALID|本地语言模型返回的 content 不是文本。";
  // The part after the last bar is the detail shown to the user. For a malformed reply it is the
  // reply body, for content that echoes the key it is the content alone, and the key is redacted
  // in both. An object with the key "0" does not pass for a choices array, while an empty string
  // is valid content.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"choices": []})", kMissing + R"(|{"choices": []})"},
      {R"({"choices": {"0": {"message": {"content": "x"}}}})", kMissing + R"(|{"choices": {"0": {"message": {"content": "x"}}}})"},
      {R"({"choices": ["x"]})", kMissing + R"(|{"choices": ["x"]})"},
      {R"({"choices": [{"message": "x"}]})", kMissing + R"(|{"choices": [{"message": "x"}]})"},
      {R"({"choices": [{"message": {}}]})", kMissing + R"(|{"choices": [{"message": {}}]})"},
      {R"({"other": 1})", kMissing + R"(|{"other": 1})"},
      {R"({"choices": [{"message": {"content": null}}]})", kNotText + R"(|{"choices": [{"message": {"content": null}}]})"},
      {R"({"choices": [{"message": {"content": 5}}]})", kNotText + R"(|{"choices": [{"message": {"content": 5}}]})"},
      {R"({"choices": [{"message": {"content": ""}}]})", "ok"},
      {R"({"choices": [{"message": {"content": "key is sk-live!"}}]})",
       "LOCAL_RESPONSE_INVALID|本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。|key is [REDACTED]!"},
      // A reply without content that echoes the key shows it redacted.
      {R"({"error": "bad key sk-live"})", kMissing + R"(|{"error": "bad key [REDACTED]"})"},
  };
  for (const auto& [body, want] : cases) {
    // Scripting the same route again has to replace the earlier reply, or later cases would be
    // checked against the first body.
    stub.on("POST", "/chat/completions", make_reply(200, body, {}, "application/json"));
    EXPECT_EQ(failure([&] { provider.chat_completions(Json::object()); }), want) << body;
  }
}

TEST(LocalProvider, SynthesizeChecksBeforeSending) {
  StubServer stub;
  TempDir dir;
  const std::string ref = tvl::paths::join(dir.path, "ref one.wav");
  tvl::fs::write_file_atomic(ref, "RIFFref");
  const std::string out = tvl::paths::join(dir.path, "out.wav");
  tvl::providers::local::LocalProviderConfig list = config_for(stub.base_url(), "tvl_tts_v1");
  list.language_capability.mode = "list";
  list.language_capability.items = {{"English", "en", ""}};
  // Text and reference are optional so that the table can tell an absent value from an empty or
  // blank one; the provider must refuse both.
  struct Case {
    tvl::providers::local::LocalProviderConfig config;
    std::optional<std::string> text;
    std::string language;
    std::optional<std::string> reference;
    std::string want;
  };
  // Most cases have a single fault, so the message shows which check fired. The last one has two,
  // an undeclared language and a missing reference file, and the wanted error shows that the
  // language is judged before the file is read.
  const std::vector<Case> cases = {
      {config_for(stub.base_url(), "tvl_tts_v1"), std::string("   "), "", ref, "LOCAL_INPUT_INVALID|待配音文本不能为空。"},
      {config_for(stub.base_url(), "tvl_tts_v1"), std::nullopt, "", ref, "LOCAL_INPUT_INVALID|待配音文本不能为空。"},
      {config_for(stub.base_url(), "openai"), std::string("hi"), "", ref,
       "LOCAL_CAPABILITY_MISMATCH|本地 TTS 仅支持具备参考音频克隆能力的 TVL TTS v1 协议。"},
      {config_for(stub.base_url(), "tvl_tts_v1"), std::string("hi"), "", std::nullopt,
       "LOCAL_CAPABILITY_MISMATCH|本地克隆配音缺少参考音频。"},
      {config_for(stub.base_url(), "tvl_tts_v1"), std::string("hi"), "", std::string(""),
       "LOCAL_CAPABILITY_MISMATCH|本地克隆配音缺少参考音频。"},
      {config_for(stub.base_url(), "tvl_tts_v1"), std::string("hi"), "", dir.path + "/missing.wav",
       "LOCAL_INPUT_INVALID|无法读取本地配音参考音频。"},
      {list, std::string("hi"), "French", dir.path + "/missing.wav",
       "LOCAL_LANGUAGE_UNSUPPORTED|当前本地配置未声明支持“French”，请检查语言映射。"},
  };
  for (const auto& c : cases) {
    tvl::providers::local::LocalOpenAIProvider provider(c.config);
    EXPECT_EQ(failure([&] { provider.synthesize(c.text, out, c.language, "", c.reference); }), c.want);
  }
  // The checks have to come before any traffic or file work: after all the cases the service has
  // seen nothing and no output file exists.
  EXPECT_EQ(stub.request_count(), 0u);
  EXPECT_FALSE(tvl::paths::exists(out));
}

TEST(LocalProvider, SynthesizeFormAndAudioReply) {
  StubServer stub;
  TempDir dir;
  const std::string ref = tvl::paths::join(dir.path, "ref one.wav");
  // The explicit length of 8 keeps the zero byte and what follows it; built from the bare literal,
  // the string would end after RIFF.
  tvl::fs::write_file_atomic(ref, std::string("RIFF\0ref", 8));
  tvl::providers::local::LocalProviderConfig config = config_for(stub.base_url(), "tvl_tts_v1");
  config.response_format = "";
  // The call below asks for "english" and the form must carry "en-US", so the item is found
  // regardless of case and its request value is sent. The mode is left at its default here, unlike
  // in the test above.
  config.language_capability.items = {{"English", "en-US", ""}};
  tvl::providers::local::LocalOpenAIProvider provider(config);

  stub.on("POST", "/tts/generate", make_reply(200, "AUDIO1", {}, "audio/wav"));
  // The directories new and sub do not exist yet, so synthesize has to create them.
  const std::string out = tvl::paths::join(dir.path, "new/sub/out.wav");
  provider.synthesize(std::string("  Hello  "), out, "english", "", ref);
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  std::vector<std::string> fields;
  // A file part is shown by its file name and other parts by their content, so one comparison
  // covers names, values and order. The text must arrive with its outer blanks, even though a text
  // of blanks alone is refused.
  for (const auto& p : seen[0].parts) fields.push_back(p.name + "=" + (p.filename.empty() ? p.content : p.filename));
  EXPECT_EQ(fields, (std::vector<std::string>{"protocol_version=1", "model=m1", "text=  Hello  ", "language=en-US",
                                              "response_format=wav", "prompt_text=", "reference_audio=ref one.wav"}));
  EXPECT_EQ(seen[0].parts.back().content_type, "audio/wav");
  EXPECT_EQ(seen[0].parts.back().content, std::string("RIFF\0ref", 8));
  EXPECT_EQ(tvl::fs::read_file(out), "AUDIO1");
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The clip must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Content types: text and JSON are refused and leave the old clip whole.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"Application/JSON; charset=utf-8", "LOCAL_RESPONSE_INVALID|本地语音服务返回了文本而不是音频。|not sk-live"},
      {"text/plain", "LOCAL_RESPONSE_INVALID|本地语音服务返回了文本而不是音频。|not sk-live"},
      {"audio/mpeg", "ok"},
      {"application/octet-stream", "ok"},
  };
  // The order of the table matters: the refused types come first, while the file still holds
  // AUDIO1, and the accepted ones then overwrite it. The type is recognised despite capitals and a
  // charset parameter. An accepted body is written byte for byte, even when it happens to contain
  // the key.
  for (const auto& [type, want] : types) {
    stub.on("POST", "/tts/generate", make_reply(200, "not sk-live", {}, type));
    std::string got = failure([&] { provider.synthesize(std::string("x"), out, "", "p", ref); });
    if (want != "ok") {
      EXPECT_EQ(got, "LOCAL_RESPONSE_INVALID|本地语音服务返回了文本而不是音频。|not [REDACTED]") << type;
      EXPECT_EQ(tvl::fs::read_file(out), "AUDIO1");
    } else {
      EXPECT_EQ(got, "ok") << type;
      EXPECT_EQ(tvl::fs::read_file(out), "not sk-live");
    }
  }
  // Neither the refused nor the accepted replies may leave a temporary file beside the clip.
  EXPECT_EQ(tvl::test::files_in(tvl::paths::dirname(out)), std::vector<std::string>{"out.wav"});

  // No content type at all is accepted.
  tvl::test::RawListener raw(tvl::test::RawScript{tvl::test::RawScript::Mode::Send,
                                                  "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nRAW", {}, ""});
  // The raw listener sends a hand-written header block, which is how a reply without a
  // Content-Type line is produced here.
  tvl::providers::local::LocalOpenAIProvider bare(config_for(raw.base_url(), "tvl_tts_v1"));
  bare.synthesize(std::string("x"), out, "", "", ref);
  EXPECT_EQ(tvl::fs::read_file(out), "RAW");

  // A target that cannot be replaced raises the file-system error and leaves
  // no temporary file.
  const std::string blocked = tvl::paths::join(dir.path, "blocked");
  // The target is a directory with something in it, so a file cannot take its place, and the
  // failure comes after the audio has been received.
  tvl::fs::make_dirs(tvl::paths::join(blocked, "inner"));
  stub.on("POST", "/tts/generate", make_reply(200, "AUDIO2", {}, "audio/wav"));
  EXPECT_THROW(provider.synthesize(std::string("x"), blocked, "", "", ref), std::system_error);
  // The listing names directories as well as files, so a leftover next to the blocked target would
  // show up as a fourth entry.
  EXPECT_EQ(tvl::test::files_in(dir.path), (std::vector<std::string>{"blocked", "new", "ref one.wav"}));
}

TEST(LocalProvider, ProbeUrls) {
  StubServer stub;
  stub.on("GET", "/v1/models", make_reply(200, "{}", {}, "application/json"));
  stub.on("GET", "/models", make_reply(200, "{}", {}, "application/json"));
  stub.on("GET", "/api/tts/generate/capabilities", make_reply(200, "{}", {}, "application/json"));
  stub.on("GET", "/api/custom/tts/capabilities", make_reply(200, "{}", {}, "application/json"));
  struct Case {
    std::string protocol, base_path, endpoint_path, want_path;
  };
  // An endpoint path that ends the base address is taken off before /models is added:
  // /v1/chat/completions becomes /v1/models, and /v1//chat with "chat" does too. An endpoint that
  // is not at the end, such as /other, changes nothing. For tvl_tts_v1 the endpoint is added
  // instead, then /capabilities: /api with /custom/tts/ gives /api/custom/tts/capabilities, and
  // without an endpoint /tts/generate is used.
  const std::vector<Case> cases = {
      {"openai", "/v1/", "", "/v1/models"},
      {"openai", "/v1/chat/completions", "/chat/completions", "/v1/models"},
      {"openai", "/v1//chat", "chat", "/v1/models"},
      {"openai", "", "/v1/chat/completions", "/models"},
      {"openai", "/v1", "/other", "/v1/models"},
      {"tvl_tts_v1", "/api", "", "/api/tts/generate/capabilities"},
      {"tvl_tts_v1", "/api", "/custom/tts/", "/api/custom/tts/capabilities"},
  };
  for (const auto& c : cases) {
    stub.clear_requests();
    tvl::providers::local::LocalProviderConfig config = config_for(stub.base_url() + c.base_path, c.protocol);
    config.endpoint_path = c.endpoint_path;
    tvl::providers::local::LocalOpenAIProvider provider(config);
    provider.probe();
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, c.want_path) << c.base_path << " " << c.endpoint_path;
    EXPECT_EQ(seen[0].body, "");
  }
}

TEST(LocalProvider, ProbeResults) {
  StubServer stub;
  Json many = Json::array();
  for (int i = 0; i < 250; ++i) many.push_back(Json{{"id", "m" + std::to_string(i)}});
  // Covers odd entries in one list. The null id, the entry without an id and the bare string are
  // skipped; 42 becomes "42", true becomes "True", 300 letters are cut to 256, and the repeated m1
  // is kept twice.
  Json mixed = Json::array({Json{{"id", nullptr}}, Json{{"name", "x"}}, "m9", Json{{"id", 42}},
                            Json{{"id", std::string(300, 'z')}}, Json{{"id", true}}, Json{{"id", "m1"}}, Json{{"id", "m1"}}});
  const std::string kUnknown = R"("language_capability": {"mode": "unknown", "source": "advertised", "items": []})";
  struct Case {
    std::string protocol;
    Json reply;
    std::string want;
  };
  // An empty model list counts the configured model as available, since nothing speaks against it.
  // Otherwise the match is exact: "M1" and " m1" are not m1. The languages object is looked up in
  // capabilities first and at the top level only if capabilities has no such key; a null there
  // gives "unknown" even though the top level says "all". The source is reported as "advertised"
  // although one reply claims "manual".
  const std::vector<Case> cases = {
      {"openai", Json::object(),
       R"({"success": true, "stage": "llm", "protocol": "openai", "models": [], "configured_model_available": true})"},
      {"openai", Json{{"data", Json::object()}, {"languages", Json{{"mode", "all"}, {"items", Json::array()}}}},
       R"({"success": true, "stage": "llm", "protocol": "openai", "models": [], "configured_model_available": true})"},
      {"openai", Json{{"data", Json::array({Json{{"id", "M1"}}, Json{{"id", " m1"}}})}},
       R"({"success": true, "stage": "llm", "protocol": "openai", "models": ["M1", " m1"], "configured_model_available": false})"},
      {"openai", Json{{"data", mixed}},
       R"({"success": true, "stage": "llm", "protocol": "openai", "models": ["42", ")" + std::string(256, 'z') +
           R"(", "True", "m1", "m1"], "configured_model_available": true})"},
      {"tvl_tts_v1", Json::object(),
       R"({"success": true, "stage": "tts", "protocol": "tvl_tts_v1", "models": [], "configured_model_available": true, )" +
           kUnknown + "}"},
      {"tvl_tts_v1",
       Json{{"capabilities", Json{{"engine", "x"}}},
            {"languages", Json{{"mode", "list"}, {"source", "manual"},
                               {"items", Json::array({Json{{"language", "English"}, {"requestValue", "en"}},
                                                      Json{{"language", "中文"}, {"request_value", "zh"}, {"label", "普通话"}}})}}}},
       R"({"success": true, "stage": "tts", "protocol": "tvl_tts_v1", "models": [], "configured_model_available": true, "language_capability": {"mode": "list", "source": "advertised", "items": [{"language": "English", "request_value": "en"}, {"language": "中文", "request_value": "zh", "label": "普通话"}]}})"},
      {"tvl_tts_v1",
       Json{{"capabilities", Json{{"languages", nullptr}}},
            {"languages", Json{{"mode", "all"}, {"items", Json::array()}}}},
       R"({"success": true, "stage": "tts", "protocol": "tvl_tts_v1", "models": [], "configured_model_available": true, )" +
           kUnknown + "}"},
      {"tvl_tts_v1",
       Json{{"capabilities", Json{{"languages", Json{{"mode", "all"}, {"items", Json::array()}}}}},
            {"data", Json::array({Json{{"id", "m1"}}})}},
       R"({"success": true, "stage": "tts", "protocol": "tvl_tts_v1", "models": ["m1"], "configured_model_available": true, "language_capability": {"mode": "all", "source": "advertised", "items": []}})"},
  };
  for (const auto& c : cases) {
    stub.on("GET", c.protocol == "openai" ? "/models" : "/tts/generate/capabilities",
            make_reply(200, c.reply.dump(), {}, "application/json"));
    tvl::providers::local::LocalOpenAIProvider provider(config_for(stub.base_url(), c.protocol));
    EXPECT_EQ(tvl::pyjson::dumps(provider.probe()), c.want) << c.reply.dump();
  }
  // The first 200 entries only.
  stub.on("GET", "/models", make_reply(200, Json{{"data", many}}.dump(), {}, "application/json"));
  tvl::providers::local::LocalOpenAIProvider provider(config_for(stub.base_url()));
  Json result = provider.probe();
  // The stub offers m0 to m249, so a cap of 200 ends the list at m199. The configured m1 lies
  // within it and is still found.
  EXPECT_EQ(result["models"].size(), 200u);
  EXPECT_EQ(result["models"].back(), "m199");
  EXPECT_EQ(result["configured_model_available"], true);
}

TEST(LocalProvider, ProbeFailures) {
  StubServer stub;
  tvl::providers::local::LocalProviderConfig config = config_for(stub.base_url(), "tvl_tts_v1");
  // Header values count as credentials, so tok-9 must be caught and redacted in the same way as
  // the key.
  config.headers = {{"X-Token", "tok-9"}};
  tvl::providers::local::LocalOpenAIProvider provider(config);
  // A language list without a mode is malformed. A credential inside the language list is refused
  // with no detail at all, while one inside a model id is refused with the redacted id as detail.
  // The last case is valid JSON but an array at the top.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"languages": {"items": []}})", "LOCAL_RESPONSE_INVALID|本地服务声明的语言能力格式无效。"},
      {R"({"languages": {"mode": "all", "items": [{"language": "en", "request_value": "tok-9"}]}})",
       "LOCAL_RESPONSE_INVALID|本地服务声明的语言能力包含已配置凭据，已拒绝显示。"},
      {R"({"data": [{"id": "leak-sk-live"}]})",
       "LOCAL_RESPONSE_INVALID|本地服务响应包含已配置的凭据，已拒绝写入字幕或工程。|leak-[REDACTED]"},
      {R"([1])", "LOCAL_RESPONSE_INVALID|本地服务 JSON 顶层必须是对象。|[1]"},
  };
  for (const auto& [body, want] : cases) {
    stub.on("GET", "/tts/generate/capabilities", make_reply(200, body, {}, "application/json"));
    EXPECT_EQ(failure([&] { provider.probe(); }), want) << body;
  }
  stub.on("GET", "/tts/generate/capabilities", make_reply(401, "denied for sk-live and tok-9", {}, "text/plain"));
  EXPECT_EQ(failure([&] { provider.probe(); }),
            "LOCAL_AUTH_FAILED|本地服务请求失败（HTTP 401）。|denied for [REDACTED] and [REDACTED]");
  // Closing twice must be harmless, so the second call may neither throw nor crash.
  provider.close();
  provider.close();
}

TEST(LocalProvider, ChatModelForTheTranslationClient) {
  StubServer stub;
  stub.on("POST", "/chat/completions",
          make_reply(200, R"({"choices": [{"message": {"content": "ok"}}], "x": 1})", {}, "application/json"));
  tvl::providers::local::LocalProviderConfig config = config_for(stub.base_url());
  config.headers = {{"X-T", "tok"}};
  auto chat = tvl::main::local_chat_provider(std::make_shared<tvl::providers::local::LocalOpenAIProvider>(config));
  EXPECT_EQ(chat->chat_model(), "m1");
  EXPECT_EQ(chat->chat_base_url(), stub.base_url());
  // The key comes first, then the header values; the header names are not part of the list.
  EXPECT_EQ(chat->chat_secrets(), (std::vector<std::string>{"sk-live", "tok"}));
  // The caller's model name must give way to the configured one, and the whole reply comes back,
  // here seen by its extra field x. The request body checked next shows m1 in the place of
  // cloud-model, with stream added at the end.
  EXPECT_EQ(chat->chat_completions(Json{{"model", "cloud-model"}, {"messages", Json::array()}})["x"], 1);
  EXPECT_EQ(stub.requests().at(0).body, R"({"model": "m1", "messages": [], "stream": false})");
  stub.on("POST", "/chat/completions", make_reply(429, "slow down", {}, "text/plain"));
  // An HTTP failure must reach the translation client as the provider's own error, with its code
  // and detail intact.
  EXPECT_EQ(failure([&] { chat->chat_completions(Json::object()); }),
            "LOCAL_BUSY|本地服务请求失败（HTTP 429）。|slow down");
}
