#pragma once
// The decoders of the speech-synthesis requests: the command line and the
// batch manifest turned once into the typed records of tts/ and
// local_workflows/, with the front end's reading rules in one place.
//
// A manifest entry is decoded without failing: what its readers would raise
// (an entry that is no object) is kept in the record and raised when a
// reader first reaches a field, so the first error of a batch is the one
// its readers meet in their order. The manifest's outer shape and the
// command line are checked at once, in the order the handlers read them.
//
// Outside paths are made absolute here, once: the source video of every
// request and the cloud's fixed reference audio (no message names them).
// Output paths and folders stay as given: the result records echo them.
#include <optional>
#include <string>
#include <vector>

#include "local_workflows/batch_synthesis.hpp"
#include "local_workflows/single_synthesis.hpp"
#include "main/options.hpp"
#include "platform/pyjson.hpp"
#include "tts/batch.hpp"
#include "tts/requests.hpp"
#include "tts/single.hpp"

namespace tvl::main {

// The tasks of a batch manifest: the synthesis tasks and, for the version 2
// object form, the reference tasks (none for the legacy array form). Both
// are JSON arrays whose elements are not looked at. Throws ValueError with
// "Batch TTS manifest must be an array or object", "Unsupported batch TTS
// manifest version" or "Invalid batch TTS manifest task lists".
struct ManifestTasks {
  Json synthesis_tasks;
  std::optional<Json> reference_tasks;
};
ManifestTasks parse_batch_tts_manifest(const Json& payload);

// A value where a text is expected: member `key` of `object` (absent for a
// value that is no object).
tts::GivenText given_text(const Json& object, const char* key);

tts::SynthesisTask decode_synthesis_task(const Json& entry);
// The elements of a JSON array (an empty list for any other value).
std::vector<tts::SynthesisTask> decode_synthesis_tasks(const Json& entries);
tts::ReferenceTask decode_reference_task(const Json& entry);
std::vector<tts::ReferenceTask> decode_reference_tasks(const Json& entries);

// The usage fields of a map of named options.
tts::UsageFields decode_usage_fields(const Json& options);
// "language", "progress_tag", "force_serial_tts" (a truth value),
// "prompt_text", "reference_text" and the usage fields of a map of options.
tts::BatchOptions decode_batch_options(const Json& options);

// generate_single_tts in cloud mode.
tts::TtsRequest decode_single_tts_request(const Options& options);
// generate_batch_tts in cloud mode: reads and checks the --ref manifest
// (its errors first: no --ref, an unreadable file, bad UTF-8, bad JSON, a
// bad manifest shape).
tts::BatchRequest decode_batch_tts_request(const Options& options);

// generate_single_tts in local mode; throws ValueError
// "generate_single_tts needs --output".
local_workflows::LocalSingleTtsRequest decode_local_single_tts_request(const Options& options);
// The task list of a local batch; throws LocalProviderError
// (LOCAL_INPUT_INVALID, "本地批量配音清单格式无效。") for a value that is no list.
std::vector<tts::SynthesisTask> decode_local_batch_tasks(const Json& tasks);
// generate_batch_tts in local mode (its manifest errors first, as above but
// "generate_batch_tts needs --ref" and "The batch manifest is not UTF-8 text").
local_workflows::LocalBatchTtsRequest decode_local_batch_tts_request(const Options& options);

}  // namespace tvl::main
