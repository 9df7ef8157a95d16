/*
 * Checks how a local provider configuration is parsed from raw bytes, JSON documents and a pipe,
 * down to the exact refusal text. Many rows start from provider(), a small object that passes,
 * change a key or two, wrap it with document() and compare the string from outcome(). Where single
 * fields matter, parsed() returns the configuration itself. These helpers pass an in-process
 * resolver, while the stream test calls the reader without one. A document can break several rules
 * at once, so the expected messages also fix the order of the checks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "providers/local/errors.hpp"
#include "providers/local/config.hpp"

using tvl::Json;
using tvl::providers::local::LocalProviderConfig;

namespace {

// Includes the separator after the code, so appending a message gives exactly the refusal string
// that outcome() builds.
const std::string kMismatch = "LOCAL_CAPABILITY_MISMATCH|";

// Answers lookups without touching the network. A host other than localhost resolves to itself, so
// a literal keeps its own address. It reports success every time, so no refusal seen through
// outcome() can come from a failed lookup.
bool loopback_resolver(const std::string& host, const std::string&, std::vector<std::string>& out) {
  out = {host == "localhost" ? "127.0.0.1" : host};
  return true;
}

// The default address ends in a slash and the accepted results show none, so rows that keep this
// address also check that the slash is dropped.
Json provider(Json extra = Json::object()) {
  Json p = {{"model", "m1"}, {"base_url", "http://127.0.0.1:8080/v1/"}};
  // Assigning by key lets extra replace a default: {"model", ""} turns "m1" into an empty model. A
  // null is stored and the key stays present, which the voice rows depend on.
  for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
  return p;
}

// The version is fixed at 1, so rows about other versions have to spell out their JSON text.
Json document(Json provider_value, const Json& stage = "llm") {
  return Json{{"schema_version", 1}, {"stage", stage}, {"provider", std::move(provider_value)}};
}

// Folds both results into one string so that a table can hold either: "= stage protocol base_url"
// when accepted, "code|message" when refused. Each refusal that passes through here is also
// checked to carry no user detail and no HTTP status.
std::string outcome(const std::string& bytes, const std::optional<std::string>& stage = std::nullopt) {
  try {
    tvl::providers::local::LocalProviderConfig c = tvl::providers::local::parse_local_provider_config(bytes, stage, loopback_resolver);
    return "= " + c.stage + " " + c.protocol + " " + c.base_url;
  } catch (const tvl::providers::local::LocalProviderError& e) {
    EXPECT_EQ(e.user_detail, "");
    EXPECT_FALSE(e.http_status.has_value());
    return e.code + "|" + e.message;
  }
}

std::string outcome(const Json& doc, const std::optional<std::string>& stage = std::nullopt) {
  return outcome(doc.dump(), stage);
}

// Meant for documents that should be accepted: a refusal is not caught here, so it leaves the test
// as an exception and fails it.
tvl::providers::local::LocalProviderConfig parsed(const Json& doc) {
  return tvl::providers::local::parse_local_provider_config(doc.dump(), std::nullopt, loopback_resolver);
}

// A document of exactly `size` bytes (padded inside an ignored key).
std::string document_of_size(std::size_t size) {
  // The padding fills whatever head and tail leave over. The size must be at least their combined
  // length, or the unsigned subtraction wraps round to a huge count.
  std::string head = R"({"schema_version": 1, "stage": "llm", "provider": {"model": "m", "base_url": "http://localhost:1"}, "pad": ")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

// Every row breaks one check and, where it can, later ones too: the first
// failing check decides.
TEST(ProviderEnvelope, OrderedChecks) {
  // Fails on protocol, model and address together. Only the protocol message is expected, which
  // places that check before the other two.
  const Json bad_everything = {{"protocol", "grpc"}, {"model", ""}, {"base_url", "http://evil:1"}};
  // The request_value repeats the "sk-1" that two rows set as API key or as header value, so the
  // capability itself would give a credential away.
  const Json cred_cap = {{"mode", "all"}, {"source", "manual"},
                         {"items", Json::array({Json{{"language", "en"}, {"request_value", "sk-1"}}})}};
  // Read downwards, the rows give the order of checks: readable bytes, version, stage, provider
  // object, protocol, protocol for the stage, voice, model, endpoint path, API key, response
  // format, headers, language capability, credentials inside it, and last the address. The number
  // 1.0 passes as version 1, since that row fails on its stage, but the string "1" does not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", kMismatch + "无法读取本地服务配置。"},
      {"{", kMismatch + "无法读取本地服务配置。"},
      {"\xEF\xBB\xBF{}", kMismatch + "无法读取本地服务配置。"},
      {"{\"a\": \"\xff\"}", kMismatch + "无法读取本地服务配置。"},
      {"[]", kMismatch + "不支持的本地服务配置版本。"},
      {R"({"stage": "llm"})", kMismatch + "不支持的本地服务配置版本。"},
      {R"({"schema_version": 2, "stage": "llm"})", kMismatch + "不支持的本地服务配置版本。"},
      {R"({"schema_version": "1", "stage": "llm"})", kMismatch + "不支持的本地服务配置版本。"},
      {R"({"schema_version": 1.0, "stage": "video", "provider": {}})", kMismatch + "本地服务配置与当前处理阶段不匹配。"},
      {R"({"schema_version": 1, "provider": {}})", kMismatch + "本地服务配置与当前处理阶段不匹配。"},
      {R"({"schema_version": 1, "stage": "llm"})", kMismatch + "本地服务配置缺少 provider。"},
      {R"({"schema_version": 1, "stage": "llm", "provider": "x"})", kMismatch + "本地服务配置缺少 provider。"},
      {document(bad_everything).dump(), kMismatch + "当前版本不支持所选本地服务协议。"},
      {document(bad_everything, "tts").dump(), kMismatch + "当前版本不支持所选本地服务协议。"},
      {document(provider({{"protocol", "tvl_tts_v1"}, {"model", ""}})).dump(),
       kMismatch + "当前阶段只支持 OpenAI-compatible 协议。"},
      {document(provider({{"model", ""}}), "tts").dump(),
       kMismatch + "本地 TTS 仅支持具备参考音频克隆能力的 TVL TTS v1 协议。"},
      {document(provider({{"protocol", "tvl-tts-v1"}, {"voice", Json()}, {"model", ""}}), "tts").dump(),
       kMismatch + "克隆配音不接受固定音色 voice 配置。"},
      {document(provider({{"model", "   "}, {"endpoint_path", "x"}})).dump(), "LOCAL_MODEL_NOT_FOUND|请配置本地模型名称。"},
      {document(provider({{"model", 0}})).dump(), "LOCAL_MODEL_NOT_FOUND|请配置本地模型名称。"},
      {document(provider({{"endpoint_path", "api/chat"}, {"api_key", "a\nb"}})).dump(),
       "LOCAL_ENDPOINT_FORBIDDEN|自定义接口路径格式无效。"},
      {document(provider({{"api_key", "a\nb"}, {"response_format", "!"}})).dump(), kMismatch + "本地服务 API Key 格式无效。"},
      {document(provider({{"response_format", "mp3!"}, {"headers", Json::array()}})).dump(),
       kMismatch + "本地服务响应格式无效。"},
      {document(provider({{"headers", Json::array()}, {"language_capability", 5}})).dump(),
       kMismatch + "自定义请求头格式无效或数量过多。"},
      {document(provider({{"language_capability", 5}, {"base_url", "http://evil:1"}})).dump(),
       kMismatch + "本地服务语言能力配置无效。"},
      {document(provider({{"api_key", "sk-1"}, {"language_capability", cred_cap}, {"base_url", "http://evil:1"}})).dump(),
       kMismatch + "本地服务语言能力包含已配置凭据，已拒绝读取。"},
      {document(provider({{"headers", Json{{"X-T", "sk-1"}}}, {"language_capability", cred_cap}})).dump(),
       kMismatch + "本地服务语言能力包含已配置凭据，已拒绝读取。"},
      {document(provider({{"base_url", "http://192.168.1.5:8000"}})).dump(),
       "LOCAL_ENDPOINT_FORBIDDEN|为保护本机数据，当前版本只允许连接回环地址。"},
      {document(provider({{"base_url", Json()}})).dump(), "LOCAL_ENDPOINT_FORBIDDEN|请填写本地服务地址。"},
      {document(provider()).dump(), "= llm openai http://127.0.0.1:8080/v1"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(outcome(bytes), want) << bytes;
}

TEST(ProviderEnvelope, StageAndProtocol) {
  struct Case {
    Json stage;
    Json protocol;  // null: absent
    // Without a value, no particular stage is demanded and the document's own stage stands: "asr"
    // is refused when "llm" is expected and accepted when nothing is.
    std::optional<std::string> expected;
    std::string want;
  };
  // Stage and protocol are trimmed and compared without case, and hyphen and underscore spellings
  // of the TTS protocol give the same stored name. An empty string or false counts as no protocol
  // and falls back to openai.
  const std::vector<Case> cases = {
      {" LLM ", Json(), "llm", "= llm openai http://127.0.0.1:8080/v1"},
      {"asr", Json(), "llm", kMismatch + "本地服务配置与当前处理阶段不匹配。"},
      {"asr", Json(), std::nullopt, "= asr openai http://127.0.0.1:8080/v1"},
      {"llm", " OpenAI-Compatible ", std::nullopt, "= llm openai http://127.0.0.1:8080/v1"},
      {"tts", "tvl-tts-v1", "tts", "= tts tvl_tts_v1 http://127.0.0.1:8080/v1"},
      {"tts", "TVL_TTS_V1", std::nullopt, "= tts tvl_tts_v1 http://127.0.0.1:8080/v1"},
      {"llm", "tvl_tts_v1", std::nullopt, kMismatch + "当前阶段只支持 OpenAI-compatible 协议。"},
      {"asr", "whisper", std::nullopt, kMismatch + "当前版本不支持所选本地服务协议。"},
      {"tts", "openai", std::nullopt, kMismatch + "本地 TTS 仅支持具备参考音频克隆能力的 TVL TTS v1 协议。"},
      {"llm", "", std::nullopt, "= llm openai http://127.0.0.1:8080/v1"},
      {"llm", false, std::nullopt, "= llm openai http://127.0.0.1:8080/v1"},
  };
  for (const auto& c : cases) {
    Json p = provider();
    // Null marks a row whose key is left out altogether, while "" and false are really written
    // into the document.
    if (!c.protocol.is_null()) p["protocol"] = c.protocol;
    EXPECT_EQ(outcome(document(p, c.stage), c.expected), c.want) << c.stage.dump() << " " << c.protocol.dump();
  }
  // A voice key is only refused for clone synthesis.
  Json p = provider({{"voice", Json()}});
  EXPECT_EQ(outcome(document(p, "asr")), "= asr openai http://127.0.0.1:8080/v1");
}

TEST(ProviderEnvelope, FieldRules) {
  // Endpoint paths.
  for (const std::string path : {"api/chat", "/api/./x", "/api/%2e%2e/admin", "/api/%2E/x", "/api/..", "/api/chat?x=1",
                                 "/a#b", "/api/x://y", "/a\\b", "/a\r\nX: y", "/a\x01", "/a%zz/../b"}) {
    // Dot segments are refused in percent-encoded form too, as in /api/%2E/x, and a malformed
    // escape such as %zz does not hide a later "..".
    EXPECT_EQ(outcome(document(provider({{"endpoint_path", path}}))), "LOCAL_ENDPOINT_FORBIDDEN|自定义接口路径格式无效。")
        << path;
  }
  // Dots are harmless inside a longer segment such as "..x", and an encoded slash stays encoded.
  // The last row is cut to 512 characters, the leading slash plus 511 letters.
  const std::vector<std::pair<std::string, std::string>> accepted_paths = {
      {"/api/chat/completions", "/api/chat/completions"}, {"/api/%2Fx", "/api/%2Fx"}, {"/a%2", "/a%2"},
      {"/..x/y.", "/..x/y."}, {" /v1/x ", "/v1/x"}, {"/" + std::string(600, 'p'), "/" + std::string(511, 'p')}};
  for (const auto& [path, stored] : accepted_paths) {
    EXPECT_EQ(parsed(document(provider({{"endpoint_path", path}}))).endpoint_path, stored) << path;
  }

  // Concurrency as a whole number, clamped to 1..8.
  const std::vector<std::pair<Json, int>> concurrency = {
      {"4", 4},  {" +3 ", 3}, {20, 8},    {-3, 1},       {2.9, 2},      {"abc", 1}, {0, 1},      {"4.0", 1},
      {true, 1}, {false, 1},  {1e300, 8}, {-1e300, 1},   {"99999999999999999999999", 8}, {"-99999999999999999999", 1},
      {Json::array({4}), 1},  {7.999, 7}, {Json(), 1},
  };
  // Numbers lose their fraction, so 7.999 gives 7, but text must itself be a whole number, so
  // "4.0" falls back to 1. Values far beyond the int range still end at the nearer bound, 8 or 1.
  for (const auto& [value, want] : concurrency) {
    EXPECT_EQ(parsed(document(provider({{"max_concurrency", value}}))).max_concurrency, want) << value.dump();
  }
  EXPECT_EQ(parsed(document(provider())).max_concurrency, 1);

  // Api key: cut to 8192 code points before it is examined.
  EXPECT_EQ(parsed(document(provider({{"api_key", std::string(9000, 'k')}}))).api_key, std::string(8192, 'k'));
  // The newline is code point 8193, so the cut removes it before control characters are looked for
  // and the key is accepted.
  EXPECT_EQ(parsed(document(provider({{"api_key", std::string(8192, 'k') + "\n"}}))).api_key, std::string(8192, 'k'));
  // Blanks in a key are kept, at the ends as well, unlike in the path, format and model.
  EXPECT_EQ(parsed(document(provider({{"api_key", " sk 1 "}}))).api_key, " sk 1 ");
  EXPECT_EQ(parsed(document(provider({{"api_key", 12345}}))).api_key, "12345");
  // The explicit length 3 is needed because a string built from the bare literal would stop at the
  // NUL and hold just "a".
  for (const std::string& key : {std::string("a\rb"), std::string("a\0b", 3), std::string("a\x7f")}) {
    EXPECT_EQ(outcome(document(provider({{"api_key", key}}))), kMismatch + "本地服务 API Key 格式无效。");
  }

  // Response format.
  EXPECT_EQ(parsed(document(provider({{"response_format", " MP3 "}}))).response_format, "mp3");
  EXPECT_EQ(parsed(document(provider({{"response_format", std::string(40, 'a')}}))).response_format, std::string(32, 'a'));
  // Only a truly empty value takes the default; the blank string in the next table is refused.
  EXPECT_EQ(parsed(document(provider({{"response_format", ""}}))).response_format, "wav");
  for (const std::string format : {"mp3!", "   ", "pcm 16"}) {
    EXPECT_EQ(outcome(document(provider({{"response_format", format}}))), kMismatch + "本地服务响应格式无效。") << format;
  }

  // Model: whole-tested, then cut.
  EXPECT_EQ(parsed(document(provider({{"model", " " + std::string(300, 'm') + " "}}))).model, std::string(256, 'm'));
  // A number is taken as its text, although 0 counts as a missing model in OrderedChecks.
  EXPECT_EQ(parsed(document(provider({{"model", 7}}))).model, "7");

  // Time-out and defaults.
  tvl::providers::local::LocalProviderConfig plain = parsed(document(provider()));
  EXPECT_EQ(plain.timeout_sec, 600.0);
  EXPECT_EQ(plain.api_key, "");
  EXPECT_TRUE(plain.headers.empty());
  EXPECT_EQ(plain.endpoint_path, "");
  EXPECT_EQ(plain.language_capability, tvl::providers::local::LocalProviderLanguageCapability{});
  // The limit may be given as text, and 0 is raised to one second instead of meaning no limit.
  EXPECT_EQ(parsed(document(provider({{"timeout_sec", "30"}}))).timeout_sec, 30.0);
  EXPECT_EQ(parsed(document(provider({{"timeout_sec", 0}}))).timeout_sec, 1.0);
}

TEST(ProviderEnvelope, SecretsAndLanguage) {
  tvl::providers::local::LocalProviderConfig c = parsed(document(provider({{"api_key", ""}, {"headers", Json{{"X-A", ""}, {"X-B", "t"}}}})));
  // The empty key and the empty X-A value are left out, so only "t" remains.
  EXPECT_EQ(c.secrets(), std::vector<std::string>{"t"});
  c = parsed(document(provider({{"api_key", "k"}, {"headers", Json{{"X-B", "t"}, {"Authorization", "Token z"}}}})));
  // The API key comes first, then header values in document order: "t" precedes "Token z" although
  // Authorization sorts before X-B.
  EXPECT_EQ(c.secrets(), (std::vector<std::string>{"k", "t", "Token z"}));
  // Empty secrets never match a capability.
  Json cap = {{"mode", "list"}, {"source", "manual"},
              {"items", Json::array({Json{{"language", "English"}, {"request_value", "en"}}})}};
  // An empty string is contained in every text, so if the empty X-A value counted as a secret,
  // this capability would be refused.
  c = parsed(document(provider({{"headers", Json{{"X-A", ""}}}, {"language_capability", cap}})));
  // The language name matches without regard to case, and the item's request_value is what comes
  // back.
  EXPECT_EQ(c.resolve_language("english"), "en");
  EXPECT_THROW(c.resolve_language("French"), tvl::providers::local::LocalProviderError);
  EXPECT_EQ(c.language_capability.mode, "list");
  // A later occurrence of a key wins.
  c = parsed(Json::parse(R"({"schema_version": 1, "stage": "asr", "stage": "llm",
                            "provider": {"model": "a", "model": "b", "base_url": "http://localhost:9"}})"));
  EXPECT_EQ(c.stage, "llm");
  EXPECT_EQ(c.model, "b");
}

TEST(ProviderEnvelope, StreamIsReadOnceWithinItsBound) {
  struct Case {
    std::size_t size;
    std::string want;
  };
  // The first two sizes sit on either side of the bound. The third leaves a long unread remainder
  // in the pipe.
  const std::vector<Case> cases = {
      {tvl::providers::local::MAX_STDIN_BYTES, "= llm openai http://localhost:1"},
      {tvl::providers::local::MAX_STDIN_BYTES + 1, kMismatch + "本地服务配置过大，已拒绝读取。"},
      {tvl::providers::local::MAX_STDIN_BYTES + 100000, kMismatch + "本地服务配置过大，已拒绝读取。"},
  };
  for (const auto& c : cases) {
    const std::string doc = document_of_size(c.size);
    ASSERT_EQ(doc.size(), c.size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::size_t written = 0;
    // A pipe holds a limited amount, so writing a large document on this thread would block before
    // the reader starts. Closing the write end afterwards gives the reading side its end of file;
    // without it the drain loop below would wait forever.
    std::thread writer([&] {
      while (written < doc.size()) {
        // A write may take fewer bytes than offered, so each round continues from what has been
        // written so far.
        ssize_t n = ::write(fds[1], doc.data() + written, doc.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      ::close(fds[1]);
    });
    std::string got;
    try {
      tvl::providers::local::LocalProviderConfig config = tvl::providers::local::read_local_provider_config(fds[0]);
      got = "= " + config.stage + " " + config.protocol + " " + config.base_url;
    } catch (const tvl::providers::local::LocalProviderError& e) {
      got = e.code + "|" + e.message;
    }
    EXPECT_EQ(got, c.want) << c.size;
    // The reader took at most the bound plus one byte and left the rest.
    char rest[65536];
    // Draining to end of file measures the remainder and also frees a writer that is blocked on a
    // full pipe.
    std::size_t left = 0;
    while (true) {
      ssize_t n = ::read(fds[0], rest, sizeof rest);
      if (n <= 0) break;
      left += static_cast<std::size_t>(n);
    }
    // Joining before the drain could deadlock, because the writer may still be waiting for room.
    writer.join();
    // With 100000 bytes over the bound, the reader takes the bound plus one and 99999 remain; with
    // one byte over, nothing does.
    EXPECT_EQ(left, c.size > tvl::providers::local::MAX_STDIN_BYTES ? c.size - tvl::providers::local::MAX_STDIN_BYTES - 1 : 0) << c.size;
    ::close(fds[0]);
  }
  // An empty stream cannot be read.
  int fds[2];
  // With the write end closed at once, the first read meets end of file, and the message is the
  // one that empty bytes give.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  try {
    tvl::providers::local::read_local_provider_config(fds[0], "llm");
    // Reached only when nothing was thrown; otherwise the missing refusal would pass unnoticed.
    ADD_FAILURE() << "accepted";
  } catch (const tvl::providers::local::LocalProviderError& e) {
    EXPECT_EQ(e.message, "无法读取本地服务配置。");
  }
  ::close(fds[0]);
}
