#pragma once
// Per-speaker reference clips for voice-clone batches: every speaker of the
// source gets one WAV of its own real speech, cut from its longest cues and
// joined by a stream copy. Speakers are never mixed, and only real speech
// counts toward the minimum: a speaker with too little speech gets no clip
// (its cues fall back to their own clips).
//
// No state between calls. Clip, piece and list names carry a fresh random
// id, so calls that overlap in one folder do not collide.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pyjson.hpp"
#include "tts/contracts.hpp"
#include "tts/requests.hpp"

namespace tvl::tts {

// The grouping key of a speaker label: null for null, for a missing label and
// for a string of only white space; any other value as it is (a string not
// trimmed, a number as a number). 1 and "1" are two keys.
Json speaker_group_key(const Json& value);

// Speaker key -> clip path, in group order.
using SpeakerClips = std::vector<std::pair<Json, std::string>>;
// The entry of `key`, or none.
const std::string* find_clip(const SpeakerClips& clips, const Json& key);

// The text naming a speaker key in file and log names: its text form, "x"
// for null.
std::string speaker_tag(const Json& key);

// Builds one clip per speaker from `tasks` (speaker, start, duration or end;
// a task that is no object ends the call with its shape error) cut from `video_path` into `output_dir` (or
// "temp_voices"). Picks the longest cues first until `target_sec` of speech,
// never more than `max_sec`; a speaker under `min_sec` (0.01 s tolerance) is
// skipped with a log line. `pad_sec` has no effect. Failures of one speaker
// leave it out (logged); creating the folder, replacing a single piece,
// writing the concat list, an ffmpeg that cannot start and a time that is no
// number end the call with the error. A piece path holding CR or LF is never
// written into a concat list: that speaker fails like a failed merge.
SpeakerClips prepare_speaker_references(const std::vector<ReferenceTask>& tasks, const std::string& video_path,
                                        const std::optional<std::string>& output_dir, double target_sec = 12.0,
                                        double max_sec = 20.0, double min_sec = CADRIX_MIN_REFERENCE_SECONDS,
                                        double pad_sec = CADRIX_PAD_REFERENCE_SECONDS);

// One concat-script line: "file '" + path + "'" with each "'" written as
// "'\''", and a line feed.
std::string concat_list_line(const std::string& absolute_path);

}  // namespace tvl::tts
