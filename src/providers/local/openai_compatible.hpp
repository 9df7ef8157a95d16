#pragma once
// The adapter through which local-provider mode talks to the user's service:
// chat completions for translation, transcription with segment timestamps
// for recognition, voice-clone synthesis of one clip over the clone protocol
// "tvl_tts_v1", and the capability probe.
//
// A provider owns one LocalHttpClient made from the same configuration and
// closes it with itself. One thread at a time; no locks. Every failure it
// detects is a LocalProviderError; details built from the service's reply
// are redacted with the configured secrets.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pyjson.hpp"
#include "providers/local/config.hpp"
#include "providers/local/http_client.hpp"

namespace tvl::providers::local {

// A local chat reply dressed as a successful HTTP response.
class JsonResponse {
 public:
  explicit JsonResponse(Json payload) : payload_(std::move(payload)) {}
  static constexpr long status_code = 200;
  std::string text() const { return ""; }
  const Json& json() const { return payload_; }

 private:
  Json payload_;
};

// The base ISO 639 code that the transcription protocol's "language" field
// takes: the stripped text, when it is a whole match of
// ^[A-Za-z]{2,3}(?:-[A-Za-z0-9]{2,8})*$, cut before its first "-" and
// lower-cased ("zh-CN" -> "zh", "EN" -> "en"); otherwise the empty text (no
// language is sent). Never throws.
std::string openai_asr_base_language(const std::string& code);

// The cues of a transcription reply, checked strictly in order (the first
// fault decides the error, and no cue is returned when any segment fails):
// {"start", "end" (seconds rounded to 3 decimals), "text" (stripped)
//  [, "speaker" (as given, text or number)], "index"} per segment, in the
// reply's order. Segment texts, text speakers and text indexes that contain
// a configured secret are refused.
Json transcription_segments(const Json& reply, const std::vector<std::string>& secrets);

// Writes `content` to a temporary owner-only file beside `path` (creating
// the folder), forces it to disk and renames it over `path`; on failure the
// target is unchanged and no temporary file is left. Throws the file-system
// error itself (std::system_error).
void atomic_write(const std::string& path, std::string_view content);

class LocalOpenAIProvider {
 public:
  explicit LocalOpenAIProvider(const LocalProviderConfig& config);
  LocalOpenAIProvider(const LocalOpenAIProvider&) = delete;
  LocalOpenAIProvider& operator=(const LocalOpenAIProvider&) = delete;

  const LocalProviderConfig& config() const { return http_.config(); }
  LocalHttpClient& http() { return http_; }

  void close();  // harmless when called again

  // POSTs the payload's allowed keys, with the configured model and
  // "stream" false, to "chat/completions"; returns the whole reply.
  JsonResponse chat_completions(const Json& payload);

  // Uploads the audio file to "audio/transcriptions" (the configured
  // endpoint path in its place) as a multipart form asking for segment
  // timestamps, and returns transcription_segments of the reply. The
  // language is resolved first (before the file is opened) through the
  // envelope's capability, with `fallback` where the capability leaves the
  // choice open; an empty request language sends no "language" field.
  Json transcribe(const std::string& audio_path, std::string_view language = "",
                  const LanguageFallback& fallback = openai_asr_base_language);

  // Clone synthesis of one clip into `output_path` (the bytes as the service
  // sent them, in the configured response format).
  void synthesize(const std::optional<std::string>& text, const std::string& output_path,
                  std::string_view language = "", std::string_view prompt_text = "",
                  const std::optional<std::string>& reference_audio_path = std::nullopt);

  // {"success": true, "stage", "protocol", "models", "configured_model_available"
  //  [, "language_capability"]}
  Json probe();

 private:
  std::string audio_response(const LocalResponse& response);
  void synthesize_tvl(const std::string& text, const std::string& output_path, std::string_view language,
                      std::string_view prompt_text, const std::optional<std::string>& reference_audio_path);
  std::string probe_url() const;

  LocalHttpClient http_;
};

}  // namespace tvl::providers::local
