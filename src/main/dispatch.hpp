#pragma once
// Running one action: parse, local stage, cloud session, dispatch, envelope.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/options.hpp"
#include "platform/pyjson.hpp"

// The validated local provider envelope (defined by the local-provider units).
namespace tvl::providers::local { struct LocalProviderConfig; }

namespace tvl::main {

// An adapter that a handler opened for this action. The dispatcher closes it
// after the handler, whatever happened; close() may be called twice.
class ClosableProvider {
 public:
  virtual ~ClosableProvider() = default;
  virtual void close() = 0;
};

// State of one run, shared by the dispatcher and the handlers.
struct RunState {
  std::optional<Json> result;                                 // the ActionResult
  std::shared_ptr<const providers::local::LocalProviderConfig> local_config;    // local-provider mode only
  std::shared_ptr<ClosableProvider> local_provider;           // set by a handler that opens one
  std::optional<std::string> expected_stage;                  // "llm", "asr", "tts" or none
};

// A handler sets state.result (and state.local_provider when it opens one);
// it may throw, and the dispatcher turns the error into the result.
using ActionHandler = std::function<void(const Options&, RunState&)>;

// What local-provider mode allows for an action: `supported` false means
// refused; `stage` is the envelope's stage, none for any stage.
struct LocalStage {
  bool supported = false;
  std::optional<std::string> stage;
};

// One action: everything said about it is in its row.
struct DispatchRow {
  std::vector<std::string> names;  // compared exactly, in table order
  ActionHandler handler;
  LocalStage local{};              // refused in local-provider mode unless set
};

// The dispatch table in its order, every alias included.
const std::vector<DispatchRow>& dispatch_table();

// Local stage of an action (from its dispatch row): `supported` false means
// refused in local mode; `stage` is none for test_local_provider (any stage).
LocalStage local_stage_for(std::string_view action);

// Reads and validates the envelope from standard input for a stage (none:
// any stage); throws on refusal. A run without a reader fails every read
// with a LocalProviderError saying local providers are unavailable.
using LocalConfigReader =
    std::function<std::shared_ptr<const providers::local::LocalProviderConfig>(const std::optional<std::string>&)>;

// `main` of the action path: args are the command-line arguments without the
// program name; `reader` reads the envelope in local-provider mode. Returns
// when the action (and its envelope) is done. A rejected command line throws
// ParserExit (see main/options.hpp).
void run_main(const std::vector<std::string>& args, const LocalConfigReader& reader);

// Everything of run_main after parsing, over a given table (tests pass their
// own table; the program uses dispatch_table()).
void run_action(const Options& options, const std::vector<DispatchRow>& table, const LocalConfigReader& reader = {});
void run_action(const Options& options, const LocalConfigReader& reader);

// "Error: " log text of an escaped error: its kind and its message.
std::string error_trace(const std::exception& error);

}  // namespace tvl::main
