/*
 * Connects local-provider mode to the dispatcher: it supplies the reader of the envelope and wraps
 * one shared adapter in two small bridges, one that can be closed and one that the translation
 * client can chat through. Both bridges forward their calls to the adapter and hold it by
 * shared_ptr, so it lives at least as long as either of them. The probe action depends on
 * state.local_config being filled beforehand, and it refuses to run when that pointer is null.
 */
#include "main/local_actions.hpp"

#include <memory>

#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "providers/local/config.hpp"
#include "providers/local/errors.hpp"
#include "providers/local/openai_compatible.hpp"

namespace tvl::main {
namespace {

// The adapter in the dispatcher's slot.
class ProviderSlot : public ClosableProvider {
 public:
  explicit ProviderSlot(std::shared_ptr<providers::local::LocalOpenAIProvider> provider) : provider_(std::move(provider)) {}
  void close() override { provider_->close(); }

 private:
  std::shared_ptr<providers::local::LocalOpenAIProvider> provider_;
};

class ChatBridge : public translation::LocalChatProvider {
 public:
  explicit ChatBridge(std::shared_ptr<providers::local::LocalOpenAIProvider> provider) : provider_(std::move(provider)) {}
  std::string chat_model() const override { return provider_->config().model; }
  std::string chat_base_url() const override { return provider_->config().base_url; }
  std::vector<std::string> chat_secrets() const override { return provider_->config().secrets(); }
  // Returned by value, so the document outlives the temporary reply object it is read from.
  Json chat_completions(const Json& body) override { return provider_->chat_completions(body).json(); }

 private:
  std::shared_ptr<providers::local::LocalOpenAIProvider> provider_;
};


}  // namespace

std::shared_ptr<translation::LocalChatProvider> local_chat_provider(std::shared_ptr<providers::local::LocalOpenAIProvider> provider) {
  return std::make_shared<ChatBridge>(std::move(provider));
}

std::shared_ptr<ClosableProvider> provider_slot(std::shared_ptr<providers::local::LocalOpenAIProvider> provider) {
  return std::make_shared<ProviderSlot>(std::move(provider));
}

LocalConfigReader local_config_reader() {
  return [](const std::optional<std::string>& expected_stage) {
    return std::make_shared<const providers::local::LocalProviderConfig>(providers::local::read_local_provider_config(0, expected_stage));
  };
}

void handle_test_local_provider(const Options&, RunState& state) {
  if (!state.local_config) {
    throw ValueError("No local provider configuration: test_local_provider needs --local_provider_stdin.");
  }
  auto provider = std::make_shared<providers::local::LocalOpenAIProvider>(*state.local_config);
  // Stored before the probe runs, so an adapter whose probe() throws is already in the state for
  // the dispatcher to close.
  state.local_provider = std::make_shared<ProviderSlot>(provider);
  state.result = provider->probe();
}

}  // namespace tvl::main
