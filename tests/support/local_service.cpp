#include "support/local_service.hpp"

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <thread>

#include "platform/fs.hpp"
#include "support/media.hpp"
#include "support/test_util.hpp"

namespace tvl::test {

tvl::providers::local::LocalProviderConfig local_service_config(const std::string& base_url, const std::string& stage,
                                         const std::string& protocol) {
  tvl::providers::local::LocalProviderConfig c;
  c.stage = stage;
  c.protocol = protocol;
  c.base_url = base_url;
  c.model = "m1";
  c.api_key = "sk-live";
  c.timeout_sec = 10;
  return c;
}

std::vector<std::string> form_fields(const RecordedRequest& request) {
  std::vector<std::string> out;
  for (const StubPart& p : request.parts) out.push_back(p.name + "=" + (p.filename.empty() ? p.content : "@" + p.filename));
  return out;
}

std::string form_value(const RecordedRequest& request, const std::string& name) {
  for (const StubPart& p : request.parts) {
    if (p.name == name) return p.content;
  }
  return "";
}

std::string tone_bytes(double seconds, int rate, bool raw) {
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * rate));
  auto sample = [&](std::size_t k) { return static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * k / rate)); };
  if (raw) {
    std::string bytes;
    for (std::int64_t k = 0; k < frames; ++k) {
      const auto v = static_cast<std::int16_t>(std::lround(sample(static_cast<std::size_t>(k)) * 32767));
      bytes.push_back(static_cast<char>(v & 0xff));
      bytes.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    return bytes;
  }
  TempDir dir("tvl_tone_");
  const std::string path = dir.file("tone.wav");
  write_wav(path, frames, rate, 1, SF_FORMAT_PCM_16, sample);
  return fs::read_file(path);
}

void serve_synthesis(StubServer& server, SynthesisRoute& route, const std::string& path) {
  server.on("POST", path, [&route](const RecordedRequest& request) {
    const int now = ++route.in_flight;
    int seen = route.peak.load();
    while (now > seen && !route.peak.compare_exchange_weak(seen, now)) {
    }
    if (route.delay) std::this_thread::sleep_for(route.delay(request));
    StubReply reply = make_reply(200, route.audio ? route.audio(request) : tone_bytes(0.5), {}, route.content_type);
    --route.in_flight;
    return reply;
  });
}

}  // namespace tvl::test
