/*
 * Serves three POST routes from one server and sends them all through next(), which picks the
 * reply: a responder if the route has one, else the front of the route's queue, else its default.
 * Tests may change those maps while requests are being answered, so both sides take mutex_. The
 * constructor also redirects the base URLs through environment guards that last as long as the
 * object.
 */
#include "support/synthesis_stub.hpp"

#include "platform/fs.hpp"
#include "providers/cloud_manager.hpp"
#include "support/media.hpp"

namespace tvl::test {

const std::string& sample_mp3() {
  static const std::string bytes = [] {
    TempDir dir("tvl_mp3_");
    const std::string path = dir.file("tone.mp3");
    make_sine_mp3(path, 1.0);
    return fs::read_file(path);
  }();
  return bytes;
}

StubReply mp3_reply(std::chrono::milliseconds delay) {
  StubReply r = make_reply(200, sample_mp3(), {}, "audio/mpeg");
  r.delay = delay;
  return r;
}

SynthesisStub::SynthesisStub() {
  for (const char* route : {kIndexRoute, kElevenRoute, kCadrixRoute}) {
    defaults_[route] = mp3_reply();
    server_.on("POST", route, [this, route = std::string(route)](const RecordedRequest& r) { return next(route, r); });
  }
  index_env_ = std::make_unique<ScopedEnv>("INDEXTTS2_BASE_URL", server_.base_url() + "/indextts2");
  // Unset, so that an inherited value cannot win over the address derived from the index URL.
  eleven_env_ = std::make_unique<ScopedEnv>("ELEVENLABS_BASE_URL", std::nullopt);
  cadrix_env_ = std::make_unique<ScopedEnv>("CADRIX_BASE_URL", std::nullopt);
  tvl::providers::cloud_manager().set_token("T");
}

// server_ is the first data member and would be destroyed last, so it is stopped here, while the
// mutex and the maps its handlers use still exist.
SynthesisStub::~SynthesisStub() { server_.stop(); }

void SynthesisStub::script(const std::string& route, std::vector<StubReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& q = scripts_[route];
  for (auto& r : replies) q.push_back(std::move(r));
}

void SynthesisStub::set_default(const std::string& route, StubReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_[route] = std::move(reply);
}

void SynthesisStub::respond(const std::string& route, StubHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  responders_[route] = std::move(handler);
}

StubReply SynthesisStub::next(const std::string& route, const RecordedRequest& request) {
  StubHandler responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = responders_.find(route);
    // Copied out so that the call below runs without the lock: a slow responder holds up no other
    // route, and it may itself call script() or respond().
    if (it != responders_.end()) responder = it->second;
  }
  if (responder) return responder(request);
  std::lock_guard<std::mutex> lock(mutex_);
  auto& q = scripts_[route];
  // Returned as a copy, so the default serves any number of requests, while a queued reply is
  // moved out and used once.
  if (q.empty()) return defaults_[route];
  StubReply r = std::move(q.front());
  q.pop_front();
  return r;
}

std::vector<RecordedRequest> SynthesisStub::requests(const std::string& route) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    if (r.path == route) out.push_back(r);
  }
  return out;
}

Json SynthesisStub::body(const RecordedRequest& request) { return pyjson::loads(request.body); }

std::vector<std::string> SynthesisStub::body_keys(const RecordedRequest& request) {
  std::vector<std::string> keys;
  const Json b = body(request);
  for (auto it = b.begin(); it != b.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace tvl::test
