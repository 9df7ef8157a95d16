#pragma once
// Local-provider mode at the dispatcher: the envelope reader over standard
// input and the handlers of the local branches (single-cue and batch
// synthesis) and of the probe action.
#include <memory>

#include "main/dispatch.hpp"
#include "main/options.hpp"
#include "translation/chat_model.hpp"

namespace tvl {

// The dispatcher's envelope reader: standard input (descriptor 0, once, at
// most MAX_STDIN_BYTES + 1 bytes), validated for the expected stage.
LocalConfigReader local_config_reader();

// Action "test_local_provider": makes the adapter of the envelope (kept in
// state.local_provider for the dispatcher to close) and answers its probe.
// Without an envelope (cloud mode) it throws, which the dispatcher answers
// with {"success": false, "error": ...}.
void handle_test_local_provider(const Options& options, RunState& state);

// Action "generate_single_tts" in local-provider mode: answers
// {"success": true, "audio_path": --output, "duration" (null when
// unmeasurable)} or the local error result of a coded failure; other errors
// are thrown for the dispatcher.
void handle_local_single_tts(const Options& options, RunState& state);

// Action "generate_batch_tts" / "tts" in local-provider mode: the --ref
// manifest through the local batch; answers local_batch_answer of the
// records. A missing, unreadable or malformed manifest is thrown.
void handle_local_batch_tts(const Options& options, RunState& state);

class LocalOpenAIProvider;

// The adapter as the translation client's chat model: its configured model,
// base URL and secrets, and chat completions answering the reply document.
std::shared_ptr<translation::LocalChatProvider> local_chat_provider(std::shared_ptr<LocalOpenAIProvider> provider);

// The adapter as the dispatcher's closable slot.
std::shared_ptr<ClosableProvider> provider_slot(std::shared_ptr<LocalOpenAIProvider> provider);

}  // namespace tvl
