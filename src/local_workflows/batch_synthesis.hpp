#pragma once
// Local batch synthesis: every task of a batch manifest as one local cue
// (run_local_single_tts), min(max_concurrency, tasks) at a time, on the
// synthesis batch runner (tts/batch_pool) with the local engine's policy (no
// stagger, no leaders, the record's text as it is in its line).
//
// Each finished task is reported at once, in completion order, as one
// "[PARTIAL] " line (its record) followed by one "[PROGRESS] " line
// (finished * 100 / total); one lock keeps the two lines of a task together.
// The returned records are in task order. A failing task becomes its
// failure record and neither stops nor delays the others.
#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "providers/local/config.hpp"
#include "tts/requests.hpp"

namespace tvl::local_workflows {

struct LocalBatchTtsRequest {
  std::vector<tts::SynthesisTask> tasks;  // the synthesis tasks of the manifest
  std::optional<std::string> input_path;
  std::string output_dir;
  std::string default_language;
  std::string progress_tag;
  std::optional<std::string> fixed_reference_audio;
};

// The record of one task (never throws for a failing task):
// success: {"success": true, "index", "audio_path", "duration"[, "tag"]};
// failure: {"index", <local_error_result keys>[, "tag"]};
// not an object: {"success": false, "index": position, "code", "error_code",
// "error": "配音条目格式无效。"}.
Json local_batch_worker(const providers::local::LocalProviderConfig& config, const LocalBatchTtsRequest& request, std::size_t position,
                        const tts::SynthesisTask& task);

// Runs the batch and returns the records in task order. The output folder is
// created (an error there, or a protocol line that cannot be written, ends
// the call).
Json run_local_batch_tts(const providers::local::LocalProviderConfig& config, const LocalBatchTtsRequest& request);

// The action's answer: {"success", "results", "success_count", "total"},
// and when no task succeeded "error" (the first record's error, or
// "本地批量配音全部失败。"; "All TTS segments failed." for no records) with
// the first record's "code", "error_code", "user_detail", "http_status".
Json local_batch_answer(Json results);

}  // namespace tvl::local_workflows
