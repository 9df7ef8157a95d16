#pragma once
// The speaker references of one synthesis batch: the pool of reference cues
// the clips are cut from, each speaker's clip (first built before the batch
// starts), and one rebuild per speaker after the voice-clone engine rejected
// its clip as too short, with its log line.
//
// Thread-safe: a short guard covers each lookup or change of the two maps
// (a lookup never waits for a rebuild); rebuilds take turns under a lock of
// their own, and a speaker's second request waits for the first rebuild and
// gets its result.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pyjson.hpp"
#include "tts/requests.hpp"
#include "tts/speaker_refs.hpp"

namespace tvl::tts {

// The reference cues of a batch: `reference_tasks` (the tasks themselves
// when none), kept only for the labelled speakers of the tasks, or only
// without a speaker when no task has one; unchanged for a batch without
// tasks.
std::vector<ReferenceTask> choose_reference_pool(const std::vector<SynthesisTask>& tasks,
                                                 const std::optional<std::vector<ReferenceTask>>& reference_tasks);

class BatchReferences {
 public:
  // `engine_name` names the engine in the log lines ("Cadrix").
  BatchReferences(std::vector<ReferenceTask> pool, std::string input_path, std::optional<std::string> output_dir,
                  std::string engine_name);

  // The first build, with the default limits; a failure is logged and
  // leaves no clips.
  void build();
  bool empty();
  // The speaker's clip now, or none.
  std::optional<std::string> clip(const Json& key);
  // The outcome of the speaker's rebuild; `has_entry` false when none ran.
  std::optional<std::string> rebuilt(const Json& key, bool& has_entry);
  // Rebuilds the speaker's clip from all its reference cues (10 s to 40 s of
  // speech) once; later requests get that outcome. An error of the build
  // leaves here and records nothing.
  std::optional<std::string> rebuild(const Json& key);

 private:
  std::vector<ReferenceTask> pool_;
  std::string input_path_;
  std::optional<std::string> output_dir_;
  std::string engine_name_;
  SpeakerClips clips_;
  std::vector<std::pair<Json, std::optional<std::string>>> rebuilt_;
  std::mutex rebuild_lock_;
  std::mutex map_guard_;
};

}  // namespace tvl::tts
