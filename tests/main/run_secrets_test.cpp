// The run's secrets (the session token, the credential keys of the
// environment and of the cloud's key table) through the real executable,
// against loopback stand-ins of the cloud: a reply that echoes one reaches
// neither the result, standard output nor the log, whole or cut; texts
// shorter than a secret's minimum length are left as they are.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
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
using tvl::test::json_reply;
using tvl::test::make_reply;

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

struct RunOutput {
  std::string out;
  std::string err;
  std::string log;
  Json result;
  // Everything the run left for anyone to read.
  std::string all() const { return out + err + log; }
};

RunOutput run_backend(std::vector<std::string> args, Env env) {
  tvl::test::TempDir dir;
  tvl::test::BackendRequest req;
  req.args = std::move(args);
  req.args.push_back("--json");
  req.env = std::move(env);
  req.env.emplace_back("TVL_RUNTIME_DIR", dir.file("runtime"));
  const auto raw = tvl::test::run_backend(req);
  RunOutput run{raw.out, raw.err, "", tvl::test::envelope_result(raw.out)};
  const std::string log = dir.file("runtime") + "/logs/backend.log";
  if (tvl::paths::exists(log)) run.log = tvl::fs::read_file(log);
  return run;
}

// The first piece of `secret` of `length` bytes that occurs in `text`;
// empty when none does.
std::string piece_found(const std::string& text, const std::string& secret, std::size_t length) {
  for (std::size_t at = 0; at + length <= secret.size(); ++at) {
    if (text.find(secret.substr(at, length)) != std::string::npos) return secret.substr(at, length);
  }
  return "";
}

// A 23-character session token, with no piece that ordinary output holds.
const std::string kToken = "Qz7wK2pX9mR4vB8nL3sJ6hD";

struct CutEcho {
  const char* name;
  int status;
  std::size_t pad;      // characters before "Bearer <token>"
  std::size_t echoed;   // characters of the token the service echoes
};

// A refusal of the LLM proxy that echoes the request's credential after
// `pad` characters, cut by the translation error to its first 200.
TEST(RunSecrets, AnEchoedTokenIsNotLeftInClearByTheCutOfTheError) {
  const std::vector<CutEcho> cases = {
      {"the cut falls after the token's 20th character", 500, 173, kToken.size()},
      {"the cut falls after the token's 2nd character", 400, 191, kToken.size()},
      {"the whole echo fits before the cut", 400, 20, kToken.size()},
      {"the service cut its own echo at the end of its body", 400, 40, 12},
  };
  for (const CutEcho& c : cases) {
    StubServer cloud;
    cloud.on("GET", "/auth/config/keys", json_reply(200, R"({"success": true, "keys": {}})"));
    cloud.on("POST", "/auth/proxy/llm", [&c](const RecordedRequest& r) {
      const std::string echo = r.header("Authorization").substr(0, 7 + c.echoed);
      return make_reply(c.status, std::string(c.pad, 'x') + echo + (c.echoed < kToken.size() ? "" : " was refused"));
    });
    const RunOutput run = run_backend({"--action", "translate_text", "--input", "Hello", "--lang", "German", "--token", kToken},
                                      {{"TVL_CLOUD_BASE_URL", cloud.base_url()},
                                       {"LLM_PROXY_URL", cloud.url("/auth/proxy/llm")},
                                       {"LLM_MODEL", "m"},
                                       {"LLM_FALLBACK_MODEL", "m"}});
    ASSERT_GE(cloud.request_count(), 2u) << c.name;
    EXPECT_EQ(run.result["success"], false) << c.name << "\n" << run.out;
    EXPECT_EQ(piece_found(run.all(), kToken, tvl::text::SECRET_CUT_PREFIX_MIN_BYTES), "") << c.name << "\n" << run.all();
    EXPECT_NE(run.result.value("error", "").find("HTTP " + std::to_string(c.status) + ": " + std::string(c.pad, 'x')),
              std::string::npos)
        << c.name << "\n" << run.out;
  }
}

// A refusal of the synthesis proxy that echoes the request's credential so
// that the detail's cut to 500 characters falls at the token's 10th character.
TEST(RunSecrets, AnEchoedTokenIsNotLeftInClearByTheCutOfASynthesisRefusal) {
  tvl::test::TempDir dir;
  const std::string source = dir.file("source.wav");
  tvl::test::make_sine_wav(source, 3.0);
  StubServer cloud;
  cloud.on("GET", "/auth/config/keys",
           json_reply(200, Json{{"success", true}, {"keys", {{"INDEXTTS2_BASE_URL", cloud.url("/indextts2")}}}}.dump()));
  cloud.on("POST", "/indextts2/generate", [](const RecordedRequest& r) {
    return make_reply(500, std::string(483, 'x') + r.header("Authorization") + " was refused");
  });
  const RunOutput run = run_backend({"--action", "generate_single_tts", "--text", "Hello", "--output", dir.file("dub_0.wav"),
                                     "--input", source, "--start", "0.5", "--duration", "1.5", "--token", kToken},
                                    {{"TVL_CLOUD_BASE_URL", cloud.base_url()},
                                     {"INDEXTTS2_BASE_URL", ""},
                                     {"ELEVENLABS_BASE_URL", ""},
                                     {"CADRIX_BASE_URL", ""}});
  ASSERT_GE(cloud.request_count(), 2u) << run.out;
  EXPECT_NE(run.out.find("❌ IndexTTS2 generate failed (500): " + std::string(483, 'x') + "Bearer [REDACTED]\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(piece_found(run.all(), kToken, tvl::text::SECRET_CUT_PREFIX_MIN_BYTES), "") << run.all();
}

// A context brief that echoes the request's API key where the brief's cut to
// 2000 characters falls inside it.
TEST(RunSecrets, AnEchoedKeyIsNotLeftInClearByTheCutOfTheContextBrief) {
  const std::string key = "sk-live-9Fh3Kd7Mq2Wx5Zb";
  StubServer llm;
  llm.on("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
    return json_reply(200, tvl::test::content_reply(std::string(1985, 'x') + r.header("Authorization")));
  });
  const RunOutput run = run_backend({"--action", "translation_context", "--input", R"({"items": [{"text": "hello"}]})",
                                     "--lang", "English"},
                                    {{"SILICONFLOW_BASE_URL", llm.url("/v1")}, {"SILICONFLOW_API_KEY", key}, {"LLM_MODEL", "m"}});
  ASSERT_EQ(llm.request_count(), 1u);
  EXPECT_EQ(run.result.value("context_summary", "").rfind(std::string(1985, 'x') + "Bearer [", 0), 0u) << run.out;
  EXPECT_EQ(piece_found(run.all(), key, tvl::text::SECRET_CUT_PREFIX_MIN_BYTES), "") << run.all();
}

struct SyncCase {
  const char* name;
  int status;
  std::string body;   // "<token>" stands for the Authorization header's value
  std::string shown;  // the body as the failure line shows it
};

// The key sync's failure line is printed when the sync's reply is known: the
// token and the environment's keys are secrets before the request, the
// reply's keys before its body is printed.
TEST(RunSecrets, TheSyncFailureLineShowsNoSecret) {
  const std::string env_key = "sk-env-5Tq8Wm2Zr7Yc";
  const std::string keys =
      R"({"DEEPGRAM_API_KEY": "dg-sync-3Hn6Vb9Ke", "SILICONFLOW_API_KEY": "sf-sync-8Lp2Xa5Wd", "MICROSOFT_TRANSLATOR_KEY": "ms-sync-4Rg7Tc1Qy", "LLM_MODEL": "m"})";
  const std::string shown_keys =
      R"({"DEEPGRAM_API_KEY": "[REDACTED]", "SILICONFLOW_API_KEY": "[REDACTED]", "MICROSOFT_TRANSLATOR_KEY": "[REDACTED]", "LLM_MODEL": "m"})";
  const std::vector<SyncCase> cases = {
      {"a 500 echoing the environment's key and the token", 500, "key " + env_key + " refused for <token>",
       "key [REDACTED] refused for Bearer [REDACTED]"},
      {"a 200 refusal carrying a key table", 200, R"({"success": false, "keys": )" + keys + "}",
       R"({"success": false, "keys": )" + shown_keys + "}"},
      {"a 401 carrying a key table", 401, R"({"detail": "expired", "keys": )" + keys + "}",
       R"({"detail": "expired", "keys": )" + shown_keys + "}"},
  };
  const std::vector<std::string> secrets = {kToken, env_key, "dg-sync-3Hn6Vb9Ke", "sf-sync-8Lp2Xa5Wd", "ms-sync-4Rg7Tc1Qy"};
  for (const SyncCase& c : cases) {
    StubServer cloud;
    cloud.on("GET", "/auth/config/keys", [&c](const RecordedRequest& r) {
      std::string body = c.body;
      const std::size_t at = body.find("<token>");
      if (at != std::string::npos) body.replace(at, 7, r.header("Authorization"));
      return make_reply(c.status, body, {}, "application/json");
    });
    const RunOutput run = run_backend({"--action", "nope", "--token", kToken},
                                      {{"TVL_CLOUD_BASE_URL", cloud.base_url()}, {"SILICONFLOW_API_KEY", env_key}});
    ASSERT_EQ(cloud.request_count(), 1u) << c.name;
    const std::string line = "❌ [CloudManager] Sync failed: " + c.shown + "\n";
    EXPECT_NE(run.out.find(line), std::string::npos) << c.name << "\n" << run.out;
    EXPECT_NE(run.log.find(line), std::string::npos) << c.name << "\n" << run.log;
    for (const std::string& secret : secrets) {
      EXPECT_EQ(piece_found(run.all(), secret, tvl::text::SECRET_CUT_PREFIX_MIN_BYTES), "") << c.name << "\n" << run.all();
    }
  }
}

struct BoundaryCase {
  std::string token;
  std::string env_key;     // DEEPGRAM_API_KEY of the environment
  std::string synced_key;  // SILICONFLOW_API_KEY of the synced table
  std::string shown;       // "t=<token> e=<env key> s=<synced key>" as the error shows it
};

// Texts of 8 bytes or more from each source are secrets; shorter ones are
// ordinary text. A service's refusal echoes all three into the error.
TEST(RunSecrets, EightBytesMakeASecretSevenDoNot) {
  const std::vector<BoundaryCase> cases = {
      {"tk7-abc", "en7-abc", "sy7-abc", "t=tk7-abc e=en7-abc s=sy7-abc"},
      {"tk8-abcd", "en8-abcd", "sy8-abcd", "t=[REDACTED] e=[REDACTED] s=[REDACTED]"},
  };
  for (const BoundaryCase& c : cases) {
    StubServer cloud;
    const Json keys = {{"SILICONFLOW_API_KEY", c.synced_key}, {"SILICONFLOW_BASE_URL", cloud.url("/v1")},
                       {"LLM_MODEL", "m"}, {"LLM_FALLBACK_MODEL", "m"}};
    cloud.on("GET", "/auth/config/keys", json_reply(200, Json{{"success", true}, {"keys", keys}}.dump()));
    cloud.on("POST", "/v1/chat/completions",
             make_reply(400, "t=" + c.token + " e=" + c.env_key + " s=" + c.synced_key));
    const RunOutput run = run_backend({"--action", "translate_text", "--input", "Hello", "--lang", "German", "--token", c.token},
                                      {{"TVL_CLOUD_BASE_URL", cloud.base_url()}, {"DEEPGRAM_API_KEY", c.env_key}});
    ASSERT_EQ(cloud.request_count(), 2u) << c.token << "\n" << run.out;
    EXPECT_EQ(cloud.requests()[1].header("Authorization"), "Bearer " + c.synced_key);
    EXPECT_NE(run.result.value("error", "").find("HTTP 400: " + c.shown), std::string::npos) << run.out;
  }
}

}  // namespace
