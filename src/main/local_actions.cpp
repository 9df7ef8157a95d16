#include "main/local_actions.hpp"

#include <memory>

#include "platform/errors.hpp"
#include "providers/local/config.hpp"
#include "providers/local/openai_compatible.hpp"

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

}  // namespace

void install_local_config_reader() {
  set_local_config_reader([](const std::optional<std::string>& expected_stage) {
    return std::make_shared<const LocalProviderConfig>(read_local_provider_config(0, expected_stage));
  });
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
