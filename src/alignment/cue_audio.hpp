#pragma once
// The dubbed cue list of a merge or a timeline preview, decoded once where
// the request comes in. A cue is the front end's object {"start", "end",
// "duration", "path", "text"} (other keys ignored). Each reader of a cue (the
// simple mix, the subtitle events, the timeline preparation) reads it by its
// own Python rule; every rule is here, and each reading is kept as the value
// that reader gets. A reading that can fail keeps its error (its own type and
// text), raised when the reader reaches that field, so the first error of a
// run is the one it met before. Decoding never throws and touches no file.
#include <optional>
#include <string>
#include <vector>

#include "platform/decoded.hpp"
#include "platform/pyjson.hpp"

namespace tvl::alignment {

// A cue's subtitle times: start, and end (given, or start + duration).
struct SubtitleSpan {
  double start = 0.0;
  double end = 0.0;
};

struct CueAudio {
  bool is_object = false;
  std::string type_name = "NoneType";  // Python's type name of the element

  // str(text).strip() when text is truthy, else "" (subtitles).
  std::string subtitle_text;
  // str(text); "" when missing, null or "" (the timeline's cue text).
  std::string plan_text;

  // A non-empty text path, as given; none otherwise.
  std::optional<std::string> path;
  // That path made absolute (empty without one).
  std::string absolute_path;
  // str(path) as given ("None" when missing), for messages.
  std::string shown_path;
  // cue["path"] in text form (the simple mix): RuntimeError "'path'" when
  // missing, "'<type>' object is not subscriptable" for a cue that is no object.
  Decoded<std::string> mix_path = std::string();

  // The simple mix's start: float(start) when truthy, else 0.
  Decoded<double> mix_start = 0.0;
  // The simple mix's slot: float(duration) when truthy, else float(end) -
  // float(start) (a missing one counts 0, a null one is an error); end is
  // read before start.
  Decoded<double> mix_slot = 0.0;
  // The subtitle event's times: start = float(start) (0 when missing); end =
  // float(end), or, when end is missing or null, start + float(duration)
  // (2.0 when duration is falsy).
  Decoded<SubtitleSpan> subtitle_span = SubtitleSpan{};
  // The timeline's start: 0 for missing, null, false, 0 and "" (an empty
  // list or object is an error), else float(start).
  Decoded<double> plan_start = 0.0;
  // The timeline's slot fields: float(duration) (0 when missing, null,
  // unreadable or NaN); float(end) (0 when falsy, unreadable or NaN).
  double plan_duration = 0.0;
  double plan_end = 0.0;
};

CueAudio decode_cue_audio(const Json& cue);

// A cue list: the elements of a JSON array; any other document keeps only
// its Python type name (the merge then has no cues, the timeline refuses it).
struct CueList {
  bool is_array = false;
  std::string type_name = "NoneType";
  std::vector<CueAudio> cues;
};

CueList decode_cue_list(const Json& document);

}  // namespace tvl::alignment
