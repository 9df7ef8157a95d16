/*
 * Runs the leaders on the calling thread, then starts a thread that drives the ordered task runner
 * while the caller releases the remaining cues one by one and collects their records. A worker
 * waits for its release, runs its cue, writes the lines and queues the record; a cue that threw is
 * queued without lines, and the collector makes its record. Where both mutexes are held, lock_ is
 * taken before m_, and the reverse order could deadlock a worker against the collector.
 */
#include "tts/batch_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "platform/ordered_tasks.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::tts {
namespace {

// What a pooled cue hands to the collecting thread.
struct Completion {
  std::size_t position = 0;
  std::optional<Json> record;  // none: its work ended with `error`
  std::exception_ptr error;
};

class Runner {
 public:
  // Pool and work are kept by reference, so both must outlive run().
  Runner(const CuePool& pool, CueWork& work) : pool_(pool), work_(work), lock_(pool.lock ? *pool.lock : own_lock_) {}

  std::vector<FinishedCue> run();

 private:
  void write_lines(const Json& record);
  void run_leaders();
  void pooled(std::size_t k);
  void submit_all();
  void collect();
  void stop_and_release();
  void sleep(double seconds) const {
    if (pool_.sleep) {
      pool_.sleep(seconds);
    } else {
      real_sleep(seconds);
    }
  }

  const CuePool& pool_;
  CueWork& work_;
  std::mutex own_lock_;
  std::mutex& lock_;
  std::size_t completed_ = 0;  // under lock_
  // Touched on the caller's thread only, by run_leaders() and collect(), so it needs no lock.
  std::vector<FinishedCue> finished_;
  // Filled before the pool thread starts and unchanged afterwards, so workers index it without a
  // lock.
  std::vector<std::size_t> submitted_;  // positions of the pooled cues, in task order

  std::mutex m_;  // guards what follows
  std::condition_variable cv_;
  // Entry k of submitted_ may start once this exceeds k: the value 1 frees entry 0 alone.
  std::size_t released_ = 0;
  bool stopped_ = false;
  // Wakes collect() when stopped cues will never queue a completion.
  bool pool_ended_ = false;
  std::deque<Completion> done_;
};

// The cue's two lines, under the batch's lock.
void Runner::write_lines(const Json& record) {
  // Counted before the percentage is taken, so the third of 8 cues reports 37 and the last one
  // 100.
  ++completed_;
  if (pool_.policy.events == BatchEvents::Local) {
    runtime::emit_partial(record);
    runtime::emit_progress(static_cast<int>(completed_ * 100 / pool_.total));
    return;
  }
  pyjson::DumpOptions ascii;
  ascii.ensure_ascii = true;
  runtime::write_stdout("[PARTIAL] " + pyjson::dumps(record, ascii) + "\n[PROGRESS] " +
                        std::to_string(progress_percent(completed_, pool_.total)) + "\n");
}

void Runner::run_leaders() {
  for (std::size_t position : pool_.leaders) {
    Json record = work_.run(position);
    {
      std::lock_guard<std::mutex> guard(lock_);
      write_lines(record);
    }
    // A copy, because leader_done() still reads the record.
    finished_.push_back(FinishedCue{position, record});
    work_.leader_done(position, record);
  }
}

// One pooled cue: waits for its submission, runs, writes its lines and
// queues its record (in the order of the lines). A failed write stops the
// batch and leaves through the ordered task runner.
void Runner::pooled(std::size_t k) {
  {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return released_ > k || stopped_; });
    // A stop wins even over a cue already released; it returns without a completion.
    if (stopped_) return;
  }
  Completion c;
  c.position = submitted_[k];
  try {
    c.record = work_.run(c.position);
  } catch (...) {
    c.error = std::current_exception();
  }
  if (!c.record) {
    std::lock_guard<std::mutex> lk(m_);
    done_.push_back(std::move(c));
    cv_.notify_all();
    return;
  }
  try {
    std::lock_guard<std::mutex> guard(lock_);
    write_lines(*c.record);
    // Taken while lock_ is still held, so no other cue's lines can come between these lines and
    // their queue entry.
    std::lock_guard<std::mutex> lk(m_);
    done_.push_back(std::move(c));
    cv_.notify_all();
  } catch (...) {
    // Unwinding has already released both guards here, so m_ can be locked again.
    stop_and_release();
    throw;
  }
}

void Runner::stop_and_release() {
  std::lock_guard<std::mutex> lk(m_);
  stopped_ = true;
  cv_.notify_all();
}

void Runner::submit_all() {
  for (std::size_t k = 0; k < submitted_.size(); ++k) {
    {
      std::lock_guard<std::mutex> lk(m_);
      if (stopped_) return;
      released_ = k + 1;
    }
    cv_.notify_all();
    // Judged by the position in the whole batch: if position 4 of 5 was a leader, the wait after
    // position 3 still happens.
    if (pool_.policy.stagger_seconds > 0 && submitted_[k] + 1 < pool_.total) sleep(pool_.policy.stagger_seconds);
  }
}

// The completions as they come. The record of a failed cue is made and
// written here, under the batch's lock, after the records already written:
// what is handed back keeps the order of the lines.
void Runner::collect() {
  std::size_t collected = 0;
  while (collected < submitted_.size()) {
    {
      std::unique_lock<std::mutex> lk(m_);
      cv_.wait(lk, [&] { return !done_.empty() || pool_ended_; });
      if (done_.empty()) return;
    }
    // With lock_ held no worker is between writing and queueing, so the swap takes every record
    // already written. A queue of A, failed B, C is handed back as A, C, B.
    std::lock_guard<std::mutex> guard(lock_);
    std::deque<Completion> batch;
    {
      std::lock_guard<std::mutex> lk(m_);
      batch.swap(done_);
    }
    collected += batch.size();
    std::vector<Completion> failures;
    for (Completion& c : batch) {
      if (c.record) {
        finished_.push_back(FinishedCue{c.position, std::move(*c.record)});
      } else {
        failures.push_back(std::move(c));
      }
    }
    for (Completion& c : failures) {
      Json record = work_.failed(c.position, c.error);
      write_lines(record);
      finished_.push_back(FinishedCue{c.position, std::move(record)});
    }
  }
}

std::vector<FinishedCue> Runner::run() {
  run_leaders();
  for (std::size_t i = 0; i < pool_.total; ++i) {
    if (std::find(pool_.leaders.begin(), pool_.leaders.end(), i) == pool_.leaders.end()) submitted_.push_back(i);
  }
  std::optional<tasks::OrderedTaskFailure> failure;
  std::thread thread([&] {
    try {
      failure = tasks::run_ordered_tasks(submitted_.size(), pool_.workers, [&](std::size_t k) { pooled(k); });
    } catch (...) {
      // An exception that left the thread function would end the process.
      failure = tasks::OrderedTaskFailure{0, std::current_exception()};
    }
    std::lock_guard<std::mutex> lk(m_);
    pool_ended_ = true;
    cv_.notify_all();
  });
  std::exception_ptr error;
  try {
    submit_all();
    collect();
  } catch (...) {
    error = std::current_exception();
    stop_and_release();
  }
  // The thread uses this object and the local failure, which may be read only after the join.
  thread.join();
  // A worker's failure takes precedence over an error raised on the caller's thread.
  if (failure) std::rethrow_exception(failure->error);
  if (error) std::rethrow_exception(error);
  return std::move(finished_);
}

}  // namespace

std::vector<FinishedCue> run_cue_pool(const CuePool& pool, CueWork& work) {
  Runner runner(pool, work);
  return runner.run();
}

std::int64_t requested_pool_workers(const BatchPolicy& policy, std::size_t total, std::int64_t by_batch_size) {
  if (!policy.pool_size) return by_batch_size;
  return std::min<std::int64_t>(*policy.pool_size, static_cast<std::int64_t>(total));
}

// The result can differ from the integer form in write_lines(): 29 of 100 gives 28 here, because
// 0.29 * 100 lands just below 29 in doubles.
int progress_percent(std::size_t completed, std::size_t total) {
  if (total == 0) return 0;
  return static_cast<int>((static_cast<double>(completed) / static_cast<double>(total)) * 100.0);
}

}  // namespace tvl::tts
