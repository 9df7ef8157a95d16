#pragma once
// Batch synthesis in cloud mode: every cue of a manifest on a worker pool,
// with per-speaker reference clips for the voice-clone engine, leader runs
// for cues that share one clip, a stop for a spent usage quota, one rebuild
// of a speaker's clip after a "too short" rejection, and one PartialEvent +
// ProgressLine per finished cue.
//
// Threads and locks of one batch: the caller's thread runs setup, the
// leaders, the submissions (spaced 0.3 s, 0.5 s for Cadrix) and the
// collection; up to 10 pool threads (2 for Cadrix) run the other cues.
// `lock` guards the finished-cue counter and the protocol lines (each cue's
// "[PARTIAL] ...\n[PROGRESS] n\n" leaves in one write); `rebuild_lock` lets
// one rebuild run at a time; a short guard covers each lookup or change of
// the two speaker maps (the only lock taken inside another). `lock` and
// `rebuild_lock` are never held together. Cues that share an output file
// (duplicate indexes) take turns: the later one waits for the earlier one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "tts/contracts.hpp"

namespace tvl::tts {

struct BatchRequest {
  Json tasks = Json::array();  // SynthesisTask objects, in manifest order
  std::optional<std::string> input_path;
  std::optional<std::string> output_dir;
  std::optional<std::string> service = std::string("indextts2");
  std::int64_t batch_size = 5;
  std::optional<Json> reference_tasks;  // none: the tasks are the pool
  std::optional<std::string> fixed_reference_audio;
  // Further named options: "progress_tag" (taken out), "force_serial_tts"
  // (a truth value), "language", "strategy", the usage fields ...
  Json options = Json::object();
  SleepFn sleep;  // staggers and voice-clone retry waits; empty: real sleep
};

// One SynthesisResult per task: leaders first, then completion order. The
// records of an invalid fixed reference come without protocol lines. Errors:
// a task or reference cue that is no object, a folder that cannot be made,
// a leader whose worker failed.
std::vector<Json> run_batch_tts(const BatchRequest& request);

// The worker count of a batch (before the voice-clone cap): at least 1.
std::int64_t requested_workers(const BatchRequest& request);

// The percent of `completed` out of `total` cues, truncated.
int progress_percent(std::size_t completed, std::size_t total);

}  // namespace tvl::tts
