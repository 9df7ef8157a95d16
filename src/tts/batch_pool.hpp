#pragma once
// The one runner of a synthesis batch, cloud and local alike: the cues that
// share a reference clip with others ("leaders") one after the other on the
// caller's thread, then every other cue on a pool of worker threads,
// submitted in task order with the engine's stagger after every position but
// the last, and for each finished cue one PartialEvent + ProgressLine in the
// engine's form (BatchPolicy::events).
//
// What a cue does is the caller's (CueWork); the runner owns the order, the
// waits and the lines. The lines of a cue that finished are written on the
// thread that ran it, at once; the record of a pooled cue whose work ended
// with an error is made and written on the caller's thread when it is
// collected, which starts only once every cue has been submitted. Records
// are handed back in the order their lines were written.
//
// Locks: `lock` (the batch's own, passed in) is held for the finished-cue
// counter and each cue's lines, and nothing else is taken inside it but the
// runner's short queue guard. A failure to write the lines ends the batch:
// no further cue starts, the cues under way finish, and the error leaves
// run_cue_pool once the pool has ended. An error of a leader's work leaves
// at once, before any pool exists.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/pyjson.hpp"
#include "tts/contracts.hpp"
#include "tts/engine.hpp"

namespace tvl::tts {

// The work of one batch, cue by cue (positions in the task list).
class CueWork {
 public:
  virtual ~CueWork() = default;
  // The finished record of the cue; may throw.
  virtual Json run(std::size_t position) = 0;
  // The record of a pooled cue whose run() ended with `error`.
  virtual Json failed(std::size_t position, const std::exception_ptr& error) = 0;
  // After a leader's record has been written, before the next leader starts.
  virtual void leader_done(std::size_t /*position*/, const Json& /*record*/) {}
};

struct CuePool {
  std::size_t total = 0;       // cues in the batch
  std::int64_t workers = 1;    // pool threads
  std::vector<std::size_t> leaders;  // run first, alone, in this order
  BatchPolicy policy;          // the stagger and the form of the lines
  SleepFn sleep;               // the staggers; empty: real sleep
  std::mutex* lock = nullptr;  // the batch's lock; none: the runner's own
};

struct FinishedCue {
  std::size_t position = 0;
  Json record;
};

// Runs every cue once; returns the records in the order written.
std::vector<FinishedCue> run_cue_pool(const CuePool& pool, CueWork& work);

// The workers a batch of `total` cues asks for before the vendor's cap: the
// local service's pool size (at most one per cue), else `by_batch_size`.
std::int64_t requested_pool_workers(const BatchPolicy& policy, std::size_t total, std::int64_t by_batch_size);

// The percent of `completed` out of `total` cues as the cloud lines write it:
// the double quotient times 100, truncated.
int progress_percent(std::size_t completed, std::size_t total);

}  // namespace tvl::tts
