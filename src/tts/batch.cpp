/*
 * Turns a list of cue tasks into audio files on several workers and answers one JSON record per
 * cue. Batch::run sets the state up in a fixed order: the fixed reference, the engine and its
 * policy, the speaker clips, the worker count and the leaders. It then hands itself to
 * run_cue_pool, which calls back run(position), failed and leader_done. Each cue goes through
 * read_task, cue_call, synthesize and cue_record. The cues share the quota flag, the blocked
 * groups, the speaker clips and one lock per output file, so one cue's failure can end others
 * without an engine call.
 */
#include "tts/batch.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "tts/batch_pool.hpp"
#include "tts/batch_references.hpp"
#include "tts/engine.hpp"
#include "tts/reference_audio.hpp"
#include "tts/routing.hpp"
#include "tts/single.hpp"
#include "tts/speaker_refs.hpp"

namespace tvl::tts {
namespace {

// Upper bound in requested_workers, before the engine's policy is applied.
constexpr std::int64_t kMaxWorkers = 10;

// The result refers into `object` or to a shared null, so the object must outlive it; a value that
// is not an object reads as null instead of raising.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// A reference group: the fixed reference of the batch, or one speaker.
struct RefGroup {
  bool fixed = false;
  Json key;
  // Two fixed groups are equal whatever their keys, since a batch has at most one fixed reference;
  // speaker groups compare by key.
  bool operator==(const RefGroup& o) const { return fixed == o.fixed && (fixed || key == o.key); }
};

// A group that is given up, with the code and message that its remaining cues answer.
struct BlockedGroup {
  RefGroup group;
  std::string code;
  std::string error;
};

// Declared ahead because the member functions below name these types; the full definitions must
// stand before the function bodies that use them.
struct CueFields;
struct CueOutcome;
struct CueCall;

// The cloud batch: its setup, and the cue worker that the batch runner
// (tts/batch_pool) calls for each cue.
class Batch final : public CueWork {
 public:
  // Keeps a reference to the request, which must outlive this object.
  explicit Batch(const BatchRequest& request) : request_(request) {}

  std::vector<Json> run();

  // ---- the runner's calls ----
  Json run(std::size_t position) override { return tagged(process_single(position, tasks()[position])); }
  Json failed(std::size_t position, const std::exception_ptr& error) override;
  void leader_done(std::size_t position, const Json& record) override;

 private:
  // ---- setup ----
  bool fixed_reference_invalid();
  void make_engine();
  std::vector<Json> invalid_fixed_reference_records() const;
  void build_speaker_references();
  std::int64_t worker_count();

  // ---- services of the batch state ----
  Json tagged(Json record) const;
  std::optional<RefGroup> shared_reference_group(const SynthesisTask& task);

  // ---- the worker ----
  Json process_single(std::size_t submit_idx, const SynthesisTask& task);
  CueFields read_task(std::size_t submit_idx, const SynthesisTask& task) const;
  CueCall cue_call(const SynthesisTask& task, const CueFields& cue);
  bool call_run_tts(const CueFields& cue, const std::string& reference_text, const CueCall& call);
  CueOutcome synthesize(const SynthesisTask& task, const CueFields& cue, const std::string& reference_text,
                        CueCall call);
  void note_quota(CueOutcome& outcome, const QuotaExceededError& e);
  std::mutex& output_lock(const std::string& path);

  // ---- leaders ----
  std::vector<std::size_t> leader_positions();

  const BatchRequest& request_;
  const std::vector<SynthesisTask>& tasks() const { return request_.tasks; }
  const BatchOptions& options() const { return request_.options; }
  std::size_t total_ = 0;
  // Set whenever the request names a non-empty path, even before the file is checked. From then on
  // it takes precedence over the speaker clips.
  std::optional<std::string> fixed_;
  std::unique_ptr<SynthesisEngine> engine_;
  BatchPolicy policy_;
  // Stays empty unless the policy has speaker voices.
  std::string batch_voice_tag_;
  // Created in every batch that gets past the fixed-reference check, even when no clips are built,
  // so the workers use it without a null check.
  std::unique_ptr<BatchReferences> refs_;
  // Written by leader_done and read by process_single without a lock in either, so the runner must
  // not let the two overlap.
  std::vector<BlockedGroup> blocked_;
  std::mutex lock_;  // the finished-cue counter and the protocol lines (the runner's)
  // Set by whichever worker meets the quota error first and not cleared again within the batch.
  std::atomic<bool> quota_hit_{false};
  std::mutex output_locks_guard_;
  // Entries are not erased while the batch lives, so a reference handed out by output_lock stays
  // valid.
  std::map<std::string, std::unique_ptr<std::mutex>> output_locks_;
};

// ---- setup -------------------------------------------------------------

bool Batch::fixed_reference_invalid() {
  const auto& fixed = request_.fixed_reference_audio;
  if (!fixed || fixed->empty()) return false;
  fixed_ = *fixed;
  const auto st = fs::stat(*fixed_);
  // A file of exactly 1000 bytes is refused, one of 1001 passes; a missing path or a directory is
  // refused too.
  return !st || !st->is_regular || st->size <= 1000;
}

// Answers the whole batch without an engine or a pool: one failure per task, in task order. A
// third task with neither index field gets index 2.
std::vector<Json> Batch::invalid_fixed_reference_records() const {
  std::vector<Json> records;
  for (std::size_t i = 0; i < tasks().size(); ++i) {
    const SynthesisTask& task = tasks()[i];
    // A key present with null counts as present here.
    Json index = static_cast<std::int64_t>(i);
    if (task.index) {
      index = *task.index;
    } else if (task.original_index) {
      index = *task.original_index;
    }
    Json record = Json::object();
    record["success"] = false;
    record["index"] = index;
    record["code"] = FIXED_REFERENCE_AUDIO_INVALID_CODE;
    record["error"] = FIXED_REFERENCE_AUDIO_INVALID_ERROR;
    records.push_back(std::move(record));
  }
  return records;
}

void Batch::make_engine() {
  engine_ = make_synthesis_engine(SynthesisConfig{request_.service, nullptr});
  policy_ = engine_->batch_policy();
  // The tag goes into the voice keys that cue_call asks of the engine, to set this batch's voices
  // apart. The UUID loses its hyphens and keeps its first 10 hex digits, so "3f2a9c1e-7b4d-..."
  // becomes "3f2a9c1e7b".
  if (policy_.speaker_voices) {
    std::string hex = crypto::uuid4();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    batch_voice_tag_ = hex.substr(0, 10);
  }
}

void Batch::build_speaker_references() {
  refs_ = std::make_unique<BatchReferences>(choose_reference_pool(tasks(), request_.reference_tasks),
                                            request_.input_path.value_or(""), request_.output_dir, engine_->name());
  // Clips are built only for an engine with speaker voices, with an input to cut from and no fixed
  // reference. Otherwise refs_ stays as constructed, which the workers still query.
  if (!policy_.speaker_voices || !request_.input_path || request_.input_path->empty() || fixed_) return;
  refs_->build();
}

// Three steps fix the number: requested_workers reads the request, requested_pool_workers adapts
// it to the policy, and the policy's maximum caps it. A request of 8 under a maximum of 3 runs 3
// and logs the cap; a request of 2 stays 2. total_ must be set before.
std::int64_t Batch::worker_count() {
  const std::int64_t requested = requested_pool_workers(policy_, total_, requested_workers(request_));
  std::int64_t workers = requested;
  if (policy_.max_workers) {
    workers = std::min(requested, *policy_.max_workers);
    if (workers != requested) {
      log_line(std::string("[BatchTTS] ") + engine_->name() + " concurrency capped from " + std::to_string(requested) +
               " to " + std::to_string(workers) + ".");
    }
  }
  log_line("[BatchTTS] Starting " + std::to_string(total_) + " tasks with " + std::to_string(workers) +
           " concurrent workers...");
  return workers;
}

// ---- services ----------------------------------------------------------

Json Batch::tagged(Json record) const {
  if (options().progress_tag.truthy) record["tag"] = options().progress_tag.form;
  return record;
}

// None means that the cue depends on no shared clip, so it can neither lead a group nor be blocked
// with one.
std::optional<RefGroup> Batch::shared_reference_group(const SynthesisTask& task) {
  if (fixed_) return RefGroup{true, nullptr};
  const Json& key = task.group_key();
  if (refs_->clip(key)) return RefGroup{false, key};
  return std::nullopt;
}

// ---- the worker --------------------------------------------------------

std::mutex& Batch::output_lock(const std::string& path) {
  // This guard covers only the map lookup. The caller locks the returned mutex after the guard is
  // released, so a long synthesis on one file does not hold up cues that write to others.
  std::lock_guard<std::mutex> guard(output_locks_guard_);
  // The absolute path is the key, so a relative and an absolute spelling of one file share a lock.
  auto& slot = output_locks_[paths::abspath(path)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Without a code the record has no "code" key at all; leader_done relies on that to tell an
// ordinary failure from one that blocks a group.
Json failure(const Json& index, const std::string& error, const char* code = nullptr) {
  Json record = Json::object();
  record["success"] = false;
  record["index"] = index;
  if (code) record["code"] = code;
  record["error"] = error;
  return record;
}

// What the worker reads of its task.
struct CueFields {
  std::string text;
  Json index;
  std::string output_path;
  CueTime start;
  CueTime duration;
  std::string language;
};

// The task's own share of the batch: its usage segment id and its reference.
struct CueCall {
  UsageFields usage;
  std::optional<std::string> ref_audio_override;
  std::optional<std::string> voice_cache_key;
};

// How the synthesis of one cue ended; the first set slot wins.
struct CueOutcome {
  bool success = false;
  std::optional<std::string> quota_message;
  std::optional<std::pair<std::string, std::string>> fixed_failure;  // code, message
  // cue_record gives each of these messages the same code, whether the rebuild failed or the
  // rebuilt clip was refused.
  std::optional<std::string> recovery_message;
};

CueFields Batch::read_task(std::size_t submit_idx, const SynthesisTask& task) const {
  task.require_object();
  CueFields cue;
  cue.text = task.text.or_empty();
  if (std::optional<Json> index = task.index_value()) {
    cue.index = std::move(*index);
  } else {
    // The fallback is the zero-based position, while the progress line of process_single counts
    // from 1.
    cue.index = static_cast<std::int64_t>(submit_idx);
    log_line("  task missing 'index', falling back to submit position " + std::to_string(submit_idx));
  }
  // The task's own paths win; otherwise the name comes from the index, so index 7 without an
  // output directory gives "dub_7.wav" in temp_voices. Tasks with equal indexes then get the same
  // path, which is why process_single serialises by output file.
  cue.output_path = first_truthy({&task.output_path, &task.path}, "");
  if (cue.output_path.empty()) {
    const std::string dir =
        request_.output_dir && !request_.output_dir->empty() ? *request_.output_dir : std::string("temp_voices");
    cue.output_path = paths::join(dir, "dub_" + text_of(cue.index) + ".wav");
  }
  cue.start = task.start;
  cue.duration = task.duration;
  // A given duration wins over "end". Otherwise start 2.5 and end 4.0 give 1.5, and a given value
  // that is not a number ends this cue with an error.
  if (!cue.duration.given() && cue.start.given() && task.end.given()) {
    if (!task.end.is_number() || !cue.start.is_number()) throw RuntimeError("cue start and end must be numbers");
    cue.duration = task.end.number() - cue.start.number();
  }
  cue.language = first_truthy({&task.language, &options().language}, "English");
  return cue;
}

CueCall Batch::cue_call(const SynthesisTask& task, const CueFields& cue) {
  CueCall call;
  // Starts from the batch's usage fields and replaces only the segment id. Without an id of its
  // own, a cue with index 4 in run "r1" gets "r1:segment:4"; without a run id the batch's value
  // stays.
  call.usage = options().usage;
  if (task.usage_segment_id.truthy) {
    call.usage.segment_id = task.usage_segment_id;
  } else if (call.usage.run_id.truthy) {
    const std::string id = text::utf8_slice(call.usage.run_id.form + ":segment:" + text_of(cue.index), 0, 128);
    call.usage.segment_id = GivenText{true, false, !id.empty(), id};
  }
  // No override is set here: the fixed path itself reaches run_tts through call_run_tts.
  if (fixed_) {
    call.voice_cache_key = engine_->fixed_voice_key(batch_voice_tag_);
  } else if (!refs_->empty()) {
    const Json& key = task.group_key();
    if (std::optional<std::string> path = refs_->clip(key)) {
      call.ref_audio_override = *path;
      call.voice_cache_key = engine_->speaker_voice_key(speaker_tag(key), batch_voice_tag_);
      bool has_entry = false;
      const std::optional<std::string> rebuilt = refs_->rebuilt(key, has_entry);
      // The clip in use is already the rebuilt one, so the key takes the same suffix that
      // synthesize adds after a rebuild. Without it, this cue would name the voice made from the
      // refused clip.
      if (call.voice_cache_key && rebuilt && *rebuilt == *path) *call.voice_cache_key += "_r2";
    }
  }
  return call;
}

// run_tts with the cue's call as it is now.
bool Batch::call_run_tts(const CueFields& cue, const std::string& reference_text, const CueCall& call) {
  // The request is put together anew on each call, so the second attempt of synthesize picks up
  // the changed clip and voice key.
  TtsRequest tts;
  tts.text = cue.text;
  tts.output_path = cue.output_path;
  tts.service = request_.service;
  tts.language = cue.language;
  tts.start = cue.start;
  tts.duration = cue.duration;
  tts.original_video_path = request_.input_path;
  tts.fixed_reference_audio = fixed_;
  tts.raise_reference_too_short_after_retry = true;
  tts.ref_audio_override = call.ref_audio_override;
  tts.voice_cache_key = call.voice_cache_key;
  tts.prompt_text = reference_text;
  // Only the batch's own reference text goes here; the text chosen by process_single, which may be
  // the cue's own, goes into prompt_text above.
  if (options().reference_text.truthy) tts.reference_text = options().reference_text.form;
  tts.usage = call.usage;
  tts.sleep = request_.sleep;
  return run_tts(*engine_, tts);
}

// Records the quota ending for this cue and raises the flag that stops later ones; calls already
// running are not interrupted.
void Batch::note_quota(CueOutcome& outcome, const QuotaExceededError& e) {
  const std::string message = e.what();
  outcome.quota_message = message.empty() ? std::string(DEFAULT_QUOTA_MESSAGE) : message;
  quota_hit_.store(true);
}

// The quota stop, the first call, and one rebuild of a refused speaker
// reference with a second call.
CueOutcome Batch::synthesize(const SynthesisTask& task, const CueFields& cue, const std::string& reference_text,
                             CueCall call) {
  CueOutcome outcome;
  // Tested while the cue holds its output lock, so a cue that waited for its file also sees a
  // quota error raised in the meantime.
  if (quota_hit_.load()) {
    outcome.quota_message = DEFAULT_QUOTA_MESSAGE;
    return outcome;
  }
  // Every handler but the last ends the cue; only the plain too-short refusal falls through to the
  // rebuild. An error matched by none of them leaves the worker and is answered by failed(). A
  // plain false from run_tts sets no slot and becomes "Synthesis failed."
  try {
    outcome.success = call_run_tts(cue, reference_text, call);
    return outcome;
  } catch (const QuotaExceededError& e) {
    note_quota(outcome, e);
    return outcome;
  } catch (const ReferenceRejectedTooShortAfterRetryError&) {
    outcome.recovery_message = CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR;
    return outcome;
  } catch (const FixedReferenceAudioRejectedError&) {
    outcome.fixed_failure = {FIXED_REFERENCE_AUDIO_REJECTED_CODE, FIXED_REFERENCE_AUDIO_REJECTED_ERROR};
    return outcome;
  } catch (const FixedReferenceAudioInvalidError&) {
    outcome.fixed_failure = {FIXED_REFERENCE_AUDIO_INVALID_CODE, FIXED_REFERENCE_AUDIO_INVALID_ERROR};
    return outcome;
  } catch (const ReferenceRejectedTooShortError&) {
    // A refused speaker reference: rebuilt below.
  }
  const std::string speaker_text = text::one_line(task.speaker.form);
  const std::string engine_tag = std::string("[") + engine_->name() + "] ";
  const std::optional<std::string> rebuilt = refs_->rebuild(task.group_key());
  if (!rebuilt) {
    outcome.recovery_message = CADRIX_REFERENCE_REBUILD_FAILED_ERROR;
    log_line(engine_tag + "could not rebuild a usable reference for speaker " + speaker_text + "; giving up on this task");
    return outcome;
  }
  call.ref_audio_override = *rebuilt;
  // The new suffix keeps the second call from naming the voice of the refused clip. `call` is this
  // cue's own copy, so other cues are not affected.
  if (call.voice_cache_key && !call.voice_cache_key->empty()) *call.voice_cache_key += "_r2";
  // There is no third attempt: a second refusal ends the cue, and errors that neither handler
  // matches leave the worker.
  try {
    outcome.success = call_run_tts(cue, reference_text, call);
  } catch (const QuotaExceededError& e) {
    note_quota(outcome, e);
  } catch (const ReferenceRejectedTooShortError&) {
    outcome.recovery_message = CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR;
    log_line(engine_tag + "rebuilt reference still rejected for speaker " + speaker_text + "; giving up on this task");
  }
  return outcome;
}

// The cue's record.
Json cue_record(const CueFields& cue, const CueOutcome& outcome) {
  if (outcome.success) {
    try {
      // Success also needs a readable audio header; if reading it throws, the cue becomes a
      // failure without a code. The caller must still hold the output lock here, or the duration
      // could be that of another cue's audio.
      const double seconds = header_duration(cue.output_path);
      Json record = Json::object();
      record["index"] = cue.index;
      record["audio_path"] = cue.output_path;
      record["success"] = true;
      record["duration"] = seconds;
      return record;
    } catch (const std::exception& e) {
      return failure(cue.index, e.what());
    }
  }
  if (outcome.quota_message) return failure(cue.index, *outcome.quota_message, "QUOTA_EXCEEDED");
  if (outcome.fixed_failure) {
    return failure(cue.index, outcome.fixed_failure->second, outcome.fixed_failure->first.c_str());
  }
  if (outcome.recovery_message) {
    return failure(cue.index, *outcome.recovery_message, CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE);
  }
  return failure(cue.index, "Synthesis failed.");
}

Json Batch::process_single(std::size_t submit_idx, const SynthesisTask& task) {
  const CueFields cue = read_task(submit_idx, task);
  // A cue of a blocked group answers with the leader's code and message before anything is logged
  // or sent to the engine.
  if (const std::optional<RefGroup> group = shared_reference_group(task)) {
    for (const BlockedGroup& b : blocked_) {
      if (b.group == *group) return failure(cue.index, b.error, b.code.c_str());
    }
  }
  {
    // The runner writes its protocol lines under the same lock, so this line cannot fall in the
    // middle of them.
    std::lock_guard<std::mutex> guard(lock_);
    log_line("Synthesizing [" + std::to_string(submit_idx + 1) + "/" + std::to_string(total_) +
             "] (idx=" + text::one_line(text_of(cue.index)) + "): '" + text::one_line(text::utf8_slice(cue.text, 0, 20)) +
             "...' (Lang: " + text::one_line(cue.language) + ")");
  }
  // With a fixed reference the prompt text stays empty. Otherwise the first non-empty one counts:
  // the task's, the batch's two texts, then the cue's own text.
  const std::string reference_text =
      fixed_ ? std::string()
             : first_truthy({&task.prompt_text, &options().prompt_text, &options().reference_text, &task.text}, "");
  CueCall call = cue_call(task, cue);
  Json record;
  {
    // Cues that share an output file take turns; the record is read before
    // the next one may write the file.
    std::lock_guard<std::mutex> turn(output_lock(cue.output_path));
    record = cue_record(cue, synthesize(task, cue, reference_text, std::move(call)));
  }
  return record;
}

// ---- leaders and pool --------------------------------------------------

std::vector<std::size_t> Batch::leader_positions() {
  // Collects the first position of each group. Speakers A, B, A, C, all with clips, give 0, 1 and
  // 3; with a fixed reference the only leader is 0. Needs fixed_ and the speaker clips to be
  // settled.
  std::vector<std::size_t> leaders;
  std::vector<RefGroup> seen;
  for (std::size_t i = 0; i < tasks().size(); ++i) {
    const std::optional<RefGroup> group = shared_reference_group(tasks()[i]);
    if (!group || std::find(seen.begin(), seen.end(), *group) != seen.end()) continue;
    seen.push_back(*group);
    leaders.push_back(i);
  }
  return leaders;
}

// A leader whose failure every cue of its group would repeat blocks the
// group.
void Batch::leader_done(std::size_t position, const Json& record) {
  const std::optional<RefGroup> group = shared_reference_group(tasks()[position]);
  const Json& code = member(record, "code");
  // Success records and failures without a code block nothing.
  if (!group || !code.is_string()) return;
  const std::string c = code.get<std::string>();
  // Only codes that concern the reference itself count. A quota failure is left out because
  // quota_hit_ already stops the cues of every group.
  if (c == CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE || c == FIXED_REFERENCE_AUDIO_REJECTED_CODE ||
      c == FIXED_REFERENCE_AUDIO_INVALID_CODE) {
    const Json& error = member(record, "error");
    blocked_.push_back(BlockedGroup{
        *group, c, pyjson::truthy(error) ? text_of(error) : std::string(CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR)});
  }
}

// A pooled cue whose worker ended with an error: the index its task holds,
// else its position, and the error's message.
Json Batch::failed(std::size_t position, const std::exception_ptr& error) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  Json record = Json::object();
  record["success"] = false;
  record["index"] = tasks()[position].index_value().value_or(Json(static_cast<std::int64_t>(position)));
  record["error"] = message;
  return tagged(std::move(record));
}

std::vector<Json> Batch::run() {
  // Set first, since worker_count and the log lines read it.
  total_ = tasks().size();
  // The same fallback as in read_task, so the default output paths point into a directory that
  // exists.
  fs::make_dirs(request_.output_dir && !request_.output_dir->empty() ? *request_.output_dir
                                                                     : std::string("temp_voices"));
  // This call also stores fixed_, so it must come before the clips and the leaders, which both
  // depend on it.
  if (fixed_reference_invalid()) return invalid_fixed_reference_records();
  make_engine();
  build_speaker_references();
  CuePool pool;
  pool.total = total_;
  pool.workers = worker_count();
  // Has to follow build_speaker_references, because leaders are found through the clips. Engines
  // without speaker voices get none.
  pool.leaders = policy_.speaker_voices ? leader_positions() : std::vector<std::size_t>{};
  pool.policy = policy_;
  pool.sleep = request_.sleep;
  pool.lock = &lock_;
  std::vector<Json> results;
  std::size_t successes = 0;
  for (FinishedCue& cue : run_cue_pool(pool, *this)) {
    // `s` refers into the record, so it must be read before the record is moved out.
    const Json& s = member(cue.record, "success");
    if (s.is_boolean() && s.get<bool>()) ++successes;
    results.push_back(std::move(cue.record));
  }
  log_line("[BatchTTS] Complete: " + std::to_string(successes) + "/" + std::to_string(total_) + " succeeded.");
  return results;
}

}  // namespace

// Works out the worker count from the request alone, before any engine policy. The result lies
// between 1 and kMaxWorkers.
std::int64_t requested_workers(const BatchRequest& request) {
  const BatchOptions& options = request.options;
  const bool index_name = is_indextts2_service_name(request.service);
  const std::string batch_language = options.language.is_null ? std::string("English") : options.language.form;
  // One unsupported language is enough to clear this; an empty task list leaves it true.
  bool index_languages = true;
  for (const SynthesisTask& task : request.tasks) {
    if (!is_supported_tts_language(first_truthy({&task.language}, batch_language))) {
      index_languages = false;
      break;
    }
  }
  // The flag alone does not force one worker: either the service name must match or every cue's
  // language must be supported.
  const bool serial = options.force_serial_tts && (index_name || index_languages);
  const std::int64_t effective = serial ? 1 : request.batch_size;
  const std::int64_t total = static_cast<std::int64_t>(request.tasks.size());
  // A batch size of 0 counts as 1. With size 16, 4 tasks give 4 workers and 40 tasks give 10.
  std::int64_t workers = std::min({effective == 0 ? std::int64_t{1} : effective, total, kMaxWorkers});
  // Lifts the 0 of an empty task list, or a negative batch size, to one worker.
  return std::max<std::int64_t>(workers, 1);
}

std::vector<Json> run_batch_tts(const BatchRequest& request) {
  // A new object for each call, so the quota flag, blocked groups and file locks do not carry over
  // to another batch.
  Batch batch(request);
  return batch.run();
}

}  // namespace tvl::tts
