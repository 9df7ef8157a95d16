#pragma once
// The pieces the batch passes of LLMTranslator (llm_batch.cpp: translation,
// brief and polish; llm_compression.cpp: overflow compression) share: the
// chunk size and attempts, the chat request body, and the reading of a reply
// that must be an array of one element per cue. Internal to those units.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "providers/local/errors.hpp"
#include "translation/chat_model.hpp"

namespace tvl::translation::batch_detail {

// Ten cues per chat request, each request tried up to three times.
inline constexpr std::size_t kBatchSize = 10;
inline constexpr int kBatchAttempts = 3;

// A prompt's JSON payload as the model reads it (no ASCII escapes).
std::string prompt_json(const Json& value);
Json chat_body(const std::string& model, Json messages);
Json message(const char* role, const std::string& content);
// The detail of a local-provider error, with the secrets it must not show.
providers::local::LocalErrorInfo with_detail(providers::local::DetailValue detail,
                                             const std::vector<std::string>& secrets);

// What a batch pass says when its reply is no array of the chunk's length:
// in local mode the service's fault (with its detail), in cloud mode an error
// the pass turns into its fallback.
struct ReplyArrayTexts {
  const char* local_unparsable;
  const char* local_not_array;
  const char* local_mismatch;
  const char* cloud_not_array;
};

// The reply's JSON array of `expected` elements. `cloud_mismatch` gives the
// cloud mode's error text for an array of another length.
Json reply_array(const ChatResponse& response, std::size_t expected, bool local_mode,
                 const std::vector<std::string>& secrets, const ReplyArrayTexts& texts,
                 const std::function<std::string(std::size_t)>& cloud_mismatch);

}  // namespace tvl::translation::batch_detail
