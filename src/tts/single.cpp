/*
 * Takes one cue from request to engine call: language check, output preparation, choice of
 * reference, then a single synthesize. A Reference record carries the chosen clip and its origin
 * to the transcript lookup and the error handling. Failures end as false or as an exception, and
 * for a refused reference the origin decides which. The checks come first so that a hopeless cue
 * costs no request.
 */
#include "tts/single.hpp"

#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "tts/clients.hpp"
#include "tts/reference_audio.hpp"

namespace tvl::tts {
namespace {

constexpr double kMinCueClipSeconds = 0.3;

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string one_decimal(double v) { return num::format_fixed(v, 1); }

double real_reference_duration(const std::string& path) {
  try {
    return header_duration(path);
  } catch (const std::exception&) {
    // An unreadable header counts as no speech, so the length check rejects the clip and the read
    // error does not escape.
    return 0.0;
  }
}

struct Reference {
  std::optional<std::string> fixed;     // absolute path of a checked fixed reference
  std::optional<std::string> override;  // the fixed reference, else ref_audio_override
  std::optional<std::string> clip;      // what the client is given
};

// The fixed reference must be a regular file of more than 1000 bytes.
std::optional<std::string> checked_fixed_reference(const std::optional<std::string>& fixed) {
  if (!non_empty(fixed)) return std::nullopt;
  const std::string& path = *fixed;
  const auto st = fs::stat(path);
  // A file of exactly 1000 bytes is still refused, and so is a path that cannot be examined.
  if (!st || !st->is_regular || st->size <= 1000) {
    throw FixedReferenceAudioInvalidError(FIXED_REFERENCE_AUDIO_INVALID_ERROR);
  }
  return path;
}

// A clip cut from the cue's span, by the engine's rule. Returns false when
// the call ends here (a clip with too little speech, without the raise flag).
bool cut_cue_clip(const TtsRequest& r, const SynthesisEngine& engine, Reference& ref) {
  const std::string clip = cue_clip_path(r.output_path);
  // The clip goes beside the output, whose folder the client would only
  // create after the clip was needed.
  fs::make_dirs(paths::dirname(paths::abspath(clip)));
  // A failed cut does not end the call: true with no clip set lets it go on without a reference.
  if (!extract_reference_audio(*r.original_video_path, r.start, r.duration, clip)) return true;
  const CueClipRule rule = engine.cue_clip_rule();
  if (rule.min_speech_seconds) {
    const double seconds = real_reference_duration(clip);
    // The tolerance admits a clip just under the limit: with a minimum of 3.0, 2.995 passes and
    // 2.98 is refused.
    if (seconds + 0.01 < *rule.min_speech_seconds) {
      log_line(std::string("[") + engine.name() + "] cue has only " + one_decimal(seconds) +
               "s real reference speech; skipping a deterministic provider rejection");
      if (r.raise_reference_too_short_after_retry) {
        throw ReferenceRejectedTooShortAfterRetryError("real reference duration " + one_decimal(seconds) +
                                                       "s is below " + one_decimal(*rule.min_speech_seconds) +
                                                       "s");
      }
      return false;
    }
    ref.clip = clip;
    return true;
  }
  // Without a speech minimum, the clip is used if it can be brought to the rule's length;
  // otherwise the request goes out with no reference.
  if (ensure_reference_min_duration(clip, rule.lengthen_to_seconds)) ref.clip = clip;
  return true;
}

// The transcript sent with the clip: none for a fixed reference.
std::string reference_text(const TtsRequest& r, const Reference& ref) {
  // Tests fixed, not override, so a caller's own clip still gets a transcript, in the last resort
  // the cue text.
  if (ref.fixed) return std::string();
  if (non_empty(r.prompt_text)) return *r.prompt_text;
  if (non_empty(r.reference_text)) return *r.reference_text;
  return r.text;
}

}  // namespace

std::string cue_clip_path(const std::string& output_path) {
  // "out/a.wav" and "out/a.mp3" both give "out/a_ref.wav"; "out/a.ogg" gives "out/a.ogg_ref.wav".
  std::string clip = replace_in_file_name(output_path, ".wav", "_ref.wav");
  clip = replace_in_file_name(clip, ".mp3", "_ref.wav");
  if (clip == output_path) clip += "_ref.wav";
  return clip;
}

bool run_tts(const TtsRequest& r) { return run_tts(*make_synthesis_engine(SynthesisConfig{r.service, nullptr}), r); }

bool run_tts(const SynthesisEngine& engine, const TtsRequest& r) {
  const std::string language = r.language && !r.language->empty() ? *r.language : std::string("English");
  if (const std::optional<std::string> refusal = engine.language_refusal(language)) {
    log_line(*refusal);
    return false;
  }
  if (r.output_path.empty()) {
    log_line("[TTS] run_tts exception: no output path given");
    return false;
  }
  try {
    fs::prepare_output_target(r.output_path);  // before any reference is cut or any request made
  } catch (const std::exception& e) {
    log_line("[TTS] run_tts exception: " + text::one_line(e.what()));
    return false;
  }
  Reference ref;
  // Stands outside the try blocks, so an invalid fixed reference reaches the caller as an
  // exception and is not replaced by another clip.
  ref.fixed = checked_fixed_reference(r.fixed_reference_audio);
  ref.override = ref.fixed ? ref.fixed : (non_empty(r.ref_audio_override) ? r.ref_audio_override : std::nullopt);
  // An override whose file is missing does not end the call; the cue's own span is tried next, and
  // without one the engine gets no clip.
  if (non_empty(ref.override) && paths::exists(*ref.override)) {
    ref.clip = ref.override;
  } else if (non_empty(r.original_video_path) && r.start.given() && r.duration.given()) {
    if (!cut_cue_clip(r, engine, ref)) return false;
  }
  SynthesisCall call;
  call.text = r.text;
  call.output_path = r.output_path;
  call.prompt_audio_path = ref.clip;
  call.prompt_text = reference_text(r, ref);
  call.language = language;
  call.voice_cache_key = non_empty(r.voice_cache_key) ? r.voice_cache_key : std::nullopt;
  call.usage = r.usage;
  call.sleep = r.sleep;
  try {
    return engine.synthesize(call);
  } catch (const QuotaExceededError&) {
    // Caught ahead of the general handler, which would reduce it to a log line and false.
    throw;
  } catch (const ReferenceRejectedTooShortError& refusal) {
    // Fixed must be tested first: override holds the same path in that case, and the plain rethrow
    // would hide that the fixed reference was refused.
    if (ref.fixed) throw FixedReferenceAudioRejectedError(refusal.what());
    if (non_empty(ref.override)) throw;
    log_line(std::string("[") + engine.name() +
             "] cue-local reference rejected as too short; identical/repeated audio will not be retried.");
    if (r.raise_reference_too_short_after_retry) throw ReferenceRejectedTooShortAfterRetryError(refusal.what());
    return false;
  } catch (const std::exception& e) {
    log_line("[TTS] run_tts exception: " + text::one_line(e.what()));
    return false;
  }
}

}  // namespace tvl::tts
