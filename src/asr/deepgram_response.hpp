#pragma once
// Deepgram's pre-recorded transcription reply turned into cues: sentences of
// the paragraphs feature first, else the utterances, else the whole
// transcript as one untimed cue; Chinese sentence and utterance texts lose
// their spaces. Pure functions; the only error is the no-speech RuntimeError.
#include <string_view>

#include "platform/pyjson.hpp"

namespace tvl::asr {

inline constexpr std::string_view DEEPGRAM_NO_SPEECH_ERROR = "Deepgram returned no recognizable speech";

// Cue objects whose text (in text form) is not blank, with the text trimmed;
// other keys and their order kept. A null or non-list value gives [].
Json _normalize_deepgram_segments(const Json& segments);
// The cleaned list; RuntimeError(DEEPGRAM_NO_SPEECH_ERROR) when it is empty.
Json _require_deepgram_segments(const Json& segments);

// The cues of a gateway (or Deepgram) reply; RuntimeError when the reply has
// no non-empty "channels" list or yields no non-blank text.
Json _deepgram_parse_dict_response(const Json& data, std::string_view dg_lang, bool paragraphs = true);

// The cue {"start", "end", "text", "speaker": null} of one sentence or
// utterance; a missing time is the integer 0, a missing text "". For Chinese
// every U+0020 of a text value is removed.
Json deepgram_cue(const Json& item, const char* text_key, bool chinese);

}  // namespace tvl::asr
