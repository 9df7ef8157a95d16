// Local-provider mode through the real executable: the envelope read for
// every local-stage action and the probe action against a stand-in service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"
#include "providers/local/config.hpp"
#include "support/backend_runner.hpp"
#include "support/hostile_urls.hpp"
#include "support/raw_listener.hpp"
#include "support/skip.hpp"
#include "support/stub_server.hpp"

using tvl::Json;
using tvl::test::make_reply;
using tvl::test::StubServer;

namespace {

// The newline before the start marker and the one after the end marker are part of the framing, so
// a byte comparison needs both.
std::string envelope(const std::string& json) { return "\n__JSON_START__\n" + json + "\n__JSON_END__\n"; }

Json provider_envelope(const std::string& stage, Json provider) {
  return Json{{"schema_version", 1}, {"stage", stage}, {"provider", std::move(provider)}};
}

// Gives each test a runtime directory of its own, made with the fixture and removed in TearDown.
// The runs within one test share it, so log_text called at the end looks where the earlier runs
// were told to keep their files.
class LocalMode : public ::testing::Test {
 protected:
  std::string runtime_dir = tvl::fs::make_temp_dir("local_mode_");
  void TearDown() override { tvl::fs::remove_all(runtime_dir); }

  // Starts the backend once and returns its result. With json false the --json flag is left out,
  // with local false the flag for reading the envelope is left out, and no_network starts the
  // backend through unshare.
  tvl::test::BackendResult run(const std::string& action, const std::string& stdin_text, bool json = true,
                                  std::vector<std::pair<std::string, std::string>> env = {},
                                  bool local = true, bool no_network = false) {
    tvl::test::BackendRequest req;
    if (no_network) {
      req.executable = "/usr/bin/unshare";
      // The backend must come right after the unshare options, because its own arguments are
      // appended below and unshare hands on whatever follows the program name. -n gives a new
      // network namespace; -r adds a user namespace with the user mapped to root, so no real root
      // is needed.
      req.args = {"-rn", tvl::test::backend_executable(false)};
    }
    for (const std::string a : {"--action", action.c_str()}) req.args.push_back(a);
    if (json) req.args.push_back("--json");
    if (local) req.args.push_back("--local_provider_stdin");
    req.env = std::move(env);
    req.env.emplace_back("TVL_RUNTIME_DIR", runtime_dir);
    req.stdin_text = stdin_text;
    req.timeout = std::chrono::seconds(30);
    return tvl::test::run_backend(req);
  }

  // The result of a local-mode run, whose standard output must be the
  // envelope alone.
  Json result_of(const tvl::test::BackendResult& r) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = "\n__JSON_START__\n", tail = "\n__JSON_END__\n";
    // The length test keeps the markers from sharing a newline. The head is 16 bytes and the tail
    // 14, so a 29-byte output with one newline between the markers matches at both ends but is
    // refused; its body length, 29 - 30, would wrap around.
    if (r.out.rfind(head, 0) != 0 || r.out.size() < head.size() + tail.size() ||
        r.out.substr(r.out.size() - tail.size()) != tail) {
      // A fatal assertion cannot be used in a function that returns a value, so the failure is
      // recorded and a null value is returned.
      ADD_FAILURE() << "not an envelope alone: " << r.out;
      return Json();
    }
    return tvl::pyjson::loads(r.out.substr(head.size(), r.out.size() - head.size() - tail.size()));
  }

  std::string log_text() {
    const std::string log = runtime_dir + "/logs/backend.log";
    return tvl::paths::exists(log) ? tvl::fs::read_file(log) : "";
  }
};

// Tries unshare for real, since an installed program does not mean that this user may create
// namespaces. The file check comes first so that nothing is started when unshare is absent, and
// the static keeps the answer for later calls.
bool network_namespaces_available() {
  static const bool available = [] {
    tvl::test::BackendRequest req;
    req.executable = "/usr/bin/unshare";
    req.args = {"-rn", "/bin/true"};
    return tvl::paths::exists("/usr/bin/unshare") && tvl::test::run_backend(req).exit_code == 0;
  }();
  return available;
}

}  // namespace

TEST_F(LocalMode, EveryLocalStageActionReadsTheEnvelope) {
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"translate", "llm"},         {"translate_text", "llm"}, {"compress_translation", "llm"},
      {"build_translation_context", "llm"}, {"translation_context", "llm"}, {"asr", "asr"},
      {"test_asr", "asr"},          {"generate_single_tts", "tts"}, {"tts", "tts"},
      {"generate_batch_tts", "tts"},
  };
  for (const auto& [action, stage] : actions) {
    Json provider = {{"model", "m"}, {"base_url", "http://127.0.0.1:9"}, {"api_key", "sk-never-shown"}};
    if (stage == "tts") provider["protocol"] = "tvl_tts_v1";
    // The wrong stage is refused by the reader.
    const std::string other = stage == "llm" ? "asr" : "llm";
    // The provider part is the same one that is accepted below, so the stage is the one thing
    // wrong: "llm" is sent as "asr", the other two as "llm".
    Json refused = result_of(run(action, provider_envelope(other, provider).dump()));
    EXPECT_EQ(tvl::pyjson::dumps(refused),
              R"({"success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": "LOCAL_CAPABILITY_MISMATCH", "error": "本地服务配置与当前处理阶段不匹配。"})")
        << action;
    // A valid envelope reaches the action: the translation actions are served
    // (the service at port 9 is not there); recognition and synthesis answer
    // for their missing inputs.
    auto r = run(action, provider_envelope(stage, provider).dump());
    Json accepted = result_of(r);
    if (stage == "llm") {
      // A reply without "error" reads as empty text and passes. The check rules out one answer, an
      // action reported as not available, and leaves other errors open.
      const std::string error = accepted.value("error", "");
      EXPECT_EQ(error.find(" is not available"), std::string::npos) << action;
    } else if (stage == "asr") {
      EXPECT_EQ(accepted["code"], "LOCAL_INPUT_INVALID") << action;
      EXPECT_EQ(accepted["error"], "待识别的媒体文件不存在。") << action;
    } else {
      EXPECT_EQ(accepted["code"], "LOCAL_RESPONSE_INVALID") << action;
      EXPECT_EQ(accepted["error"], "本地服务返回了客户端无法处理的结果。") << action;
    }
    EXPECT_EQ(r.out.find("sk-never-shown"), std::string::npos);
  }
  // A broken envelope gives the reader's message; without --json nothing.
  EXPECT_EQ(result_of(run("asr", "{not json"))["error"], "无法读取本地服务配置。");
  EXPECT_EQ(result_of(run("asr", ""))["error"], "无法读取本地服务配置。");
  // One byte over the limit is the smallest input refused for its size. Blanks are not valid JSON
  // either, so the different message shows that size is judged before content.
  EXPECT_EQ(result_of(run("asr", std::string(tvl::providers::local::MAX_STDIN_BYTES + 1, ' ')))["error"], "本地服务配置过大，已拒绝读取。");
  auto quiet = run("asr", "{}", false);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(log_text().find("sk-never-shown"), std::string::npos);
}

TEST_F(LocalMode, ProbeAgainstTheStandIn) {
  StubServer stub;
  stub.on("GET", "/v1/models",
          make_reply(200, R"({"object": "list", "data": [{"id": "m1"}, {"id": "m2"}]})", {}, "application/json"));
  stub.on("GET", "/tts/generate/capabilities",
          make_reply(200, R"({"data": [{"id": "clone-1"}], "capabilities": {"languages": {"mode": "list", "items": [{"language": "English", "requestValue": "en"}]}}})",
                     {}, "application/json"));
  // The base address ends in a slash, yet the request must arrive at /v1/models with a single one.
  // The model is the second id offered, so a match needs more than the first entry.
  Json openai = {{"model", "m2"}, {"base_url", stub.url("/v1/")}, {"api_key", "sk-live"},
                 {"headers", Json{{"X-Trace", "t-1"}}}};
  // Any stage is accepted for the probe.
  for (const std::string stage : {"llm", "asr"}) {
    stub.clear_requests();
    Json result = result_of(run("test_local_provider", provider_envelope(stage, openai).dump()));
    EXPECT_EQ(tvl::pyjson::dumps(result),
              R"({"success": true, "stage": ")" + stage +
                  R"(", "protocol": "openai", "models": ["m1", "m2"], "configured_model_available": true})");
    auto seen = stub.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/v1/models");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-live");
    EXPECT_EQ(seen[0].header("X-Trace"), "t-1");
  }
  // The protocol is spelled with hyphens here and comes back as tvl_tts_v1. The model "other" is
  // not among the offered ids, hence false, and requestValue is reported as request_value.
  Json tvl_provider = {{"protocol", "tvl-tts-v1"}, {"model", "other"}, {"base_url", stub.base_url()}};
  EXPECT_EQ(tvl::pyjson::dumps(result_of(run("test_local_provider", provider_envelope("tts", tvl_provider).dump()))),
            R"({"success": true, "stage": "tts", "protocol": "tvl_tts_v1", "models": ["clone-1"], "configured_model_available": false, "language_capability": {"mode": "list", "source": "advertised", "items": [{"language": "English", "request_value": "en"}]}})");
  // Without --json nothing is printed; the service is still asked.
  stub.clear_requests();
  auto quiet = run("test_local_provider", provider_envelope("llm", openai).dump(), false);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(stub.request_count(), 1u);

  // A failure reply that echoes the key shows it redacted, and nothing of
  // the envelope reaches the output or the log.
  stub.on("GET", "/v1/models", make_reply(401, "key sk-live rejected (trace t-1)", {}, "text/plain"));
  auto r = run("test_local_provider", provider_envelope("llm", openai).dump());
  // The raw string needs the J delimiter because the text holds a closing parenthesis directly
  // before a quote, which would end a plain raw string early. The X-Trace value is redacted just
  // like the key.
  EXPECT_EQ(tvl::pyjson::dumps(result_of(r)),
            R"J({"success": false, "code": "LOCAL_AUTH_FAILED", "error_code": "LOCAL_AUTH_FAILED", "error": "本地服务请求失败（HTTP 401）。", "user_detail": "key [REDACTED] rejected (trace [REDACTED])", "http_status": 401})J");
  EXPECT_EQ(r.out.find("sk-live"), std::string::npos);
  EXPECT_EQ(log_text().find("sk-live"), std::string::npos);
}

TEST_F(LocalMode, ProbeWithoutAnEnvelopeFails) {
  // result_of would refuse this output, as one more newline follows the envelope. The comparison
  // looks at the end of the output, so text before the envelope is allowed.
  auto r = run("test_local_provider", "", true, {}, /*local=*/false);
  EXPECT_EQ(r.exit_code, 0);
  const std::string want = envelope(
      R"({"success": false, "error": "No local provider configuration: test_local_provider needs --local_provider_stdin."})");
  EXPECT_GE(r.out.size(), want.size());
  EXPECT_EQ(r.out.substr(r.out.size() - want.size() - 1), want + "\n");
}

// Loopback look-alikes that point at a trap listener, proxies that point at
// it and a redirect to it: the trap must never see a connection.
TEST_F(LocalMode, NothingReachesTheTrap) {
  tvl::test::RawListener trap;
  // The addresses below carry the trap's port, so a form that was taken for loopback and tried
  // would raise the trap's count.
  const std::string port = std::to_string(trap.port());
  const std::string kLoopback = "为保护本机数据，当前版本只允许连接回环地址。";
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"http://127.1:" + port, kLoopback},
      {"http://2130706433:" + port, kLoopback},
      {"http://0x7f000001:" + port, kLoopback},
      {"http://0177.0.0.1:" + port, kLoopback},
      {"http://127.0.0.01:" + port, kLoopback},
      {"http://0.0.0.0:" + port, kLoopback},
      {"http://0:" + port, kLoopback},
      {"http://[::]:" + port, kLoopback},
      {"http://[::127.0.0.1]:" + port, kLoopback},
      {"http://%31%32%37.0.0.1:" + port, kLoopback},
      {"http://user@127.0.0.1:" + port, "本地服务地址不能包含账号、密码、查询参数或片段。"},
      {"http://127.0.0.1:" + port + "/?next=x", "本地服务地址不能包含账号、密码、查询参数或片段。"},
  };
  for (const auto& [url, message] : forms) {
    Json result = result_of(run("test_local_provider", provider_envelope("llm", {{"model", "m"}, {"base_url", url}}).dump()));
    EXPECT_EQ(result["code"], "LOCAL_ENDPOINT_FORBIDDEN") << url;
    EXPECT_EQ(result["error"], message) << url;
  }
  // Proxies in the environment and a redirect to the trap.
  StubServer stub;
  stub.on("GET", "/models", make_reply(302, "", {{"Location", trap.base_url() + "/models"}}, "text/plain"));
  std::vector<std::pair<std::string, std::string>> env;
  // Both spellings of each name are set because HTTP clients differ in which one they read.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    env.emplace_back(name, trap.base_url());
  }
  env.emplace_back("NO_PROXY", "");
  env.emplace_back("no_proxy", "");
  Json result = result_of(
      run("test_local_provider", provider_envelope("asr", {{"model", "m"}, {"base_url", stub.base_url()}}).dump(), true, env));
  EXPECT_EQ(tvl::pyjson::dumps(result),
            R"({"success": false, "code": "LOCAL_ENDPOINT_FORBIDDEN", "error_code": "LOCAL_ENDPOINT_FORBIDDEN", "error": "本地服务返回了重定向，客户端已拒绝跟随。", "http_status": 302})");
  // One request at the stub shows that the client went there directly and did not retry. The
  // trap's count covers the whole test: the refused addresses, the proxies and the redirect.
  EXPECT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(trap.connections(), 0u);
}

// Every hostile form, run where no network exists at all: the refusals come
// from the policy (a lookup or connection attempt would fail differently).
TEST_F(LocalMode, HostileAddressesWithoutANetwork) {
  if (!network_namespaces_available()) TVL_SKIP_MISSING_PRIVILEGE("no network namespaces here");
  // The control: a valid loopback address cannot be reached here.
  Json control = result_of(run("test_local_provider",
                               provider_envelope("llm", {{"model", "m"}, {"base_url", "http://localhost:9"}}).dump(),
                               true, {}, true, /*no_network=*/true));
  // This address passes the policy and fails at connecting, since a new network namespace starts
  // with its loopback interface down. That this has a code of its own is what makes the FORBIDDEN
  // code below proof of a refusal.
  EXPECT_EQ(control["code"], "LOCAL_ENDPOINT_UNREACHABLE");
  const auto forms = tvl::test::hostile_base_urls();
  // Sets a floor, so that an empty or shortened list cannot let the loop pass unnoticed.
  ASSERT_GE(forms.size(), 40u);
  for (const auto& [url, message] : forms) {
    Json result = result_of(run("test_local_provider",
                                provider_envelope("llm", {{"model", "m"}, {"base_url", url}}).dump(), true, {}, true,
                                /*no_network=*/true));
    EXPECT_EQ(result["code"], "LOCAL_ENDPOINT_FORBIDDEN") << url;
    EXPECT_EQ(result["error"], message) << url;
  }
}
