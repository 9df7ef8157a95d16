#pragma once
// Batch synthesis in cloud mode: every cue of a manifest on a worker pool,
// with per-speaker reference clips for the voice-clone engine, leader runs
// for cues that share one clip, a stop for a spent usage quota, one rebuild
// of a speaker's clip after a "too short" rejection, and one PartialEvent +
// ProgressLine per finished cue.
//
// The engine of the batch's service decides its policy: the stagger between
// submissions (0.3 s, 0.5 s for Cadrix), a cap on the workers (2 for
// Cadrix), and whether speakers get clips, leaders and voice cache keys.
// The batch runner (tts/batch_pool) runs the cues by that policy; this unit
// is the setup and the cue worker.
//
// Threads and locks of one batch: the caller's thread runs setup, the
// leaders, the submissions and the collection; up to 10 pool threads (fewer
// under the engine's cap) run the other cues.
// `lock` guards the finished-cue counter and the protocol lines (each cue's
// "[PARTIAL] ...\n[PROGRESS] n\n" leaves in one write) and each
// "Synthesizing [" line; the speaker references (tts/batch_references) have
// their own locks, never taken together with `lock`. Cues that share an
// output file (duplicate indexes) take turns: the later one waits for the
// earlier one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "tts/batch_pool.hpp"
#include "tts/contracts.hpp"
#include "tts/requests.hpp"

namespace tvl::tts {

// The named options of a batch.
struct BatchOptions {
  GivenText language;  // the batch's target language
  GivenText progress_tag;
  bool force_serial_tts = false;
  GivenText prompt_text, reference_text;  // the reference transcript of every cue
  UsageFields usage;
};

struct BatchRequest {
  std::vector<SynthesisTask> tasks;  // in manifest order
  std::optional<std::string> input_path;  // absolute, or empty
  std::optional<std::string> output_dir;  // as given (records echo it)
  std::optional<std::string> service = std::string("indextts2");
  std::int64_t batch_size = 5;
  std::optional<std::vector<ReferenceTask>> reference_tasks;  // none: the tasks are the pool
  std::optional<std::string> fixed_reference_audio;  // absolute, or empty
  BatchOptions options;
  SleepFn sleep;  // staggers and voice-clone retry waits; empty: real sleep
};

// One SynthesisResult per task: leaders first, then completion order. The
// records of an invalid fixed reference come without protocol lines. Errors:
// a task or reference cue that is no object (its shape error), a folder that cannot be made,
// a leader whose worker failed.
std::vector<Json> run_batch_tts(const BatchRequest& request);

// The worker count of a batch (before the voice-clone cap): at least 1.
std::int64_t requested_workers(const BatchRequest& request);

}  // namespace tvl::tts
