#pragma once
// The records of one recognition: the typed request (decoded once by the
// action's handler), the separation configuration the recognisers hand their
// vocal separator, the result whatever its form, and the recogniser
// interface shared by cloud and local recognition.
//
// Plain records; nothing here does input or output.
#include <cstdint>
#include <optional>
#include <string>

#include "asr/records.hpp"
#include "platform/pyjson.hpp"
#include "separation/vocal_separation.hpp"

namespace tvl::asr {

// What Deepgram is asked for; `diarize` is also the Sorvel engine's choice.
struct DeepgramFeatures {
  bool smart_format = true;
  bool utterances = true;
  bool paragraphs = true;
  bool diarize = true;
  std::string keywords;  // comma-separated key terms, split by the Deepgram engine
};

struct RecognitionRequest {
  std::string input_path;                 // the video or audio file, as given
  std::optional<std::string> output_dir;  // as given; an empty one counts as none
  // The source language's display name as given; none when it was not given
  // or was not a text. Cloud recognition checks it against the language
  // table before anything else; local recognition sends it as it is.
  std::optional<std::string> language;
  std::string engine = "auto";            // only exactly "deepgram" has an effect
  DeepgramFeatures features;
  std::int64_t speaker_count = 0;         // accepted, not used
  bool vocal_separation = false;
  bool vocal_sep_gpu = true;
  std::optional<std::string> token;       // the session token for the Sorvel engine
  UsageContext usage;                     // the metering members of the cloud requests
};

// What a recogniser asks its vocal separator (separation::Separator, given
// when the recogniser is made; an empty one fails every separation request)
// for: the default model, the tracks in `output_dir` (the recognition cache
// folder) and the request's GPU choice.
inline separation::SeparationConfig vocal_separation_config(const std::string& output_dir, bool use_gpu) {
  separation::SeparationConfig config;
  config.use_gpu = use_gpu;
  config.output_dir = output_dir;
  return config;
}

// Where the tracks of a recognition of separated vocals are.
struct RecognisedTracks {
  Json bgm_path;                   // the instrumental: a text, or null (local recognition without one)
  std::string vocals_path;         // the audio that was recognised
  std::string original_audio_path; // the audio before separation
};

// One recognition's outcome: the engine's cue list, and the tracks when
// separated vocals were recognised (the result is then the four-key map).
struct AsrResult {
  Json segments = Json::array();
  std::optional<RecognisedTracks> tracks;
};

// A recognition pipeline: the audio of the request prepared, handed to the
// engine chosen for it, and the result. Action thread only; failures are
// raised with their user-facing messages.
class Recogniser {
 public:
  virtual ~Recogniser() = default;
  virtual AsrResult recognise(const RecognitionRequest& request) = 0;
};

}  // namespace tvl::asr
