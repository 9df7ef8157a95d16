#pragma once
// One shape for every synthesis engine: a config record that validates and
// prints itself, a factory that makes the engine from it, and one call that
// turns a cue text with its reference clip into a WAV file. The cloud
// vendors (IndexTTS2, ElevenLabs, Cadrix) and the user's local service are
// implementations of SynthesisEngine; the vendor is chosen once, in
// make_synthesis_engine, and each vendor's policy (the language it speaks,
// its cue-clip rule, its batch stagger and worker cap, its voice cache keys,
// its retries) lives in its own engine file.
//
// A new vendor: one engine_<vendor>.cpp with its class and maker, and one row
// in the factory's table (plus its names in routing.cpp).
//
// Engines keep no state between calls: one engine may serve several threads
// at once, each call on its own output path.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "providers/local/config.hpp"
#include "tts/contracts.hpp"
#include "tts/requests.hpp"

namespace tvl::tts {

struct SynthesisConfig {
  std::optional<std::string> service;  // any alias; none or empty: the default vendor
  // The user's local service (stage "tts"); when set, the local engine serves
  // whatever the service name says.
  std::shared_ptr<const providers::local::LocalProviderConfig> local;

  // "local", or the cloud vendor that `service` resolves to.
  std::string vendor() const;
  // Never fails for a cloud vendor (an unknown name is the default vendor);
  // the local engine refuses a service that is not clone-capable
  // (LocalProviderError LOCAL_CAPABILITY_MISMATCH).
  void validate() const;
  // "SynthesisConfig(vendor=..., service=...)", for diagnostics.
  std::string to_string() const;
};

// One cue for the engine: the text, the WAV to write, the reference clip and
// its transcript, and the usage fields of the request body.
struct SynthesisCall {
  std::string text;
  std::string output_path;                       // the file to produce
  std::optional<std::string> prompt_audio_path;  // the reference clip
  std::optional<std::string> prompt_text;        // its transcript (not sent to Cadrix)
  std::string language = "English";
  std::optional<std::string> voice_cache_key;  // Cadrix only
  UsageFields usage;                            // the metering fields of the request body
  SleepFn sleep;                                // waits between retries; empty: real sleep
};

// How an engine wants a clip cut from the cue's own span.
struct CueClipRule {
  // Cadrix: a clip with less real speech than this is never sent.
  std::optional<double> min_speech_seconds;
  // Others: a shorter clip is lengthened to this by repeating itself.
  double lengthen_to_seconds = 0.3;
};

// How a batch writes the two lines of a finished cue.
enum class BatchEvents {
  Cloud,  // the record with every non-ASCII character escaped, and the percent
          // of the double quotient, in one write
  Local,  // the record's text as it is, and the percent in whole numbers
          // (finished * 100 / total), as two lines
};

// How a batch runs the cues of this engine (tts/batch_pool runs them).
struct BatchPolicy {
  double stagger_seconds = 0.3;              // between two submissions; 0: none
  std::optional<std::int64_t> max_workers;   // a cap below the batch's own
  bool speaker_voices = false;               // speaker clips, leaders, voice cache keys
  // The local service's pool: min(this, cues) workers, in place of the
  // batch size and its serial rule.
  std::optional<std::int64_t> pool_size;
  BatchEvents events = BatchEvents::Cloud;
};

class SynthesisEngine {
 public:
  virtual ~SynthesisEngine() = default;

  // As the log lines name the engine ("IndexTTS2", "Cadrix", ...).
  virtual const char* name() const = 0;
  // The log line refusing `language`, or none when the engine speaks it.
  virtual std::optional<std::string> language_refusal(std::string_view language) const = 0;
  virtual CueClipRule cue_clip_rule() const { return {}; }
  virtual BatchPolicy batch_policy() const { return {}; }
  // The voice cache key of a batch's fixed reference, of a speaker's clip
  // (`speaker_tag` as speaker_tag() writes it); `batch_tag` is the batch's
  // random tag. None: the engine keeps no voices.
  virtual std::optional<std::string> fixed_voice_key(const std::string& batch_tag) const;
  virtual std::optional<std::string> speaker_voice_key(const std::string& speaker_tag,
                                                       const std::string& batch_tag) const;

  // True when the WAV was written; false after a log line beginning with
  // "❌ ". A quota refusal (QuotaExceededError), a reference rejected as too
  // short (ReferenceRejectedTooShortError) and the local service's refusals
  // (LocalProviderError) leave as errors.
  virtual bool synthesize(const SynthesisCall& call) const = 0;
};

// The engine of the config's vendor, after config.validate().
std::unique_ptr<SynthesisEngine> make_synthesis_engine(const SynthesisConfig& config);

// The batch policy of the config's vendor. Needs no valid config: a local
// service that cannot serve still has its pool, and each of its cues then
// fails on its own.
BatchPolicy batch_policy_of(const SynthesisConfig& config);

}  // namespace tvl::tts
