#pragma once
// Handler of the recognition action (asr, test_asr): the request decoded
// once, the recogniser of the run made with the program's vocal separation,
// the result encoded for the envelope.
#include <memory>
#include <string_view>

#include "asr/request.hpp"
#include "main/dispatch.hpp"
#include "main/options.hpp"
#include "platform/pyjson.hpp"

namespace tvl::main {

// The named arguments of a recognition, as the options give them:
// audio_path (--input, "" when absent), engine, language (null when absent),
// smart_format, utterances, paragraphs, diarize, speaker_count, keywords,
// output_dir, token, vocal_separation, vocal_sep_gpu (booleans) and the six
// usage options under their own names.
Json recognition_call(const Options& options);

// The typed request of a call. Reading rules: a text member is taken when it
// is a text (audio_path, engine and keywords fall back to "", "auto" and "";
// output_dir, language and token to none); the six flags are taken by their
// truth when present and not null (smart_format, utterances, paragraphs,
// diarize and vocal_sep_gpu default to true, vocal_separation to false);
// speaker_count when it is an integer, else 0; the usage context by
// decode_usage_context with the stage "asr". Never throws: the language is
// checked where the recogniser reaches it, before anything else.
asr::RecognitionRequest decode_recognition_call(const Json& call);

// The usage context of a call's usage options: empty unless both
// usage_video_id and usage_run_id count (present and not null, false, zero
// or empty); then usage_video_id, usage_run_id, usage_stage (`stage` when
// the option does not count), usage_video_name (only when it counts) and
// usage_video_duration_sec (unchanged, only when not null), texts as Python's
// str() gives them. usage_segment_id is never taken. Never throws.
asr::UsageContext decode_usage_context(const Json& call, std::string_view stage = "asr");

// The separation the recognisers are made with: the program's own.
separation::Separator program_vocal_separator();

// The recogniser of the run: the local provider's in local-provider mode
// (its engine opened after the audio is ready, kept in state.local_provider
// and closed again at the end), else the cloud's; both made with the
// program's vocal separation.
std::unique_ptr<asr::Recogniser> make_recogniser(RunState& state);

// Action "asr" / "test_asr": the decoded request recognised by the run's
// recogniser, the result encoded. In local-provider mode every failure is
// answered with its local error result and the engine is closed here and by
// the dispatcher; in cloud mode errors are thrown for the dispatcher.
void handle_asr(const Options& options, RunState& state);

// The result as the envelope carries it: the bare cue list, or
// {"segments", "bgm_path", "vocals_path", "original_audio_path"} when
// separated vocals were recognised (shaped by asr_action_result).
Json encode_asr_result(const asr::AsrResult& result);

// The shaping of a recognition answer: a map with "segments" becomes
// {segments, bgm_path, vocals_path, original_audio_path} (a missing key
// null, other keys dropped), a list stays as it is, anything else is
// {"success": false, "error": "ASR failed"}.
Json asr_action_result(const Json& value);

}  // namespace tvl::main
