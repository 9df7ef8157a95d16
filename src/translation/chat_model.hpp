#pragma once
// The chat-completions model as the translation operations see it: one
// request body in, one reply document out.
//
// Cloud routes answer with an HTTP response; a local provider (the user's
// own OpenAI-compatible service, behind LocalChatProvider) answers with the
// reply document itself. ChatResponse gives both the same shape: a status
// of 200 and the decoded document through json().
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::translation {

// Connect and read time-outs in seconds.
struct TimeoutPair {
  double connect_s = 10.0;
  double read_s = 150.0;
};

struct ChatResponse {
  long status = 200;
  std::string body;               // the raw body (cloud routes)
  std::optional<Json> document;   // the decoded document (local provider)
  // The reply document: `document` when present, else the body decoded as
  // JSON (throws pyjson::JsonDecodeError when it is not JSON).
  Json json() const;
};

// What the LLM client needs of a local provider: its configured model id,
// base URL and secrets, and one chat-completions call. The adapter of the
// local-provider mode implements it; every failure is a LocalProviderError.
class LocalChatProvider {
 public:
  virtual ~LocalChatProvider() = default;
  virtual std::string chat_model() const = 0;
  virtual std::string chat_base_url() const = 0;
  virtual std::vector<std::string> chat_secrets() const = 0;
  // Posts the body (forwarding only the keys the service takes) and returns
  // the reply document; throws LocalProviderError on every failure.
  virtual Json chat_completions(const Json& body) = 0;
};

}  // namespace tvl::translation
