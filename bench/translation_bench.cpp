// Wall time of a translate job of 2,000 cues (first pass, context brief,
// polish pass) against loopback stand-ins that answer every request after
// 50 ms, compared with the sum of those delays: the ratio shows what the
// job adds on top of the round trips the passes must make.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "providers/cloud_manager.hpp"
#include "platform/pyjson.hpp"
#include "support/stub_server.hpp"
#include "main/translation_request.hpp"
#include "translation/translation_jobs.hpp"

using tvl::Json;
using tvl::test::RecordedRequest;
using tvl::test::StubReply;
using tvl::test::StubServer;

namespace {

// Used both as the reply delay and as the factor in the delay sum, so changing it keeps the ratio
// consistent.
constexpr std::chrono::milliseconds kDelay{50};

StubReply delayed_json(std::string body) {
  StubReply r;
  r.body = std::move(body);
  r.content_type = "application/json";
  r.delay = kDelay;
  return r;
}

// Tells the job's two kinds of chat request apart by how the system message starts: the brief gets
// plain text, while any other request gets a JSON array echoing its own lines, so the reply
// matches the request in count and order.
StubReply llm_reply(const RecordedRequest& r) {
  const Json body = tvl::pyjson::loads(r.body);
  const std::string system = body["messages"][0]["content"];
  std::string content;
  if (system.rfind("You are a subtitle localization assistant.", 0) == 0) {
    content = "Synopsis: a benchmark.";
  } else {
    const std::string user = body["messages"].back()["content"];
    Json out = Json::array();
    // Parsing runs from the first '[' to the end of the message, so the prompt must hold no
    // earlier bracket and nothing after the array. For example, [{"src":"a"},{"src":"b"}] comes
    // back as ["a","b"].
    for (const auto& item : tvl::pyjson::loads(user.substr(user.find('[')))) out.push_back(item["src"]);
    content = out.dump();
  }
  return delayed_json(Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}}.dump());
}

// Echoes only the first text of the request, so it suits requests that carry a single text.
StubReply translator_reply(const RecordedRequest& r) {
  const std::string text = tvl::pyjson::loads(r.body).at(0).at("Text");
  return delayed_json(Json::array({Json{{"translations", Json::array({Json{{"text", text}}})}}}).dump());
}

void BM_TranslateJob2000Cues(benchmark::State& state) {
  StubServer llm, translator;
  llm.on("POST", "/v1/chat/completions", llm_reply);
  translator.on("POST", "/translate", translator_reply);
  // The final 1 overwrites values inherited from the shell, which keeps the run on the loopback
  // servers.
  setenv("SILICONFLOW_BASE_URL", llm.url("/v1").c_str(), 1);
  setenv("SILICONFLOW_API_KEY", "K", 1);
  setenv("LLM_MODEL", "m", 1);
  setenv("MICROSOFT_TRANSLATOR_KEY", "k", 1);
  setenv("MICROSOFT_TRANSLATOR_ENDPOINT", translator.base_url().c_str(), 1);
  unsetenv("LLM_PROXY_URL");
  unsetenv("DEEPGRAM_PROXY_URL");

  Json items = Json::array();
  for (int i = 0; i < 2000; ++i) {
    items.push_back(Json{{"index", i}, {"start", i * 2.5}, {"text", "This is subtitle line number " + std::to_string(i) + "."}});
  }
  const std::string document = Json{{"segments", items}}.dump();
  // Built outside the timed loop; options keeps only its address, so it must outlive every run.
  tvl::providers::CloudManager cloud;
  tvl::translation::TranslationJobOptions options;
  options.cloud = &cloud;

  double ratio = 0;
  for (auto _ : state) {
    // Without this, the request count would include earlier iterations and inflate the delay sum.
    llm.clear_requests();
    translator.clear_requests();
    // Keep the job's log lines and events off the benchmark's output.
    std::fflush(stdout);
    // The descriptor itself is swapped, and this copy is what brings the real stdout back
    // afterwards.
    const int saved = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    const auto t0 = std::chrono::steady_clock::now();
    // Decoding the request is timed too, because it runs as an argument of the call.
    const Json result =
        tvl::translation::translate_segments(tvl::main::decode_translate_request(document), "German", options);
    const auto t1 = std::chrono::steady_clock::now();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null_fd);
    if (result.value("success", false) != true) state.SkipWithError("translate job failed");
    const std::size_t requests = llm.request_count() + translator.request_count();
    // 100 requests count as 100 x 0.05 = 5 s, so a wall time of 6 s gives 1.2. Requests that
    // overlap still count in full, so the ratio can drop below 1.
    const double delays = static_cast<double>(requests) * std::chrono::duration<double>(kDelay).count();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    ratio = wall / delays;
    state.counters["requests"] = static_cast<double>(requests);
    state.counters["delay_sum_s"] = delays;
    state.counters["wall_s"] = wall;
    state.counters["ratio"] = ratio;
  }
  std::printf("translate job, 2000 cues: wall / sum of stand-in delays = %.3f (target <= 1.2)\n", ratio);
}
// Real time is reported because a job that mostly waits for replies uses little CPU time.
BENCHMARK(BM_TranslateJob2000Cues)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
