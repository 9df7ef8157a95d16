#pragma once
// A stand-in of the cloud's three synthesis proxies on 127.0.0.1:
// POST /indextts2/generate, /elevenlabs/generate and /cx/generate. Each route
// answers from its script (one reply per request, in order; when the script
// runs out, the route's default reply), and every request is recorded. The
// default reply is 200 with a small generated MP3. While it lives, the
// configuration points INDEXTTS2_BASE_URL at it (the other two proxies are
// derived from it) and the cloud session holds the token "T".
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

namespace tvl::test {

inline constexpr const char* kIndexRoute = "/indextts2/generate";
inline constexpr const char* kElevenRoute = "/elevenlabs/generate";
inline constexpr const char* kCadrixRoute = "/cx/generate";

// Bytes of a 1 s mono MP3 tone, made once per process.
const std::string& sample_mp3();

class SynthesisStub {
 public:
  SynthesisStub();
  ~SynthesisStub();
  SynthesisStub(const SynthesisStub&) = delete;
  SynthesisStub& operator=(const SynthesisStub&) = delete;

  // Replies for the next requests of a route, in order.
  void script(const std::string& route, std::vector<StubReply> replies);
  // The reply once the script is used up (default: 200 + sample_mp3()).
  void set_default(const std::string& route, StubReply reply);
  // Answers every request of the route from the request itself (before any
  // script), e.g. a delay chosen by the cue text.
  void respond(const std::string& route, StubHandler handler);

  StubServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }
  // Requests of one route, in arrival order.
  std::vector<RecordedRequest> requests(const std::string& route) const;
  // The keys of a recorded JSON body, in their order.
  static std::vector<std::string> body_keys(const RecordedRequest& request);
  static Json body(const RecordedRequest& request);

 private:
  StubReply next(const std::string& route, const RecordedRequest& request);
  StubServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<StubReply>> scripts_;
  std::map<std::string, StubReply> defaults_;
  std::map<std::string, StubHandler> responders_;
  std::unique_ptr<ScopedEnv> index_env_, eleven_env_, cadrix_env_;
};

StubReply mp3_reply(std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace tvl::test
