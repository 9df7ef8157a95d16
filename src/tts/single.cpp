#include "tts/single.hpp"

#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "tts/clients.hpp"
#include "tts/reference_audio.hpp"
#include "tts/routing.hpp"

namespace tvl::tts {
namespace {

constexpr double kMinCueClipSeconds = 0.3;

// The option's text when it is present and non-empty (Python truthiness).
std::optional<std::string> take_text(Json& options, const char* key, bool remove) {
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  std::optional<std::string> value;
  if (pyjson::truthy(*it)) value = text_of(*it);
  if (remove) options.erase(it);
  return value;
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string one_decimal(double v) { return num::format_fixed(v, 1); }

double real_reference_duration(const std::string& path) {
  try {
    return header_duration(path);
  } catch (const std::exception&) {
    return 0.0;
  }
}

struct Reference {
  std::optional<std::string> fixed;     // absolute path of a checked fixed reference
  std::optional<std::string> override;  // the fixed reference, else ref_audio_override
  std::optional<std::string> clip;      // what the client is given
};

// Step 5: the fixed reference must be a regular file of more than 1000 bytes.
std::optional<std::string> checked_fixed_reference(const std::optional<std::string>& fixed) {
  if (!non_empty(fixed)) return std::nullopt;
  const std::string path = paths::abspath(*fixed);
  const auto st = fs::stat(path);
  if (!st || !st->is_regular || st->size <= 1000) {
    throw FixedReferenceAudioInvalidError(FIXED_REFERENCE_AUDIO_INVALID_ERROR);
  }
  return path;
}

// Step 6 for a cue clip. Returns false when the call ends here (a too short
// voice-clone clip without the raise flag).
bool cut_cue_clip(const TtsRequest& r, const std::string& service_key, Reference& ref) {
  const std::string clip = cue_clip_path(r.output_path);
  // The clip goes beside the output, whose folder the client would only
  // create after the clip was needed.
  fs::make_dirs(paths::dirname(paths::abspath(clip)));
  if (!extract_reference_audio(*r.original_video_path, r.start, r.duration, clip)) return true;
  if (service_key == SERVICE_CADRIX) {
    const double seconds = real_reference_duration(clip);
    if (seconds + 0.01 < CADRIX_MIN_REFERENCE_SECONDS) {
      log_line("[Cadrix] cue has only " + one_decimal(seconds) +
               "s real reference speech; skipping a deterministic provider rejection");
      if (r.raise_reference_too_short_after_retry) {
        throw ReferenceRejectedTooShortAfterRetryError("real reference duration " + one_decimal(seconds) +
                                                       "s is below " + one_decimal(CADRIX_MIN_REFERENCE_SECONDS) +
                                                       "s");
      }
      return false;
    }
    ref.clip = clip;
    return true;
  }
  if (ensure_reference_min_duration(clip, kMinCueClipSeconds)) ref.clip = clip;
  return true;
}

bool generate(const TtsRequest& r, const std::string& service_key, const std::string& language,
              const Reference& ref, const std::string& reference_text,
              const std::optional<std::string>& voice_cache_key, const Json& options) {
  ClientRequest c;
  c.text = r.text;
  c.output_path = r.output_path;
  c.prompt_audio_path = ref.clip;
  c.language = language;
  c.kwargs = options;
  c.sleep = r.sleep;
  if (service_key == SERVICE_CADRIX) {
    c.voice_cache_key = voice_cache_key;
    return run_cadrix_tts(c);
  }
  c.prompt_text = reference_text;
  if (service_key == SERVICE_ELEVENLABS) {
    c.model_id = elevenlabs_model_for_service(r.service);
    return run_elevenlabs_tts(c);
  }
  return run_indextts2_tts(c);
}

}  // namespace

std::string cue_clip_path(const std::string& output_path) {
  std::string clip = replace_in_file_name(output_path, ".wav", "_ref.wav");
  clip = replace_in_file_name(clip, ".mp3", "_ref.wav");
  if (clip == output_path) clip += "_ref.wav";
  return clip;
}

bool run_tts(const TtsRequest& r) {
  // Language, service, language gates.
  const std::string language = r.language && !r.language->empty() ? *r.language : std::string("English");
  const std::string service_key = resolve_tts_service(r.service);
  if (service_key == SERVICE_INDEXTTS2 && !is_supported_tts_language(language)) {
    log_line("❌ IndexTTS2 only supports Chinese and English target languages.");
    return false;
  }
  if (service_key == SERVICE_CADRIX && !is_cadrix_supported_language(language)) {
    log_line("❌ Cadrix does not support this target language. Use the premium tier instead.");
    return false;
  }
  if (r.output_path.empty()) {
    log_line("[TTS] run_tts exception: no output path given");
    return false;
  }
  // The call's own copy of the options.
  Json options = r.options.is_object() ? r.options : Json::object();
  const std::optional<std::string> ref_override = take_text(options, "ref_audio_override", true);
  const std::optional<std::string> voice_cache_key = take_text(options, "voice_cache_key", true);

  // Fixed reference, reference clip.
  Reference ref;
  ref.fixed = checked_fixed_reference(r.fixed_reference_audio);
  ref.override = ref.fixed ? ref.fixed : ref_override;
  if (non_empty(ref.override) && paths::exists(*ref.override)) {
    ref.clip = ref.override;
  } else if (!r.output_path.empty() && non_empty(r.original_video_path) && !r.start.is_null() &&
             !r.duration.is_null()) {
    if (!cut_cue_clip(r, service_key, ref)) return false;
  }

  // Reference text.
  const std::optional<std::string> prompt_text = take_text(options, "prompt_text", true);
  std::string reference_text;
  if (!ref.fixed) {
    if (non_empty(prompt_text)) {
      reference_text = *prompt_text;
    } else if (auto rt = take_text(options, "reference_text", false); non_empty(rt)) {
      reference_text = *rt;
    } else {
      reference_text = r.text;
    }
  }

  // Dispatch.
  try {
    return generate(r, service_key, language, ref, reference_text, voice_cache_key, options);
  } catch (const QuotaExceededError&) {
    throw;
  } catch (const ReferenceRejectedTooShortError& refusal) {
    if (ref.fixed) throw FixedReferenceAudioRejectedError(refusal.what());
    if (non_empty(ref.override)) throw;
    log_line("[Cadrix] cue-local reference rejected as too short; identical/repeated audio will not be retried.");
    if (r.raise_reference_too_short_after_retry) throw ReferenceRejectedTooShortAfterRetryError(refusal.what());
    return false;
  } catch (const std::exception& e) {
    log_line("[TTS] run_tts exception: " + text::one_line(e.what()));
    return false;
  }
}

}  // namespace tvl::tts
