/*
 * Selects the cues that clips may be cut from, then keeps each speaker's current clip in clips_
 * and the outcome of each completed rebuild in rebuilt_. Lookups copy their result under
 * map_guard_, while rebuild() holds rebuild_lock_ throughout and takes map_guard_ only briefly
 * inside it. build() fills clips_ without a guard, so it must finish before other threads use the
 * object.
 */
#include "tts/batch_references.hpp"

#include <algorithm>
#include <exception>

#include "platform/text.hpp"
#include "tts/contracts.hpp"

namespace tvl::tts {

std::vector<ReferenceTask> choose_reference_pool(const std::vector<SynthesisTask>& tasks,
                                                 const std::optional<std::vector<ReferenceTask>>& reference_tasks) {
  std::vector<ReferenceTask> pool;
  if (reference_tasks) {
    pool = *reference_tasks;
  } else {
    for (const SynthesisTask& task : tasks) pool.push_back(reference_of(task));
  }
  std::vector<Json> task_keys;
  bool labelled = false;
  for (const SynthesisTask& task : tasks) {
    const Json& key = task.group_key();
    // One labelled task is enough to drop the cues without a speaker: tasks keyed A and null keep
    // only the cues of A, while tasks all keyed null keep only the null cues.
    labelled = labelled || !key.is_null();
    if (std::find(task_keys.begin(), task_keys.end(), key) == task_keys.end()) task_keys.push_back(key);
  }
  if (task_keys.empty()) return pool;
  std::vector<ReferenceTask> kept;
  for (const ReferenceTask& cue : pool) {
    const Json& key = cue.group_key();
    const bool keep = labelled ? (!key.is_null() && std::find(task_keys.begin(), task_keys.end(), key) != task_keys.end())
                               : key.is_null();
    if (keep) kept.push_back(cue);
  }
  return kept;
}

BatchReferences::BatchReferences(std::vector<ReferenceTask> pool, std::string input_path,
                                 std::optional<std::string> output_dir, std::string engine_name)
    : pool_(std::move(pool)),
      input_path_(std::move(input_path)),
      output_dir_(std::move(output_dir)),
      engine_name_(std::move(engine_name)) {}

void BatchReferences::build() {
  try {
    clips_ = prepare_speaker_references(pool_, input_path_, output_dir_);
  } catch (const std::exception& e) {
    log_line("[" + engine_name_ + "] speaker reference preparation failed: " + text::one_line(e.what()));
    clips_.clear();
  }
}

bool BatchReferences::empty() {
  std::lock_guard<std::mutex> guard(map_guard_);
  return clips_.empty();
}

std::optional<std::string> BatchReferences::clip(const Json& key) {
  std::lock_guard<std::mutex> guard(map_guard_);
  const std::string* path = find_clip(clips_, key);
  if (!path || path->empty()) return std::nullopt;
  // Copied before the guard is released, since the pointer leads into clips_, which a rebuild may
  // change.
  return *path;
}

// A rebuild that gave no clip and a rebuild that never ran both return none; has_entry tells them
// apart.
std::optional<std::string> BatchReferences::rebuilt(const Json& key, bool& has_entry) {
  std::lock_guard<std::mutex> guard(map_guard_);
  for (const auto& [k, path] : rebuilt_) {
    if (k == key) {
      has_entry = true;
      return path;
    }
  }
  has_entry = false;
  return std::nullopt;
}

std::optional<std::string> BatchReferences::rebuild(const Json& key) {
  std::lock_guard<std::mutex> rebuild(rebuild_lock_);
  bool has_entry = false;
  std::optional<std::string> earlier = rebuilt(key, has_entry);
  if (has_entry) return earlier;
  std::vector<ReferenceTask> cues;
  for (const ReferenceTask& cue : pool_) {
    if (cue.group_key() == key) cues.push_back(cue);
  }
  log_line("[" + engine_name_ + "] speaker " + text::one_line(text_of(key)) +
           ": reference rejected as too short, rebuilding from all " + std::to_string(cues.size()) +
           " reference cue(s)");
  // If this throws, rebuilt_ has no entry yet, so the speaker's next request builds again.
  const SpeakerClips refs = prepare_speaker_references(cues, input_path_, output_dir_, 40.0, 40.0,
                                                       CADRIX_RETRY_REFERENCE_SECONDS, CADRIX_RETRY_REFERENCE_SECONDS);
  std::optional<std::string> entry;
  if (const std::string* path = find_clip(refs, key)) entry = *path;
  {
    std::lock_guard<std::mutex> guard(map_guard_);
    // Recorded even without a clip, so a speaker whose cues yield nothing is not rebuilt for each
    // later request.
    rebuilt_.emplace_back(key, entry);
  }
  // Without a usable path the earlier clip stays in clips_. A speaker that had none so far gets a
  // new entry.
  if (entry && !entry->empty()) {
    std::lock_guard<std::mutex> guard(map_guard_);
    auto it = std::find_if(clips_.begin(), clips_.end(), [&](const auto& e) { return e.first == key; });
    if (it == clips_.end()) {
      clips_.emplace_back(key, *entry);
    } else {
      it->second = *entry;
    }
  }
  return entry;
}

}  // namespace tvl::tts
