/*
 * Works in stages: tasks are grouped by speaker key, each group's cues are filtered and sorted by
 * length, the longest are picked up to the limits, and the picked spans are cut and joined. The
 * limits are checked on planned lengths, before any audio is cut. A speaker that yields no clip is
 * absent from the result, which find_clip reports as null. Pieces and the concat list are
 * temporary and are removed after failed merges too.
 */
#include "tts/speaker_refs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "media/tools.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tts/reference_audio.hpp"

namespace tvl::tts {
namespace {

// In seconds. Cues this short are dropped, and so is a remainder this small under the maximum.
constexpr double kMinStretch = 0.25;

struct Group {
  Json key;
  // Points into the caller's task vector, which must stay unchanged while the group is in use.
  std::vector<const ReferenceTask*> tasks;
};

struct Stretch {
  double start;
  double length;
};

std::string fresh_id() { return crypto::uuid4().substr(0, 6); }

// Speakers in order of first sight; the tasks without a speaker form the
// only group when no task has one.
std::vector<Group> group_tasks(const std::vector<ReferenceTask>& tasks) {
  std::vector<Group> groups;
  Group unkeyed{Json(nullptr), {}};
  for (const ReferenceTask& task : tasks) {
    // Throws the task's shape error, so one malformed entry ends the grouping for all speakers.
    const Json& key = task.group_key();
    if (key.is_null()) {
      unkeyed.tasks.push_back(&task);
      continue;
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    if (it == groups.end()) {
      groups.push_back(Group{key, {&task}});
    } else {
      it->tasks.push_back(&task);
    }
  }
  // Once one task names a speaker, the unlabelled tasks are dropped, as nothing tells whose speech
  // they hold.
  if (groups.empty() && !unkeyed.tasks.empty()) groups.push_back(std::move(unkeyed));
  return groups;
}

// Usable cues, longest first (stable).
std::vector<Stretch> candidates(const Group& group) {
  std::vector<Stretch> out;
  for (const ReferenceTask* task : group.tasks) {
    const CueTime& start = task->start;
    if (!start.given()) continue;
    const CueTime& duration = task->duration;
    std::optional<double> length;
    // The duration wins when an end is given too. Start 4 and end 4.2 without a duration give
    // about 0.2, which is then dropped as too short.
    if (duration.given()) {
      length = duration.reference_seconds("duration");
    } else if (task->end.given()) {
      length = task->end.reference_seconds("end") - start.reference_seconds("start");
    }
    if (!length || *length == 0.0 || *length <= kMinStretch) continue;
    out.push_back(Stretch{start.reference_seconds("start"), *length});
  }
  // Stable, so cues of equal length keep manifest order and the choice is repeatable.
  std::stable_sort(out.begin(), out.end(), [](const Stretch& a, const Stretch& b) { return a.length > b.length; });
  return out;
}

// The longest cues until the target, never more than the maximum.
std::vector<Stretch> pick(const std::vector<Stretch>& sorted, double target_sec, double max_sec, double& total) {
  std::vector<Stretch> picked;
  total = 0.0;
  for (const Stretch& c : sorted) {
    // With target 12 and maximum 20, lengths 9, 8 and 5 give 9, then 17, and stop. A first cue of
    // 25 is cut to 20, keeping its beginning. The last cue taken may pass the target but not the
    // maximum.
    if (total >= target_sec) break;
    const double take = std::min(c.length, max_sec - total);
    if (take <= kMinStretch) continue;
    picked.push_back(Stretch{c.start, take});
    total += take;
  }
  return picked;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The concat merge; true when the clip is valid.
bool merge_pieces(const std::vector<std::string>& pieces, const std::string& clip) {
  const std::string list_path = clip + ".txt";
  std::string list;
  for (const std::string& piece : pieces) {
    const std::string absolute = paths::abspath(piece);
    if (has_line_break(absolute)) return false;  // would add directives to the script
    list += concat_list_line(absolute);
  }
  fs::write_file_atomic(list_path, list);
  int status = -1;
  try {
    proc::RunOptions options;
    options.stdout_mode = proc::Output::Discard;
    options.stderr_mode = proc::Output::Discard;
    // "-safe 0" lets the list name absolute paths. Stream copy does not re-encode, so the merge
    // relies on the pieces sharing one audio format.
    status = media::run_tool(media::tool_command(media::Tool::Ffmpeg, {"-y", "-f", "concat", "-safe", "0", "-i",
                                                                       paths::abspath(list_path), "-c", "copy",
                                                                       paths::abspath(clip)}),
                             options)
                 .exit_code;
  } catch (...) {
    fs::remove_file(list_path);
    throw;
  }
  fs::remove_file(list_path);
  return status == 0 && is_valid_output(clip);
}

// One speaker's clip from its picked stretches; the clip path or none.
std::optional<std::string> build_clip(const std::vector<Stretch>& picked, const Json& key,
                                      const std::string& video_path, const std::string& folder) {
  std::vector<std::string> pieces;
  bool all_cut = true;
  for (std::size_t j = 0; j < picked.size(); ++j) {
    const std::string piece = paths::join(folder, "cxref_part_" + fresh_id() + "_" + std::to_string(j) + ".wav");
    if (!extract_reference_audio(video_path, picked[j].start, picked[j].length, piece)) {
      // One failed cut gives up the whole speaker, since the clip would be shorter than the total
      // already counted; the pieces cut so far are removed at the end.
      all_cut = false;
      break;
    }
    pieces.push_back(piece);
  }
  std::string tag = speaker_tag(key);
  // A slash in a label would be read as a folder, so "a/b" becomes "a_b". The fresh id still keeps
  // its clip apart from that of a speaker labelled "a_b".
  std::replace(tag.begin(), tag.end(), '/', '_');
  std::replace(tag.begin(), tag.end(), '\\', '_');
  const std::string clip = paths::join(folder, "cxref_spk_" + tag + "_" + fresh_id() + ".wav");
  std::optional<std::string> result;
  if (all_cut && pieces.size() == 1) {
    if (std::rename(pieces[0].c_str(), clip.c_str()) != 0) {
      // Saved at once, since removing the piece may overwrite errno.
      const int err = errno;
      fs::remove_file(pieces[0]);
      throw OsError(err, os_error_text(err, pieces[0], clip));
    }
    // The piece now lives on as the clip, so nothing is left for the final removal.
    pieces.clear();
    result = clip;
  } else if (all_cut && pieces.size() > 1) {
    try {
      if (merge_pieces(pieces, clip)) result = clip;
    } catch (...) {
      for (const std::string& p : pieces) fs::remove_file(p);
      throw;
    }
  }
  for (const std::string& p : pieces) fs::remove_file(p);
  return result;
}

}  // namespace

Json speaker_group_key(const Json& value) {
  if (value.is_null()) return nullptr;
  if (value.is_string()) {
    const std::string s = value.get<std::string>();
    // Stripping serves the test alone; " A " and "A" remain different speakers.
    if (text::strip(s).empty()) return nullptr;
  }
  return value;
}

const std::string* find_clip(const SpeakerClips& clips, const Json& key) {
  for (const auto& [k, path] : clips) {
    // The returned pointer refers into clips and holds until that vector changes.
    if (k == key) return &path;
  }
  return nullptr;
}

std::string speaker_tag(const Json& key) { return key.is_null() ? std::string("x") : text_of(key); }

std::string concat_list_line(const std::string& absolute_path) {
  std::string line = "file '";
  for (char c : absolute_path) {
    if (c == '\'') {
      // A quote cannot be escaped inside the quoted text, so this closes it, adds an escaped quote
      // and reopens it: it's.wav becomes 'it'\''s.wav'.
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "'\n";
  return line;
}

SpeakerClips prepare_speaker_references(const std::vector<ReferenceTask>& tasks, const std::string& video_path,
                                        const std::optional<std::string>& output_dir, double target_sec,
                                        double max_sec, double min_sec, double /*pad_sec*/) {
  // Grouping comes before the folder is made, so a malformed task ends the call without creating
  // one.
  const std::vector<Group> groups = group_tasks(tasks);
  const std::string folder = output_dir && !output_dir->empty() ? *output_dir : std::string("temp_voices");
  fs::make_dirs(folder);
  SpeakerClips result;
  for (const Group& group : groups) {
    double total = 0.0;
    const std::vector<Stretch> picked = pick(candidates(group), target_sec, max_sec, total);
    if (picked.empty()) continue;
    const std::string tag = speaker_tag(group.key);
    // With min_sec 5, a total of 4.995 passes and 4.98 is skipped.
    if (total + 0.01 < min_sec) {
      log_line("[Cadrix] speaker " + tag + ": only " + num::format_fixed(total, 1) + "s real speech; requires at least " +
               num::format_fixed(min_sec, 1) + "s, skipping provider request");
      continue;
    }
    if (std::optional<std::string> clip = build_clip(picked, group.key, video_path, folder)) {
      result.emplace_back(group.key, *clip);
      log_line("[Cadrix] speaker " + tag + ": reference " + num::format_fixed(total, 1) + "s from " +
               std::to_string(picked.size()) + " segment(s)");
    } else {
      log_line("[Cadrix] speaker " + tag + ": reference merge failed, falling back to per-segment clips");
    }
  }
  return result;
}

}  // namespace tvl::tts
