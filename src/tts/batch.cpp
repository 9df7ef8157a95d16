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
#include "tts/reference_audio.hpp"
#include "tts/routing.hpp"
#include "tts/single.hpp"
#include "tts/speaker_refs.hpp"

namespace tvl::tts {
namespace {

constexpr std::int64_t kMaxWorkers = 10;
constexpr std::int64_t kMaxCadrixWorkers = 2;

const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool non_empty(const Json& v) { return pyjson::truthy(v); }

// The first non-empty of the values, as text.
std::string first_text(std::initializer_list<const Json*> values, const std::string& fallback) {
  for (const Json* v : values) {
    if (non_empty(*v)) return text_of(*v);
  }
  return fallback;
}

// A value the front end gave as text or null.
std::string text_or_empty(const Json& v) { return v.is_null() ? std::string() : text_of(v); }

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

class Batch {
 public:
  explicit Batch(const BatchRequest& request) : request_(request) {}

  std::vector<Json> run();

 private:
  // ---- setup ----
  bool fixed_reference_invalid();
  std::vector<Json> invalid_fixed_reference_records() const;
  void choose_reference_pool();
  void build_speaker_references();
  std::int64_t worker_count();

  // ---- services of the batch state ----
  Json emit_result(Json record);
  std::optional<RefGroup> shared_reference_group(const Json& task);
  std::optional<std::string> rebuild_speaker_reference(const Json& key);
  std::optional<std::string> speaker_ref(const Json& key);
  bool speaker_refs_empty() {
    std::lock_guard<std::mutex> guard(map_guard_);
    return speaker_refs_.empty();
  }
  std::optional<std::string> rebuilt_ref(const Json& key, bool& has_entry);

  // ---- the worker ----
  Json process_single(std::size_t submit_idx, const Json& task);
  CueFields read_task(std::size_t submit_idx, const Json& task) const;
  Json call_options(const Json& task, const CueFields& cue);
  bool call_run_tts(const CueFields& cue, const std::string& reference_text, const Json& call);
  CueOutcome synthesize(const Json& task, const CueFields& cue, const std::string& reference_text, Json call);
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
  const Json& tasks() const { return request_.tasks; }
  std::size_t total_ = 0;
  Json options_ = Json::object();  // the batch options without "progress_tag"
  std::optional<std::string> fixed_;
  bool service_is_cadrix_ = false;
  std::string batch_voice_tag_;
  Json reference_pool_ = Json::array();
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
  fixed_ = paths::abspath(*fixed);
  const auto st = fs::stat(*fixed_);
  return !st || !st->is_regular || st->size <= 1000;
}

std::vector<Json> Batch::invalid_fixed_reference_records() const {
  std::vector<Json> records;
  for (std::size_t i = 0; i < tasks().size(); ++i) {
    const Json& task = tasks()[i];
    Json index = static_cast<std::int64_t>(i);
    if (task.is_object()) {
      // A key present with null counts as present here.
      if (task.contains("index")) {
        index = task["index"];
      } else if (task.contains("original_index")) {
        index = task["original_index"];
      }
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

void Batch::choose_reference_pool() {
  const Json pool = request_.reference_tasks ? *request_.reference_tasks : tasks();
  std::vector<Json> task_keys;
  bool labelled = false;
  for (const Json& task : tasks()) {
    Json key = task_speaker_key(task);
    labelled = labelled || !key.is_null();
    if (std::find(task_keys.begin(), task_keys.end(), key) == task_keys.end()) task_keys.push_back(std::move(key));
  }
  if (task_keys.empty() || !pool.is_array()) {
    reference_pool_ = pool.is_array() ? pool : Json::array();
    return;
  }
  reference_pool_ = Json::array();
  for (const Json& cue : pool) {
    const Json key = task_speaker_key(cue);
    const bool keep = labelled ? (!key.is_null() && std::find(task_keys.begin(), task_keys.end(), key) != task_keys.end())
                               : key.is_null();
    if (keep) reference_pool_.push_back(cue);
  }
}

void Batch::build_speaker_references() {
  if (!service_is_cadrix_ || !request_.input_path || request_.input_path->empty() || fixed_) return;
  try {
    speaker_refs_ = prepare_speaker_references(reference_pool_, *request_.input_path, request_.output_dir);
  } catch (const std::exception& e) {
    log_line("[Cadrix] speaker reference preparation failed: " + text::one_line(e.what()));
    speaker_refs_.clear();
  }
}

std::int64_t Batch::worker_count() {
  const std::int64_t requested = requested_workers(request_);
  std::int64_t workers = requested;
  if (service_is_cadrix_) {
    workers = std::min(requested, kMaxCadrixWorkers);
    if (workers != requested) {
      log_line("[BatchTTS] Cadrix concurrency capped from " + std::to_string(requested) + " to " +
               std::to_string(workers) + ".");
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
  if (progress_tag_) record["tag"] = *progress_tag_;
  pyjson::DumpOptions ascii;
  ascii.ensure_ascii = true;
  write_stdout("[PARTIAL] " + pyjson::dumps(record, ascii) + "\n[PROGRESS] " + std::to_string(percent) + "\n");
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

std::optional<RefGroup> Batch::shared_reference_group(const Json& task) {
  if (fixed_) return RefGroup{true, nullptr};
  const Json key = task_speaker_key(task);
  if (speaker_ref(key)) return RefGroup{false, key};
  return std::nullopt;
}

std::optional<std::string> Batch::rebuild_speaker_reference(const Json& key) {
  std::lock_guard<std::mutex> rebuild(rebuild_lock_);
  bool has_entry = false;
  std::optional<std::string> earlier = rebuilt_ref(key, has_entry);
  if (has_entry) return earlier;
  Json cues = Json::array();
  for (const Json& cue : reference_pool_) {
    if (task_speaker_key(cue) == key) cues.push_back(cue);
  }
  log_line("[Cadrix] speaker " + text::one_line(text_of(key)) + ": reference rejected as too short, rebuilding from all " +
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

// What the worker reads of its task (step 1).
struct CueFields {
  std::string text;
  Json index;
  std::string output_path;
  Json start;
  Json duration;
  std::string language;
};

// How the synthesis of one cue ended (steps 7-9); the first set slot wins.
struct CueOutcome {
  bool success = false;
  std::optional<std::string> quota_message;
  std::optional<std::pair<std::string, std::string>> fixed_failure;  // code, message
  std::optional<std::string> recovery_message;
};

CueFields Batch::read_task(std::size_t submit_idx, const Json& task) const {
  if (!task.is_object()) {
    throw RuntimeError(std::string("'") + pyjson::type_name(task) + "' object has no attribute 'get'");
  }
  CueFields cue;
  const Json& text = member(task, "text");
  cue.text = text.is_null() ? std::string() : text_of(text);
  cue.index = member(task, "index");
  if (cue.index.is_null()) cue.index = member(task, "original_index");
  if (cue.index.is_null()) {
    cue.index = static_cast<std::int64_t>(submit_idx);
    log_line("  task missing 'index', falling back to submit position " + std::to_string(submit_idx));
  }
  cue.output_path = first_text({&member(task, "output_path"), &member(task, "path")}, "");
  if (cue.output_path.empty()) {
    const std::string dir =
        request_.output_dir && !request_.output_dir->empty() ? *request_.output_dir : std::string("temp_voices");
    cue.output_path = paths::join(dir, "dub_" + text_of(cue.index) + ".wav");
  }
  cue.start = member(task, "start");
  cue.duration = member(task, "duration");
  const Json& end = member(task, "end");
  if (cue.duration.is_null() && !cue.start.is_null() && !end.is_null()) {
    if (!end.is_number() || !cue.start.is_number()) throw RuntimeError("cue start and end must be numbers");
    cue.duration = end.get<double>() - cue.start.get<double>();
  }
  cue.language = first_text({&member(task, "language"), &member(options_, "language")}, "English");
  return cue;
}

// Steps 5-6: the task's own copy of the batch options, with its usage
// segment id and its reference.
Json Batch::call_options(const Json& task, const CueFields& cue) {
  Json call = options_;
  call.erase("prompt_text");
  call.erase("language");
  call["speaker"] = member(task, "speaker");
  if (non_empty(member(task, "usage_segment_id"))) {
    call["usage_segment_id"] = member(task, "usage_segment_id");
  } else if (non_empty(member(call, "usage_run_id"))) {
    call["usage_segment_id"] =
        text::utf8_slice(text_of(member(call, "usage_run_id")) + ":segment:" + text_of(cue.index), 0, 128);
  }
  if (fixed_) {
    call["fixed_reference_audio"] = *fixed_;
    if (service_is_cadrix_) call["voice_cache_key"] = "fixed_" + batch_voice_tag_;
  } else if (!speaker_refs_empty()) {
    const Json key = task_speaker_key(task);
    if (std::optional<std::string> path = speaker_ref(key)) {
      call["ref_audio_override"] = *path;
      std::string cache_key = "spk" + speaker_tag(key) + "_" + batch_voice_tag_;
      bool has_entry = false;
      const std::optional<std::string> rebuilt = rebuilt_ref(key, has_entry);
      if (rebuilt && *rebuilt == *path) cache_key += "_r2";
      call["voice_cache_key"] = cache_key;
    }
  }
  return call;
}

// run_tts with the call options as they are now.
bool Batch::call_run_tts(const CueFields& cue, const std::string& reference_text, const Json& call) {
  TtsRequest tts;
  tts.text = cue.text;
  tts.output_path = cue.output_path;
  tts.service = request_.service;
  tts.language = cue.language;
  tts.start = cue.start;
  tts.duration = cue.duration;
  tts.original_video_path = request_.input_path;
  tts.raise_reference_too_short_after_retry = true;
  tts.sleep = request_.sleep;
  tts.options = call;
  if (auto it = tts.options.find("fixed_reference_audio"); it != tts.options.end()) {
    tts.fixed_reference_audio = text_of(*it);
    tts.options.erase(it);
  }
  tts.options["prompt_text"] = reference_text;
  return run_tts(tts);
}

void Batch::note_quota(CueOutcome& outcome, const QuotaExceededError& e) {
  const std::string message = e.what();
  outcome.quota_message = message.empty() ? std::string(DEFAULT_QUOTA_MESSAGE) : message;
  quota_hit_.store(true);
}

// Steps 7-9: the quota stop, the first call, and one rebuild of a refused
// speaker reference with a second call.
CueOutcome Batch::synthesize(const Json& task, const CueFields& cue, const std::string& reference_text, Json call) {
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
  const std::string speaker_text = text::one_line(text_of(member(task, "speaker")));
  const std::optional<std::string> rebuilt = rebuild_speaker_reference(task_speaker_key(task));
  if (!rebuilt) {
    outcome.recovery_message = CADRIX_REFERENCE_REBUILD_FAILED_ERROR;
    log_line("[Cadrix] could not rebuild a usable reference for speaker " + speaker_text + "; giving up on this task");
    return outcome;
  }
  call["ref_audio_override"] = *rebuilt;
  if (non_empty(member(call, "voice_cache_key"))) call["voice_cache_key"] = text_of(call["voice_cache_key"]) + "_r2";
  try {
    outcome.success = call_run_tts(cue, reference_text, call);
  } catch (const QuotaExceededError& e) {
    note_quota(outcome, e);
  } catch (const ReferenceRejectedTooShortError&) {
    outcome.recovery_message = CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR;
    log_line("[Cadrix] rebuilt reference still rejected for speaker " + speaker_text + "; giving up on this task");
  }
  return outcome;
}

// Step 10.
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

Json Batch::process_single(std::size_t submit_idx, const Json& task) {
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
             : first_text({&member(task, "prompt_text"), &member(options_, "prompt_text"),
                           &member(options_, "reference_text"), &member(task, "text")},
                          "");
  Json call = call_options(task, cue);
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
    const Json& task = tasks()[position];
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
          *group, c, non_empty(error) ? text_of(error) : std::string(CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR)});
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
  const double stagger = service_is_cadrix_ ? 0.5 : 0.3;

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
    const Json& task = tasks()[position];
    Json remembered = member(task, "index");
    if (remembered.is_null()) remembered = member(task, "original_index");
    if (remembered.is_null()) remembered = static_cast<std::int64_t>(position);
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
  // Setup 1-3.
  total_ = tasks().size();
  fs::make_dirs(request_.output_dir && !request_.output_dir->empty() ? *request_.output_dir
                                                                     : std::string("temp_voices"));
  if (fixed_reference_invalid()) return invalid_fixed_reference_records();
  // 4.
  service_is_cadrix_ = resolve_tts_service(request_.service) == SERVICE_CADRIX;
  if (service_is_cadrix_) {
    std::string hex = crypto::uuid4();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    batch_voice_tag_ = hex.substr(0, 10);
  }
  // 5-6.
  choose_reference_pool();
  build_speaker_references();
  // 7.
  options_ = request_.options.is_object() ? request_.options : Json::object();
  if (auto it = options_.find("progress_tag"); it != options_.end()) {
    if (non_empty(*it)) progress_tag_ = text_of(*it);
    options_.erase(it);
  }
  const std::int64_t workers = worker_count();
  const std::vector<std::size_t> leaders = service_is_cadrix_ ? leader_positions() : std::vector<std::size_t>{};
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
  const Json& options = request.options;
  const bool force_serial = pyjson::truthy(member(options, "force_serial_tts"));
  const bool index_name = is_indextts2_service_name(request.service);
  const Json& batch_language = member(options, "language");
  bool index_languages = true;
  for (const Json& task : request.tasks) {
    const std::string language =
        first_text({&member(task, "language")}, batch_language.is_null() ? std::string("English") : text_or_empty(batch_language));
    if (!is_supported_tts_language(language)) {
      index_languages = false;
      break;
    }
  }
  const std::int64_t effective = force_serial && (index_name || index_languages) ? 1 : request.batch_size;
  const std::int64_t total = static_cast<std::int64_t>(request.tasks.size());
  std::int64_t workers = std::min({effective == 0 ? std::int64_t{1} : effective, total, kMaxWorkers});
  return std::max<std::int64_t>(workers, 1);
}

std::vector<Json> run_batch_tts(const BatchRequest& request) {
  Batch batch(request);
  return batch.run();
}

}  // namespace tvl::tts
