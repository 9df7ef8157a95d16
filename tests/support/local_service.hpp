#pragma once
// A local speech service for tests, on the stand-in HTTP server: the
// transcription route and the clone synthesis route of local-provider mode,
// with the configurations that reach them.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "providers/local/config.hpp"
#include "support/stub_server.hpp"

namespace tvl::test {

// A validated-looking configuration for a service at base_url (api key
// "sk-live", time-out 10 s).
tvl::providers::local::LocalProviderConfig local_service_config(const std::string& base_url, const std::string& stage,
                                         const std::string& protocol);

// The parts of a multipart request as "name=value", file parts as
// "name=@filename".
std::vector<std::string> form_fields(const RecordedRequest& request);
// The content of a part (empty when absent).
std::string form_value(const RecordedRequest& request, const std::string& name);

// Bytes of a mono 16-bit WAV (or raw PCM: `raw`) tone at `rate`.
std::string tone_bytes(double seconds, int rate = 24000, bool raw = false);

// Answers POST <path> with the audio bytes `audio(request)` as "audio/wav"
// after `delay(request)`, counting the requests in flight (most at once in
// `peak`).
struct SynthesisRoute {
  std::function<std::string(const RecordedRequest&)> audio;
  std::function<std::chrono::milliseconds(const RecordedRequest&)> delay;
  std::string content_type = "audio/wav";
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
};
void serve_synthesis(StubServer& server, SynthesisRoute& route, const std::string& path = "/tts/generate");

}  // namespace tvl::test
