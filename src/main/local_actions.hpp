#pragma once
// Local-provider mode at the dispatcher: the envelope reader over standard
// input, the adapter's bridges and the probe action.
#include <memory>

#include "main/dispatch.hpp"
#include "main/options.hpp"
#include "translation/chat_model.hpp"

namespace tvl::providers::local { class LocalOpenAIProvider; }

namespace tvl::main {

// The dispatcher's envelope reader: standard input (descriptor 0, once, at
// most MAX_STDIN_BYTES + 1 bytes), validated for the expected stage.
LocalConfigReader local_config_reader();

// Action "test_local_provider": makes the adapter of the envelope (kept in
// state.local_provider for the dispatcher to close) and answers its probe.
// Without an envelope (cloud mode) it throws, which the dispatcher answers
// with {"success": false, "error": ...}.
void handle_test_local_provider(const Options& options, RunState& state);

// The adapter as the translation client's chat model: its configured model,
// base URL and secrets, and chat completions answering the reply document.
std::shared_ptr<translation::LocalChatProvider> local_chat_provider(std::shared_ptr<providers::local::LocalOpenAIProvider> provider);

// The adapter as the dispatcher's closable slot.
std::shared_ptr<ClosableProvider> provider_slot(std::shared_ptr<providers::local::LocalOpenAIProvider> provider);

}  // namespace tvl::main
