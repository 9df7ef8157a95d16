/*
 * Posts one cue with its clip as JSON, streams a 200 reply into a temporary file and converts that
 * into the output WAV. synthesize() checks the clip and the endpoint, makes the folder and turns
 * ordinary exceptions into a log line and false. exchange() builds the body once, letting the
 * vendor's overrides add fields, and sends the same text again as long as retry_after() returns
 * true.
 */
#include "tts/clients.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "tts/proxy.hpp"
#include "tts/reference_audio.hpp"
#include "runtime/run_secrets.hpp"

namespace tvl::tts {
namespace {

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// The reply body streamed into the temporary file, which is created (or
// truncated) with the first chunk of a 200 reply, or after an empty one.
class ReplyFile {
 public:
  explicit ReplyFile(std::string path) : path_(std::move(path)) {}
  ~ReplyFile() { close(); }
  // A copy would close the same descriptor a second time.
  ReplyFile(const ReplyFile&) = delete;
  ReplyFile& operator=(const ReplyFile&) = delete;

  // Further calls keep the open file, so chunks follow one another; only the first call truncates
  // what an earlier run left under that path.
  void open() {
    if (fd_ >= 0) return;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw OsError(errno, os_error_text(errno, path_));
  }
  void write(std::string_view chunk) {
    if (chunk.empty()) return;
    open();
    // One write may take only part of the chunk: if 4096 of 10000 bytes are accepted, the loop
    // goes on with the remaining 5904. An interrupted call is simply repeated.
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw OsError(errno, os_error_text(errno, path_));
      }
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the file closed, so the destructor does nothing after an explicit close().
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

struct Reply {
  long status = 0;
  std::string detail;  // first 500 code points of the body, as text
};

Reply post(const Endpoint& endpoint, const std::string& body, double timeout_s, ReplyFile& file) {
  http::Request request;
  request.method = "POST";
  request.url = generate_url(endpoint.base_url);
  request.headers = endpoint.headers;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body;
  request.timeout = http::Timeout::both(timeout_s);
  request.follow_redirects = false;
  // Only a 200 body goes to on_chunk; a refusal's body stays in the response, where the detail is
  // taken from, and never reaches the audio file.
  request.stream_status = [](long status) { return status == 200; };
  request.on_chunk = [&file](std::string_view chunk) {
    file.write(chunk);
    return true;
  };
  const http::Response response = http::send(request);
  Reply reply;
  reply.status = response.status;
  if (response.status != 200) reply.detail = runtime::cut_redacted(text::sanitize_utf8(response.body), 500);
  return reply;
}

[[noreturn]] void raise_quota(const std::string& detail) {
  const std::string message = parse_quota_message(detail);
  // Only the log gets the one-line form; the exception carries the message unchanged.
  log_line(text::one_line("[QUOTA_EXCEEDED] " + message));
  throw QuotaExceededError(message);
}

// Both signs are needed: a 402 without the marker goes on to retry_after() like other refusals.
// The marker must lie within the 500 code points kept in detail.
bool is_quota_refusal(const Reply& reply) {
  return reply.status == 402 && reply.detail.find("QUOTA_EXCEEDED") != std::string::npos;
}

std::string failed_line(const char* name, long status, const std::string& detail) {
  return std::string("❌ ") + name + " generate failed (" + std::to_string(status) + "): " + text::one_line(detail);
}

}  // namespace

void ProxyEngine::add_generation_fields(Json&) const {}

// The same clip goes out twice, as reference and as prompt; without a transcript the body stays as
// it is.
void ProxyEngine::add_prompt_fields(Json& body, const SynthesisCall& call, const std::string& ref_b64) const {
  if (!non_empty(call.prompt_text)) return;
  body["prompt_wav_base64"] = ref_b64;
  body["prompt_wav_format"] = "wav";
  body["prompt_text"] = *call.prompt_text;
}

bool ProxyEngine::retry_after(const ProxyRefusal&, int, const SynthesisCall&) const { return false; }

// After the reference check, the endpoint and the folder: body, request
// (with the vendor's retries), download and conversion.
bool ProxyEngine::exchange(const SynthesisCall& r, const Endpoint& endpoint) const {
  std::string ref_bytes;
  try {
    ref_bytes = fs::read_file(*r.prompt_audio_path);
  } catch (const std::system_error& e) {
    // Thrown anew so that the error text names the clip's path.
    throw OsError(e.code().value(), os_error_text(e, *r.prompt_audio_path));
  }
  const std::string ref_b64 = crypto::base64_encode(ref_bytes);
  ref_bytes.clear();
  Json body = Json::object();
  body["target_text"] = r.text;
  body["language"] = r.language;
  body["target_lang"] = r.language;
  body["ref_audio_wav_base64"] = ref_b64;
  body["ref_audio_wav_format"] = "wav";
  add_generation_fields(body);
  const Json usage = usage_request_payload(r.usage);
  // Assignment by key: a usage field replaces an earlier field of the same name, and the prompt
  // fields added next can replace both.
  for (auto it = usage.begin(); it != usage.end(); ++it) body[it.key()] = it.value();
  add_prompt_fields(body, r, ref_b64);
  const std::string text = pyjson::dumps(body, pyjson::DumpOptions{true});
  // Frees the tree's own copy of the Base64 clip before the request and its retries.
  body = Json();
  const std::string temp_path = temp_reply_path(r.output_path, profile_.temp_suffix);
  ReplyFile file(temp_path);

  // The loop has no limit of its own; retry_after() bounds it through the attempt number, which
  // starts at 1. A refused attempt never opens the file, so the next one starts with nothing
  // written.
  for (int attempt = 1;; ++attempt) {
    const Reply reply = post(endpoint, text, profile_.timeout_s, file);
    if (reply.status == 200) break;
    // Checked before retry_after(), so no vendor can repeat a request refused for quota.
    if (is_quota_refusal(reply)) raise_quota(reply.detail);
    if (retry_after(ProxyRefusal{reply.status, reply.detail}, attempt, r)) continue;
    log_line(failed_line(profile_.name, reply.status, reply.detail));
    return false;
  }
  file.open();  // an empty 200 body still leaves the (empty) file
  // Closed before the check and the conversion, which reach the file by its path.
  file.close();
  if (!is_valid_output(temp_path)) {
    log_line(std::string("❌ ") + profile_.name + " returned empty audio stream.");
    return false;
  }
  if (!convert_mp3_to_wav(temp_path, r.output_path)) {
    log_line(std::string("❌ ") + profile_.name + " MP3→WAV conversion failed.");
    return false;
  }
  fs::remove_file(temp_path);
  return true;
}

bool ProxyEngine::synthesize(const SynthesisCall& r) const {
  if (!non_empty(r.prompt_audio_path) || !paths::exists(*r.prompt_audio_path)) {
    log_line(profile_.missing_reference);
    return false;
  }
  const std::optional<Endpoint> endpoint = profile_.endpoint();
  if (!endpoint || endpoint->base_url.empty()) {
    log_line(std::string("❌ ") + profile_.name + " proxy URL not configured (login required).");
    return false;
  }
  // Made absolute first, so that a bare file name such as 7.wav also has a folder part.
  fs::make_dirs(paths::dirname(paths::abspath(r.output_path)));
  try {
    return exchange(r, *endpoint);
  } catch (const QuotaExceededError&) {
    throw;
  } catch (const ReferenceRejectedTooShortError&) {
    throw;
  } catch (const std::exception& e) {
    log_line(std::string("❌ ") + profile_.name + " Exception: " + text::one_line(e.what()));
    return false;
  }
}


// Searches the original name and not the output, so inserted text is never replaced again. With
// .wav to .tmp, /a.wav/b.wav.wav becomes /a.wav/b.tmp.tmp. The from text must not be empty, since
// the position would never advance.
std::string replace_in_file_name(const std::string& path, const std::string& from, const std::string& to) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string out = path.substr(0, name_start);
  const std::string name = path.substr(name_start);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = name.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(name, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(name, pos, std::string::npos);
  return out;
}

std::string temp_reply_path(const std::string& output_path, const std::string& suffix) {
  const std::size_t slash = output_path.rfind('/');
  const std::string name = slash == std::string::npos ? output_path : output_path.substr(slash + 1);
  // Looks at the file name alone: with the suffix .part, /out/7.wav gives /out/7.part and
  // /out.wav/7 gives /out.wav/7.part.
  if (name.find(".wav") == std::string::npos) return output_path + suffix;
  return replace_in_file_name(output_path, ".wav", suffix);
}

}  // namespace tvl::tts
