#pragma once
// The cloud synthesis engines' shared client of the proxies: each engine
// sends one cue text with its reference clip inline (Base64) to base URL +
// "/generate", streams the MP3 reply into a temporary file beside the output
// and converts it into the output WAV. The vendor files (engine_*.cpp) add
// their body fields and their answer to a refusal.
//
// Failures come back as false after one log line beginning with "❌ ".
// Only a quota refusal (after the line "[QUOTA_EXCEEDED] " + message) and a
// refusal that the vendor turns into an error (Cadrix: a reference rejected
// as too short) leave a client as errors; errors of the endpoint lookup and
// of creating the output folder pass through too. A vendor may retry a
// refused request (Cadrix: the statuses 408, 429, 500, 502, 503, 504 and 530,
// 3 attempts, waits of 1.2 s and 2.4 s); a failed request is never retried.
//
// Requests follow no redirects (a 3xx reply is a failure), verify TLS, and
// have a connect and a stall limit (never a whole-transfer limit). Request
// headers and bodies are never logged; reply details in log lines are kept
// on one line. Clients keep no state and may run on several threads at once,
// each on its own output path.
#include <optional>
#include <string>

#include "platform/pyjson.hpp"
#include "tts/engine.hpp"
#include "tts/proxy.hpp"

namespace tvl::tts {

// What a vendor's proxy is: its name in log lines, its missing-reference
// line, where it is, its stall limit, and the suffix of its reply file.
struct ProxyProfile {
  const char* name;
  const char* missing_reference;
  std::optional<Endpoint> (*endpoint)();
  double timeout_s;
  const char* temp_suffix;
};

// A refused request: its status and the first 500 code points of its body.
struct ProxyRefusal {
  long status = 0;
  std::string detail;
};

class ProxyEngine : public SynthesisEngine {
 public:
  const char* name() const override { return profile_.name; }
  bool synthesize(const SynthesisCall& call) const override;

 protected:
  explicit ProxyEngine(ProxyProfile profile) : profile_(profile) {}
  // Fields between the reference clip and the usage fields.
  virtual void add_generation_fields(Json& body) const;
  // Fields after the usage fields; by default the transcript with the clip
  // again as prompt, when there is a transcript.
  virtual void add_prompt_fields(Json& body, const SynthesisCall& call, const std::string& ref_b64) const;
  // The answer to a refusal other than a quota stop, before its failure line:
  // true to send the request again after attempt `attempt` (1-based); may
  // throw. By default a refusal is final.
  virtual bool retry_after(const ProxyRefusal& refusal, int attempt, const SynthesisCall& call) const;

 private:
  bool exchange(const SynthesisCall& call, const Endpoint& endpoint) const;
  ProxyProfile profile_;
};

// The file that a client streams its reply into: the output path with every
// ".wav" of its file name (never of a folder name) replaced by `suffix`, or
// `suffix` appended when the name holds no ".wav".
std::string temp_reply_path(const std::string& output_path, const std::string& suffix);

// Every occurrence of `from` in the last path component replaced by `to`.
std::string replace_in_file_name(const std::string& path, const std::string& from, const std::string& to);

}  // namespace tvl::tts
