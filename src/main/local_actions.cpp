#include "main/local_actions.hpp"

#include <memory>

#include "main/tts_requests.hpp"
#include "media/time_stretch.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "providers/local/config.hpp"
#include "providers/local/errors.hpp"
#include "providers/local/openai_compatible.hpp"
#include "local_workflows/batch_synthesis.hpp"
#include "local_workflows/single_synthesis.hpp"
#include "tts/contracts.hpp"

namespace tvl {
namespace {

// The adapter in the dispatcher's slot.
class ProviderSlot : public ClosableProvider {
 public:
  explicit ProviderSlot(std::shared_ptr<LocalOpenAIProvider> provider) : provider_(std::move(provider)) {}
  void close() override { provider_->close(); }

 private:
  std::shared_ptr<LocalOpenAIProvider> provider_;
};

class ChatBridge : public translation::LocalChatProvider {
 public:
  explicit ChatBridge(std::shared_ptr<LocalOpenAIProvider> provider) : provider_(std::move(provider)) {}
  std::string chat_model() const override { return provider_->config().model; }
  std::string chat_base_url() const override { return provider_->config().base_url; }
  std::vector<std::string> chat_secrets() const override { return provider_->config().secrets(); }
  Json chat_completions(const Json& body) override { return provider_->chat_completions(body).json(); }

 private:
  std::shared_ptr<LocalOpenAIProvider> provider_;
};

const LocalProviderConfig& envelope_of(const RunState& state, const char* action) {
  if (!state.local_config) throw ValueError(std::string("No local provider configuration for ") + action + ".");
  return *state.local_config;
}

}  // namespace

void handle_local_single_tts(const Options& options, RunState& state) {
  const LocalProviderConfig& config = envelope_of(state, "generate_single_tts");
  const LocalSingleTtsRequest request = decode_local_single_tts_request(options);
  try {
    run_local_single_tts(config, request);
  } catch (const LocalProviderError& e) {
    state.result = e.to_result();
    return;
  }
  const std::optional<double> duration = media::get_audio_duration(request.output_path);
  Json result = Json::object();
  result["success"] = true;
  result["audio_path"] = request.output_path;
  result["duration"] = duration ? Json(*duration) : Json(nullptr);
  state.result = std::move(result);
}

void handle_local_batch_tts(const Options& options, RunState& state) {
  const LocalProviderConfig& config = envelope_of(state, "generate_batch_tts");
  const LocalBatchTtsRequest request = decode_local_batch_tts_request(options);
  state.result = local_batch_answer(run_local_batch_tts(config, request));
}

std::shared_ptr<translation::LocalChatProvider> local_chat_provider(std::shared_ptr<LocalOpenAIProvider> provider) {
  return std::make_shared<ChatBridge>(std::move(provider));
}

std::shared_ptr<ClosableProvider> provider_slot(std::shared_ptr<LocalOpenAIProvider> provider) {
  return std::make_shared<ProviderSlot>(std::move(provider));
}

LocalConfigReader local_config_reader() {
  return [](const std::optional<std::string>& expected_stage) {
    return std::make_shared<const LocalProviderConfig>(read_local_provider_config(0, expected_stage));
  };
}

void handle_test_local_provider(const Options&, RunState& state) {
  if (!state.local_config) {
    throw ValueError("No local provider configuration: test_local_provider needs --local_provider_stdin.");
  }
  auto provider = std::make_shared<LocalOpenAIProvider>(*state.local_config);
  state.local_provider = std::make_shared<ProviderSlot>(provider);
  state.result = provider->probe();
}

}  // namespace tvl
