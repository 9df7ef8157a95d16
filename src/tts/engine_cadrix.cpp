// Cadrix, the voice-clone engine: its 29 languages, cue clips of at least
// 5 s of real speech (never lengthened), voice cache keys instead of a
// transcript, retries of transient refusals, a refusal of the reference as
// too short raised to the caller, and in batches a 0.5 s stagger, at most 2
// workers and one clip per speaker.
#include <algorithm>

#include "platform/text.hpp"
#include "tts/clients.hpp"
#include "tts/routing.hpp"

namespace tvl::tts {
namespace {

constexpr int kMaxAttempts = 3;
constexpr std::int64_t kMaxBatchWorkers = 2;

bool is_transient(long status) {
  static const long statuses[] = {408, 429, 500, 502, 503, 504, 530};
  return std::find(std::begin(statuses), std::end(statuses), status) != std::end(statuses);
}

class CadrixEngine final : public ProxyEngine {
 public:
  CadrixEngine()
      : ProxyEngine({"Cadrix", "❌ Cadrix requires a reference audio clip.", &cadrix_endpoint, 900.0,
                     "_cadrix_tmp.mp3"}) {}

  std::optional<std::string> language_refusal(std::string_view language) const override {
    if (is_cadrix_supported_language(language)) return std::nullopt;
    return "❌ Cadrix does not support this target language. Use the premium tier instead.";
  }
  CueClipRule cue_clip_rule() const override { return CueClipRule{CADRIX_MIN_REFERENCE_SECONDS}; }
  BatchPolicy batch_policy() const override { return BatchPolicy{0.5, kMaxBatchWorkers, true}; }
  std::optional<std::string> fixed_voice_key(const std::string& batch_tag) const override {
    return "fixed_" + batch_tag;
  }
  std::optional<std::string> speaker_voice_key(const std::string& speaker_tag,
                                               const std::string& batch_tag) const override {
    return "spk" + speaker_tag + "_" + batch_tag;
  }

 protected:
  void add_prompt_fields(Json& body, const SynthesisCall& call, const std::string&) const override {
    if (call.voice_cache_key && !call.voice_cache_key->empty()) body["voice_cache_key"] = *call.voice_cache_key;
  }

  bool retry_after(const ProxyRefusal& refusal, int attempt, const SynthesisCall& call) const override {
    if (is_reference_too_short_error(refusal.detail)) {
      log_line("[Cadrix] reference rejected as too short by upstream: " + text::one_line(refusal.detail));
      throw ReferenceRejectedTooShortError(refusal.detail);
    }
    if (!is_transient(refusal.status) || attempt >= kMaxAttempts) return false;
    log_line("❌ Cadrix generate failed (" + std::to_string(refusal.status) + "), retrying " + std::to_string(attempt) +
             "/" + std::to_string(kMaxAttempts) + ": " + text::one_line(refusal.detail));
    const double wait = std::min(4.0, 1.2 * attempt);
    if (call.sleep) {
      call.sleep(wait);
    } else {
      real_sleep(wait);
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<SynthesisEngine> make_cadrix_engine(const SynthesisConfig&) { return std::make_unique<CadrixEngine>(); }

}  // namespace tvl::tts
