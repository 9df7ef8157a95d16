#pragma once
// A local AI service on 127.0.0.1 for the offline dub: it speaks the routes
// that local-provider mode calls, with real answers.
//
//   GET  <any prefix>/models                      model list (probe of "openai")
//   GET  <any prefix>/tts/generate/capabilities   model list and languages (probe of "tvl_tts_v1")
//   POST <any prefix>/audio/transcriptions        the segments of the script, whatever the audio
//   POST <any prefix>/chat/completions            replies from a fixed English -> Chinese phrase table
//   POST <any prefix>/tts/generate                the text spoken by espeak-ng as a WAV
//
// The prefix is whatever the envelope's base URL holds (e.g. "/v1"). Chat
// requests are told apart by their last user message, as the translation
// client writes it: a JSON array of lines (first pass), of {"src", "draft"}
// (polish) or of {"src", "current"} (compression) at its end, "Source
// subtitles:" (context brief) or "Text: " (one line). Every reply waits the
// configured latency first. Bad requests answer 400, a failed espeak-ng run
// 500, both with {"error": {"message": ...}}.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvl::tools {

// One line of the transcription script.
struct ScriptSegment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
};

// Reads a script file: a JSON array of {"start": seconds, "end": seconds,
// "text": "..."} with 0 <= start <= end. Throws std::runtime_error naming the
// fault.
std::vector<ScriptSegment> read_script(const std::string& path);

// The phrase table: the Chinese line for an English one (compared after
// trimming white space), and the shorter Chinese line for a Chinese one;
// none when the table does not hold it.
std::optional<std::string> chinese_for(const std::string& english);
std::optional<std::string> shorter_chinese(const std::string& chinese);

// The espeak-ng voice for a request language: Chinese names and codes give
// "cmn", English ones "en", another plain code ("fr", "pt-br") itself; none
// for anything else.
std::optional<std::string> espeak_voice(const std::string& language);

// The content of the assistant's reply to a chat request body; throws
// std::runtime_error for a request it cannot read.
std::string chat_content(const std::string& request_body);

struct ServiceOptions {
  std::vector<ScriptSegment> script;
  std::chrono::milliseconds latency{0};
  std::vector<std::string> models = {"local-asr", "local-llm", "local-tts"};
};

// One handled request: route ("POST /v1/chat/completions"), status, and
// when it arrived and was answered.
struct ServedRequest {
  std::string route;
  int status = 0;
  std::chrono::steady_clock::time_point begin;
  std::chrono::steady_clock::time_point end;
};

class DubService {
 public:
  explicit DubService(ServiceOptions options);
  ~DubService();  // stops the service
  DubService(const DubService&) = delete;
  DubService& operator=(const DubService&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and serves on a thread of its
  // own; returns the port. Throws std::runtime_error when it cannot bind.
  int start(int port = 0);
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  void stop();                   // harmless when called again

  std::vector<ServedRequest> served() const;
  void clear_served();
  // Time during which at least one request was being handled.
  std::chrono::duration<double> busy_time() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvl::tools
