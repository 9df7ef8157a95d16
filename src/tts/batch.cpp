#include "tts/batch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/ordered_tasks.hpp"
#include "runtime/log_tee.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "tts/engine.hpp"
#include "tts/reference_audio.hpp"
#include "tts/routing.hpp"
#include "tts/single.hpp"
#include "tts/speaker_refs.hpp"

namespace tvl::tts {
namespace {

constexpr std::int64_t kMaxWorkers = 10;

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
  bool operator==(const RefGroup& o) const { return fixed == o.fixed && (fixed || key == o.key); }
};

struct BlockedGroup {
  RefGroup group;
  std::string code;
  std::string error;
};

// What the pooled workers hand to the collecting thread.
struct Completion {
  std::size_t position;
  Json index;
  std::optional<Json> record;  // none: the worker failed with `error`
  std::string error;
};

struct CueFields;
struct CueOutcome;
struct CueCall;

class Batch {
 public:
  explicit Batch(const BatchRequest& request) : request_(request) {}

  std::vector<Json> run();

 private:
  // ---- setup ----
  bool fixed_reference_invalid();
  void make_engine();
  std::vector<Json> invalid_fixed_reference_records() const;
  void choose_reference_pool();
  void build_speaker_references();
  std::int64_t worker_count();

  // ---- services of the batch state ----
  Json emit_result(Json record);
  std::optional<RefGroup> shared_reference_group(const SynthesisTask& task);
  std::optional<std::string> rebuild_speaker_reference(const Json& key);
  std::optional<std::string> speaker_ref(const Json& key);
  bool speaker_refs_empty() {
    std::lock_guard<std::mutex> guard(map_guard_);
    return speaker_refs_.empty();
  }
  std::optional<std::string> rebuilt_ref(const Json& key, bool& has_entry);

  // ---- the worker ----
  Json process_single(std::size_t submit_idx, const SynthesisTask& task);
  CueFields read_task(std::size_t submit_idx, const SynthesisTask& task) const;
  CueCall cue_call(const SynthesisTask& task, const CueFields& cue);
  bool call_run_tts(const CueFields& cue, const std::string& reference_text, const CueCall& call);
  CueOutcome synthesize(const SynthesisTask& task, const CueFields& cue, const std::string& reference_text,
                        CueCall call);
  void note_quota(CueOutcome& outcome, const QuotaExceededError& e);
  std::mutex& output_lock(const std::string& path);

  // ---- leaders and pool ----
  std::vector<std::size_t> leader_positions();
  void run_leaders(const std::vector<std::size_t>& leaders);
  void run_pool(const std::vector<std::size_t>& leaders, std::int64_t workers);
  void sleep(double seconds) const {
    if (request_.sleep) {
      request_.sleep(seconds);
    } else {
      real_sleep(seconds);
    }
  }

  const BatchRequest& request_;
  const std::vector<SynthesisTask>& tasks() const { return request_.tasks; }
  const BatchOptions& options() const { return request_.options; }
  std::size_t total_ = 0;
  std::optional<std::string> fixed_;
  std::unique_ptr<SynthesisEngine> engine_;
  BatchPolicy policy_;
  std::string batch_voice_tag_;
  std::vector<ReferenceTask> reference_pool_;
  SpeakerClips speaker_refs_;
  std::vector<std::pair<Json, std::optional<std::string>>> rebuilt_speaker_refs_;
  std::mutex rebuild_lock_;
  std::mutex map_guard_;
  std::vector<BlockedGroup> blocked_;
  std::mutex lock_;
  std::atomic<bool> quota_hit_{false};
  std::size_t completed_count_ = 0;
  std::optional<std::string> progress_tag_;
  std::mutex output_locks_guard_;
  std::map<std::string, std::unique_ptr<std::mutex>> output_locks_;
  std::vector<Json> results_;
};

// ---- setup -------------------------------------------------------------

bool Batch::fixed_reference_invalid() {
  const auto& fixed = request_.fixed_reference_audio;
  if (!fixed || fixed->empty()) return false;
  fixed_ = *fixed;
  const auto st = fs::stat(*fixed_);
  return !st || !st->is_regular || st->size <= 1000;
}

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
  if (policy_.speaker_voices) {
    std::string hex = crypto::uuid4();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    batch_voice_tag_ = hex.substr(0, 10);
  }
}

void Batch::choose_reference_pool() {
  std::vector<ReferenceTask> pool;
  if (request_.reference_tasks) {
    pool = *request_.reference_tasks;
  } else {
    for (const SynthesisTask& task : tasks()) pool.push_back(reference_of(task));
  }
  std::vector<Json> task_keys;
  bool labelled = false;
  for (const SynthesisTask& task : tasks()) {
    const Json& key = task.group_key();
    labelled = labelled || !key.is_null();
    if (std::find(task_keys.begin(), task_keys.end(), key) == task_keys.end()) task_keys.push_back(key);
  }
  if (task_keys.empty()) {
    reference_pool_ = std::move(pool);
    return;
  }
  for (const ReferenceTask& cue : pool) {
    const Json& key = cue.group_key();
    const bool keep = labelled ? (!key.is_null() && std::find(task_keys.begin(), task_keys.end(), key) != task_keys.end())
                               : key.is_null();
    if (keep) reference_pool_.push_back(cue);
  }
}

void Batch::build_speaker_references() {
  if (!policy_.speaker_voices || !request_.input_path || request_.input_path->empty() || fixed_) return;
  try {
    speaker_refs_ = prepare_speaker_references(reference_pool_, *request_.input_path, request_.output_dir);
  } catch (const std::exception& e) {
    log_line(std::string("[") + engine_->name() + "] speaker reference preparation failed: " + text::one_line(e.what()));
    speaker_refs_.clear();
  }
}

std::int64_t Batch::worker_count() {
  const std::int64_t requested = requested_workers(request_);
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

Json Batch::emit_result(Json record) {
  std::lock_guard<std::mutex> guard(lock_);
  ++completed_count_;
  const int percent = progress_percent(completed_count_, total_);
  if (options().progress_tag.truthy) record["tag"] = options().progress_tag.form;
  pyjson::DumpOptions ascii;
  ascii.ensure_ascii = true;
  runtime::write_stdout("[PARTIAL] " + pyjson::dumps(record, ascii) + "\n[PROGRESS] " + std::to_string(percent) + "\n");
  return record;
}

std::optional<std::string> Batch::speaker_ref(const Json& key) {
  std::lock_guard<std::mutex> guard(map_guard_);
  const std::string* path = find_clip(speaker_refs_, key);
  if (!path || path->empty()) return std::nullopt;
  return *path;
}

std::optional<std::string> Batch::rebuilt_ref(const Json& key, bool& has_entry) {
  std::lock_guard<std::mutex> guard(map_guard_);
  for (const auto& [k, path] : rebuilt_speaker_refs_) {
    if (k == key) {
      has_entry = true;
      return path;
    }
  }
  has_entry = false;
  return std::nullopt;
}

std::optional<RefGroup> Batch::shared_reference_group(const SynthesisTask& task) {
  if (fixed_) return RefGroup{true, nullptr};
  const Json& key = task.group_key();
  if (speaker_ref(key)) return RefGroup{false, key};
  return std::nullopt;
}

std::optional<std::string> Batch::rebuild_speaker_reference(const Json& key) {
  std::lock_guard<std::mutex> rebuild(rebuild_lock_);
  bool has_entry = false;
  std::optional<std::string> earlier = rebuilt_ref(key, has_entry);
  if (has_entry) return earlier;
  std::vector<ReferenceTask> cues;
  for (const ReferenceTask& cue : reference_pool_) {
    if (cue.group_key() == key) cues.push_back(cue);
  }
  log_line(std::string("[") + engine_->name() + "] speaker " + text::one_line(text_of(key)) + ": reference rejected as too short, rebuilding from all " +
           std::to_string(cues.size()) + " reference cue(s)");
  const SpeakerClips refs = prepare_speaker_references(cues, request_.input_path.value_or(""), request_.output_dir, 40.0,
                                                       40.0, CADRIX_RETRY_REFERENCE_SECONDS,
                                                       CADRIX_RETRY_REFERENCE_SECONDS);
  std::optional<std::string> entry;
  if (const std::string* path = find_clip(refs, key)) entry = *path;
  {
    std::lock_guard<std::mutex> guard(map_guard_);
    rebuilt_speaker_refs_.emplace_back(key, entry);
  }
  if (entry && !entry->empty()) {
    std::lock_guard<std::mutex> guard(map_guard_);
    auto it = std::find_if(speaker_refs_.begin(), speaker_refs_.end(), [&](const auto& e) { return e.first == key; });
    if (it == speaker_refs_.end()) {
      speaker_refs_.emplace_back(key, *entry);
    } else {
      it->second = *entry;
    }
  }
  return entry;
}

// ---- the worker --------------------------------------------------------

std::mutex& Batch::output_lock(const std::string& path) {
  std::lock_guard<std::mutex> guard(output_locks_guard_);
  auto& slot = output_locks_[paths::abspath(path)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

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
  std::optional<std::string> recovery_message;
};

CueFields Batch::read_task(std::size_t submit_idx, const SynthesisTask& task) const {
  task.require_object();
  CueFields cue;
  cue.text = task.text.or_empty();
  if (std::optional<Json> index = task.index_value()) {
    cue.index = std::move(*index);
  } else {
    cue.index = static_cast<std::int64_t>(submit_idx);
    log_line("  task missing 'index', falling back to submit position " + std::to_string(submit_idx));
  }
  cue.output_path = first_truthy({&task.output_path, &task.path}, "");
  if (cue.output_path.empty()) {
    const std::string dir =
        request_.output_dir && !request_.output_dir->empty() ? *request_.output_dir : std::string("temp_voices");
    cue.output_path = paths::join(dir, "dub_" + text_of(cue.index) + ".wav");
  }
  cue.start = task.start;
  cue.duration = task.duration;
  if (!cue.duration.given() && cue.start.given() && task.end.given()) {
    if (!task.end.is_number() || !cue.start.is_number()) throw RuntimeError("cue start and end must be numbers");
    cue.duration = task.end.number() - cue.start.number();
  }
  cue.language = first_truthy({&task.language, &options().language}, "English");
  return cue;
}

CueCall Batch::cue_call(const SynthesisTask& task, const CueFields& cue) {
  CueCall call;
  call.usage = options().usage;
  if (task.usage_segment_id.truthy) {
    call.usage.segment_id = task.usage_segment_id;
  } else if (call.usage.run_id.truthy) {
    const std::string id = text::utf8_slice(call.usage.run_id.form + ":segment:" + text_of(cue.index), 0, 128);
    call.usage.segment_id = GivenText{true, false, !id.empty(), id};
  }
  if (fixed_) {
    call.voice_cache_key = engine_->fixed_voice_key(batch_voice_tag_);
  } else if (!speaker_refs_empty()) {
    const Json& key = task.group_key();
    if (std::optional<std::string> path = speaker_ref(key)) {
      call.ref_audio_override = *path;
      call.voice_cache_key = engine_->speaker_voice_key(speaker_tag(key), batch_voice_tag_);
      bool has_entry = false;
      const std::optional<std::string> rebuilt = rebuilt_ref(key, has_entry);
      if (call.voice_cache_key && rebuilt && *rebuilt == *path) *call.voice_cache_key += "_r2";
    }
  }
  return call;
}

// run_tts with the cue's call as it is now.
bool Batch::call_run_tts(const CueFields& cue, const std::string& reference_text, const CueCall& call) {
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
  if (options().reference_text.truthy) tts.reference_text = options().reference_text.form;
  tts.usage = call.usage;
  tts.sleep = request_.sleep;
  return run_tts(*engine_, tts);
}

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
  if (quota_hit_.load()) {
    outcome.quota_message = DEFAULT_QUOTA_MESSAGE;
    return outcome;
  }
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
  const std::optional<std::string> rebuilt = rebuild_speaker_reference(task.group_key());
  if (!rebuilt) {
    outcome.recovery_message = CADRIX_REFERENCE_REBUILD_FAILED_ERROR;
    log_line(engine_tag + "could not rebuild a usable reference for speaker " + speaker_text + "; giving up on this task");
    return outcome;
  }
  call.ref_audio_override = *rebuilt;
  if (call.voice_cache_key && !call.voice_cache_key->empty()) *call.voice_cache_key += "_r2";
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
  if (const std::optional<RefGroup> group = shared_reference_group(task)) {
    for (const BlockedGroup& b : blocked_) {
      if (b.group == *group) return emit_result(failure(cue.index, b.error, b.code.c_str()));
    }
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    log_line("Synthesizing [" + std::to_string(submit_idx + 1) + "/" + std::to_string(total_) +
             "] (idx=" + text::one_line(text_of(cue.index)) + "): '" + text::one_line(text::utf8_slice(cue.text, 0, 20)) +
             "...' (Lang: " + text::one_line(cue.language) + ")");
  }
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
  return emit_result(std::move(record));
}

// ---- leaders and pool --------------------------------------------------

std::vector<std::size_t> Batch::leader_positions() {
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

void Batch::run_leaders(const std::vector<std::size_t>& leaders) {
  for (std::size_t position : leaders) {
    const SynthesisTask& task = tasks()[position];
    const std::optional<RefGroup> group = shared_reference_group(task);
    Json record = process_single(position, task);
    results_.push_back(record);
    const Json& code = member(record, "code");
    if (!group || !code.is_string()) continue;
    const std::string c = code.get<std::string>();
    if (c == CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE || c == FIXED_REFERENCE_AUDIO_REJECTED_CODE ||
        c == FIXED_REFERENCE_AUDIO_INVALID_CODE) {
      const Json& error = member(record, "error");
      blocked_.push_back(BlockedGroup{
          *group, c, pyjson::truthy(error) ? text_of(error) : std::string(CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR)});
    }
  }
}

// The pool: the caller's thread submits the cues in task order with the
// stagger between them; the ordered task runner's threads take them in
// submission order as they become free; the caller collects completions.
void Batch::run_pool(const std::vector<std::size_t>& leaders, std::int64_t workers) {
  std::vector<std::size_t> submitted_positions;
  for (std::size_t i = 0; i < total_; ++i) {
    if (std::find(leaders.begin(), leaders.end(), i) == leaders.end()) submitted_positions.push_back(i);
  }
  const double stagger = policy_.stagger_seconds;

  std::mutex m;
  std::condition_variable cv;
  std::size_t released = 0;  // submissions made so far
  std::deque<Completion> done;

  auto work = [&](std::size_t k) {
    {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return released > k; });
    }
    const std::size_t position = submitted_positions[k];
    const SynthesisTask& task = tasks()[position];
    const Json remembered = task.index_value().value_or(Json(static_cast<std::int64_t>(position)));
    Completion c{position, remembered, std::nullopt, ""};
    try {
      c.record = process_single(position, task);
    } catch (const std::exception& e) {
      c.error = e.what();
    } catch (...) {
      c.error = "";
    }
    std::lock_guard<std::mutex> lk(m);
    done.push_back(std::move(c));
    cv.notify_all();
  };

  std::thread pool([&] { tasks::run_ordered_tasks(submitted_positions.size(), workers, work); });
  for (std::size_t k = 0; k < submitted_positions.size(); ++k) {
    {
      std::lock_guard<std::mutex> lk(m);
      released = k + 1;
    }
    cv.notify_all();
    if (submitted_positions[k] + 1 < total_) sleep(stagger);
  }
  for (std::size_t collected = 0; collected < submitted_positions.size(); ++collected) {
    Completion c;
    {
      std::unique_lock<std::mutex> lk(m);
      cv.wait(lk, [&] { return !done.empty(); });
      c = std::move(done.front());
      done.pop_front();
    }
    if (c.record) {
      results_.push_back(std::move(*c.record));
      continue;
    }
    Json record = Json::object();
    record["success"] = false;
    record["index"] = c.index;
    record["error"] = c.error;
    results_.push_back(emit_result(std::move(record)));
  }
  pool.join();
}

std::vector<Json> Batch::run() {
  total_ = tasks().size();
  fs::make_dirs(request_.output_dir && !request_.output_dir->empty() ? *request_.output_dir
                                                                     : std::string("temp_voices"));
  if (fixed_reference_invalid()) return invalid_fixed_reference_records();
  make_engine();
  choose_reference_pool();
  build_speaker_references();
  const std::int64_t workers = worker_count();
  const std::vector<std::size_t> leaders = policy_.speaker_voices ? leader_positions() : std::vector<std::size_t>{};
  run_leaders(leaders);
  run_pool(leaders, workers);
  std::size_t successes = 0;
  for (const Json& r : results_) {
    const Json& s = member(r, "success");
    if (s.is_boolean() && s.get<bool>()) ++successes;
  }
  log_line("[BatchTTS] Complete: " + std::to_string(successes) + "/" + std::to_string(total_) + " succeeded.");
  return std::move(results_);
}

}  // namespace

int progress_percent(std::size_t completed, std::size_t total) {
  if (total == 0) return 0;
  return static_cast<int>((static_cast<double>(completed) / static_cast<double>(total)) * 100.0);
}

std::int64_t requested_workers(const BatchRequest& request) {
  const BatchOptions& options = request.options;
  const bool index_name = is_indextts2_service_name(request.service);
  const std::string batch_language = options.language.is_null ? std::string("English") : options.language.form;
  bool index_languages = true;
  for (const SynthesisTask& task : request.tasks) {
    if (!is_supported_tts_language(first_truthy({&task.language}, batch_language))) {
      index_languages = false;
      break;
    }
  }
  const bool serial = options.force_serial_tts && (index_name || index_languages);
  const std::int64_t effective = serial ? 1 : request.batch_size;
  const std::int64_t total = static_cast<std::int64_t>(request.tasks.size());
  std::int64_t workers = std::min({effective == 0 ? std::int64_t{1} : effective, total, kMaxWorkers});
  return std::max<std::int64_t>(workers, 1);
}

std::vector<Json> run_batch_tts(const BatchRequest& request) {
  Batch batch(request);
  return batch.run();
}

}  // namespace tvl::tts
