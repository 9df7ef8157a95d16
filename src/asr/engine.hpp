#pragma once
// The engine shape of recognition: a config record that validates and prints
// itself, one factory that makes the engine of the config's vendor, and one
// call interface (audio file -> cue list). The vendors are implementations
// behind it: Sorvel (the cloud's own engine), Deepgram through the cloud's
// gateway or directly, and the local provider's transcription. Each engine
// keeps its own policy (uploads, busy retries, polling, option maps).
//
// A new vendor is one file with its engine and one line in make_engine.
// Action thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "asr/request.hpp"
#include "platform/pyjson.hpp"

namespace tvl::providers::local { struct LocalProviderConfig; }

namespace tvl::asr {

// Waits and random draws of the engines (the busy waits and their jitter,
// the polling interval); tests give their own.
struct RecognitionClock {
  std::function<void(double seconds)> sleep;
  std::function<double(double a, double b)> uniform;  // a draw from [a, b]
};
// Real sleeps and the default random source.
RecognitionClock real_recognition_clock();

enum class Vendor { Sorvel, DeepgramGateway, DeepgramDirect, LocalProvider };

// The name the dispatch line shows: "sorvel", "deepgram" or "local".
const char* engine_name(Vendor vendor);

struct EngineConfig {
  Vendor vendor = Vendor::Sorvel;
  std::string language;                // display name of the source language
  DeepgramFeatures features;
  std::optional<std::string> token;    // Sorvel: the request's token; gateway: the session token
  std::string api_key;                 // Deepgram
  std::string gateway_url;             // Deepgram gateway ("" fails when the engine is called)
  std::string proxy_url;               // Deepgram direct: the edge node, "" for Deepgram itself
  UsageContext usage;                  // added to the cloud requests' bodies
  std::shared_ptr<const providers::local::LocalProviderConfig> local_provider;  // the envelope of the local provider
  RecognitionClock clock = real_recognition_clock();

  // Throws the vendor's refusal: for Deepgram ASR_SOURCE_LANGUAGE_ERROR (a
  // language outside the table), then "DEEPGRAM_API_KEY not found"; for
  // Sorvel "auth_token is required for Sorvel ASR."; for the local provider
  // a ValueError when there is no envelope.
  void validate() const;
  // Prints the vendor's start line (Deepgram: "🎙️ Deepgram ASR: language=...
  // (code=...), smart_format=..., diarize=..."); the others print nothing.
  void print() const;
};

class TranscriptionEngine {
 public:
  virtual ~TranscriptionEngine() = default;
  // The cues of one audio file; raises the vendor's errors.
  virtual Json transcribe(const std::string& audio_path) = 0;
  // Releases what the engine holds open; harmless when called again.
  virtual void close() {}
};

// config.validate(), config.print(), then the vendor's engine.
std::unique_ptr<TranscriptionEngine> make_engine(const EngineConfig& config);

// The cloud engine of a request: Sorvel for a Chinese language unless
// exactly "deepgram" is asked for, else Deepgram (through the gateway when a
// session token is held) with the keys of the cloud configuration. Reads the
// configuration, never throws.
EngineConfig cloud_engine_config(const RecognitionRequest& request, const std::string& language);

// The local provider's transcription in `language` (sent as it is).
EngineConfig local_engine_config(std::shared_ptr<const providers::local::LocalProviderConfig> envelope, const std::string& language);

}  // namespace tvl::asr
