#pragma once
// The three synthesis clients of the cloud's proxies: IndexTTS2, ElevenLabs
// and the voice-clone engine Cadrix. Each sends one cue text with its
// reference clip inline (Base64) to base URL + "/generate", streams the MP3
// reply into a temporary file beside the output and converts it into the
// output WAV.
//
// Failures come back as false after one log line beginning with "❌ ".
// Only a quota refusal (after the line "[QUOTA_EXCEEDED] " + message) and,
// from Cadrix, a rejection of the reference as too short leave a client as
// errors; errors of the endpoint lookup and of creating the output folder
// pass through too. Only Cadrix retries, on the statuses 408, 429, 500, 502,
// 503, 504 and 530 (3 attempts, waits of 1.2 s and 2.4 s); a failed request
// is never retried.
//
// Requests follow no redirects (a 3xx reply is a failure), verify TLS, and
// have a connect and a stall limit (never a whole-transfer limit). Request
// headers and bodies are never logged; reply details in log lines are kept
// on one line. Clients keep no state and may run on several threads at once,
// each on its own output path.
#include <optional>
#include <string>

#include "platform/pyjson.hpp"
#include "tts/contracts.hpp"

namespace tvl::tts {

struct ClientRequest {
  std::string text;
  std::string output_path;                      // the WAV file to produce
  std::optional<std::string> prompt_audio_path;  // the reference clip
  std::optional<std::string> prompt_text;        // its transcript (not sent to Cadrix)
  std::string language = "English";
  std::optional<std::string> model_id;         // ElevenLabs only
  std::optional<std::string> voice_cache_key;  // Cadrix only
  Json kwargs = Json::object();                // further named options (usage fields)
  SleepFn sleep;                               // Cadrix retry waits; empty: real sleep
};

bool run_indextts2_tts(const ClientRequest& request);
bool run_elevenlabs_tts(const ClientRequest& request);
bool run_cadrix_tts(const ClientRequest& request);

// The file that a client streams its reply into: the output path with every
// ".wav" of its file name (never of a folder name) replaced by `suffix`, or
// `suffix` appended when the name holds no ".wav".
std::string temp_reply_path(const std::string& output_path, const std::string& suffix);

// Every occurrence of `from` in the last path component replaced by `to`.
std::string replace_in_file_name(const std::string& path, const std::string& from, const std::string& to);

}  // namespace tvl::tts
