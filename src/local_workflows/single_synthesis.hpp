#pragma once
// Local single-cue synthesis: one dubbed cue through the user's clone-capable
// service (protocol "tvl_tts_v1"), left as a finished file at its target.
//
// The voice reference is the project's fixed reference audio (never owned,
// never removed) or a clip cut from the source for the cue's range; the
// local synthesis engine (tts/engine.hpp) sends it and writes the target.
// Every temporary file and an owned reference clip are removed after success
// and failure alike, and a file already at the target is unchanged after a
// failure.
//
// Each call makes its own engine, which makes and closes its own adapter; temporary names are unique per
// call, so calls on different targets may run at once on several threads.
#include <optional>
#include <string>

#include "providers/local/config.hpp"

namespace tvl::local_workflows {

// The target path with its last suffix removed, + "_local_ref.wav".
std::string local_reference_clip_path(const std::string& output_path);

// Cuts the cue's reference clip from the source; none when there is no range
// to cut (no source, no start or duration, duration <= 0). Throws
// LocalProviderError("LOCAL_INPUT_INVALID", ...) when the cut fails.
std::optional<std::string> extract_local_reference_audio(const std::optional<std::string>& input_path,
                                                         const std::string& output_path,
                                                         std::optional<double> start,
                                                         std::optional<double> duration);

struct LocalSingleTtsRequest {
  std::string text;
  std::string output_path;
  std::string language;
  std::optional<std::string> input_path;
  std::optional<double> start;
  std::optional<double> duration;
  std::string prompt_text;
  std::optional<std::string> fixed_reference_audio;
};

// Synthesises the cue into request.output_path. Throws LocalProviderError
// for the refusals of this step and of the adapter; other errors (a name
// that cannot be reserved, an ffmpeg that cannot be started) pass on.
void run_local_single_tts(const providers::local::LocalProviderConfig& config, const LocalSingleTtsRequest& request);

}  // namespace tvl::local_workflows
