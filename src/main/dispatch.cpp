#include "main/dispatch.hpp"

#include <cstdlib>
#include <exception>

#include "main/asr_actions.hpp"
#include "main/envelope.hpp"
#include "main/local_actions.hpp"
#include "main/media_actions.hpp"
#include "main/merge_actions.hpp"
#include "main/subtitles_actions.hpp"
#include "main/translation_actions.hpp"
#include "main/tts_actions.hpp"
#include "media/video_analysis.hpp"
#include "platform/errors.hpp"
#include "providers/cloud_manager.hpp"
#include "providers/local/errors.hpp"
#include "runtime/log_tee.hpp"
#include "runtime/run_secrets.hpp"
#include "main/separation_actions.hpp"

namespace tvl::main {
namespace {

std::shared_ptr<const providers::local::LocalProviderConfig> read_local_config(
    const LocalConfigReader& reader, const std::optional<std::string>& expected_stage) {
  if (!reader) {
    throw providers::local::LocalProviderError(providers::local::LOCAL_CAPABILITY_MISMATCH,
                             "此版本暂不支持本地服务模式，无法读取本地服务配置。");
  }
  return reader(expected_stage);
}

void handle_analyze(const Options& options, RunState& state) {
  state.result = media::analyze_video(options.input);
}

void handle_transcode(const Options& options, RunState& state) {
  state.result = media::transcode_video(options.input, options.output);
}

// The error's type as the trace line names it: this program's own types by
// their class name alone ("RuntimeError", "LocalProviderError", whatever
// folder namespace they live in), others' kept ("std::bad_alloc").
std::string demangled_kind(const std::exception& error) {
  const std::string kind = demangled_type_name(error);
  return kind.rfind("tvl::", 0) == 0 ? error_class_name(error) : kind;
}

// Closes the provider while an error that the dispatcher does not answer
// (an exit request) passes through.
struct CloseOnUnwind {
  RunState& state;
  bool armed = true;
  ~CloseOnUnwind() {
    if (armed && state.local_provider) {
      try {
        state.local_provider->close();
      } catch (...) {
      }
    }
  }
};

}  // namespace

const std::vector<DispatchRow>& dispatch_table() {
  const LocalStage kLlm{true, "llm"};
  const LocalStage kAsr{true, "asr"};
  const LocalStage kTts{true, "tts"};
  const LocalStage kAnyStage{true, std::nullopt};
  static const std::vector<DispatchRow> table = {
      {{"asr", "test_asr"}, handle_asr, kAsr},
      {{"translate", "translate_text"}, handle_translate, kLlm},
      {{"compress_translation"}, handle_compress_translation, kLlm},
      {{"build_translation_context", "translation_context"}, handle_build_translation_context, kLlm},
      {{"test_local_provider"}, handle_test_local_provider, kAnyStage},
      {{"generate_single_tts"}, handle_generate_single_tts, kTts},
      {{"tts", "generate_batch_tts"}, handle_generate_batch_tts, kTts},
      {{"vocal_separation"},
       [](const Options& options, RunState& state) { state.result = action_vocal_separation(options); }},
      {{"combine_cue_audio"},
       [](const Options& options, RunState& state) { state.result = action_combine_cue_audio(options); }},
      {{"render_timeline_preview"},
       [](const Options& options, RunState& state) { state.result = action_render_timeline_preview(options); }},
      {{"merge", "merge_video"},
       [](const Options& options, RunState& state) { state.result = action_merge(options); }},
      {{"export_subtitle_video"},
       [](const Options& options, RunState& state) { state.result = action_export_subtitle_video(options); }},
      {{"analyze", "analyze_video"}, handle_analyze},
      {{"transcode_video"}, handle_transcode},
  };
  return table;
}

// The program's table decides, also for a run over a table of its own.
LocalStage local_stage_for(std::string_view action) {
  for (const DispatchRow& row : dispatch_table()) {
    for (const std::string& name : row.names) {
      if (name == action) return row.local;
    }
  }
  return LocalStage{};
}

std::string error_trace(const std::exception& error) {
  std::string message = error.what();
  std::string kind = demangled_kind(error);
  return message.empty() ? kind : kind + ": " + message;
}

void run_action(const Options& options, const std::vector<DispatchRow>& table, const LocalConfigReader& reader) {
  RunState state;

  if (options.local_provider_stdin) {
    LocalStage stage = local_stage_for(options.action);
    if (!stage.supported) {
      state.result = providers::local::LocalProviderError(providers::local::LOCAL_CAPABILITY_MISMATCH, "当前操作不支持本地服务。").to_result();
    } else {
      state.expected_stage = stage.stage;
      try {
        state.local_config = read_local_config(reader, state.expected_stage);
      } catch (const std::exception& e) {
        state.result = providers::local::local_error_result(e);
      }
    }
    if (state.result) {
      if (options.json) print_envelope(*state.result);
      return;
    }
  } else if (options.token && !options.token->empty()) {
    providers::cloud_manager().set_token(*options.token);
    runtime::add_run_secrets({*options.token});
    providers::cloud_manager().sync_config();
  } else {
    runtime::debug_log("Warning: No --token provided. Backend will use local .env fallback.");
  }
  if (!options.local_provider_stdin) runtime::add_run_secrets(providers::cloud_manager().configured_secrets());

  {
    CloseOnUnwind guard{state};
    const DispatchRow* row = nullptr;
    for (const auto& candidate : table) {
      for (const auto& name : candidate.names) {
        if (name == options.action) {
          row = &candidate;
          break;
        }
      }
      if (row) break;
    }
    if (!row) {
      state.result = runtime::failure_result("Unknown action: " + options.action);
    } else {
      try {
        row->handler(options, state);
      } catch (const std::exception& e) {
        if (state.local_config) {
          state.result = providers::local::local_error_result(e);
        } else {
          runtime::debug_log("Error: " + error_trace(e));
          state.result = runtime::failure_result(e.what());
        }
      }
    }
    guard.armed = false;
    if (state.local_provider) state.local_provider->close();
  }

  if (options.json && state.result) print_envelope(*state.result);
}

void run_action(const Options& options, const LocalConfigReader& reader) {
  run_action(options, dispatch_table(), reader);
}

void run_main(const std::vector<std::string>& args, const LocalConfigReader& reader) {
  Options options = parse_options(args);
  run_action(options, reader);
}

}  // namespace tvl::main
