/*
 * Turns chat, transcription, voice-clone and probe calls into HTTP requests and checks the replies
 * before handing anything back. A call builds its body or URL from the configuration, sends it
 * through the one owned client, reads the reply as JSON or audio and then tests its shape. Chat,
 * transcription and probe also refuse texts that echo a configured secret. Synthesis writes its
 * output file only after the reply has passed, and for the clone protocol the probe hands the
 * service's language declaration to the capability parser.
 */
#include "providers/local/openai_compatible.hpp"

#include <cmath>
#include <system_error>

#include "providers/local/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "providers/local/json_text.hpp"

namespace tvl::providers::local {
namespace {

constexpr std::size_t kMaxProbeEntries = 200;
constexpr std::size_t kMaxModelIdChars = 256;

const char* const kAllowedChatKeys[] = {"frequency_penalty", "max_tokens", "messages", "model",
                                        "presence_penalty",  "response_format", "seed", "stop",
                                        "stream",            "temperature",    "top_p"};

bool allowed_chat_key(const std::string& key) {
  for (const char* allowed : kAllowedChatKeys) {
    if (key == allowed) return true;
  }
  return false;
}

// choices[0].message.content, or nullptr when the shape does not lead there.
const Json* chat_content(const Json& reply) {
  // Each lookup yields nullptr for a non-object, so a malformed level ends the walk. A content
  // that is JSON null is still found here; chat_completions then reports it as not being text.
  const Json* choices = json_member(reply, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  const Json* message = json_member((*choices)[0], "message");
  if (!message) return nullptr;
  return json_member(*message, "content");
}

std::string strip_right(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}


bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_alnum(char c) { return ascii_letter(c) || (c >= '0' && c <= '9'); }

// ^[A-Za-z]{2,3}(?:-[A-Za-z0-9]{2,8})*$ as a whole match.
bool iso_language_value(std::string_view s) {
  // Traced on "zh-CN": two letters leave i at 2, the hyphen is stepped over, the subtag runs from
  // 3 to 5 and is 2 long, and i lands on the end. "zh-" fails because its last subtag is empty.
  std::size_t i = 0;
  while (i < s.size() && ascii_letter(s[i])) ++i;
  if (i < 2 || i > 3) return false;
  while (i < s.size()) {
    if (s[i] != '-') return false;
    std::size_t j = ++i;
    while (j < s.size() && ascii_alnum(s[j])) ++j;
    if (j - i < 2 || j - i > 8) return false;
    i = j;
  }
  return true;
}

constexpr const char* kNoSegments = "本地 ASR 必须返回带开始和结束时间的 segments。";
constexpr const char* kBadSegment = "本地 ASR 返回了无效的 segment。";
constexpr const char* kMissingFields = "本地 ASR 的每个 segment 都必须包含 start、end 和 text。";
constexpr const char* kBadTimes = "本地 ASR 返回了无效的时间戳或文本。";
constexpr const char* kBadSpeaker = "本地 ASR 返回了无效的 speaker。";

// float() of a segment time: numbers, true/false and numeric text.
std::optional<double> segment_time(const Json* value) {
  if (!value) return std::nullopt;
  return pyjson::to_float(*value);
}

bool is_integer(const Json& v) { return v.is_number_integer() || v.is_boolean(); }

// One cue of the reply; `segments` is the whole list (the detail of every
// failure).
Json transcription_cue(const Json& item, std::size_t position, const Json& segments,
                       const std::vector<std::string>& secrets) {
  auto fail = [&](const char* code, const char* message) {
    return LocalProviderError(code, message, LocalErrorInfo{segments, secrets, std::nullopt});
  };
  if (!item.is_object()) throw fail(LOCAL_RESPONSE_INVALID, kBadSegment);
  const Json* raw_start = json_member(item, "start");
  const Json* raw_end = json_member(item, "end");
  const Json* text = json_member(item, "text");
  const std::optional<double> start = segment_time(raw_start);
  // The end is converted only once the start has been, so the cause below names the first time
  // that failed.
  const std::optional<double> end = start ? segment_time(raw_end) : std::nullopt;
  if (!start || !end || !text) {
    const std::string cause = !raw_start || !raw_end || !text
                                  ? std::string("missing segment key")
                                  : std::string("could not convert ") + pyjson::type_name(!start ? *raw_start : *raw_end) +
                                        " to float";
    // throw_with_nested attaches the exception currently being handled, so the cause has to be
    // thrown and caught first.
    try {
      throw ValueError(cause);
    } catch (const ValueError&) {
      std::throw_with_nested(fail(LOCAL_CAPABILITY_MISMATCH, kMissingFields));
    }
  }
  // A NaN would slip through both comparisons, hence the finite test. Equal start and end are
  // allowed, so a zero-length cue passes.
  if (!std::isfinite(*start) || !std::isfinite(*end) || *start < 0.0 || *end < *start || !text->is_string()) {
    throw fail(LOCAL_RESPONSE_INVALID, kBadTimes);
  }
  const std::string raw_text = text->get<std::string>();
  reject_configured_secret_echo(raw_text, secrets);

  Json cue = Json::object();
  // 1.23456 is stored as 1.235. Rounding comes after the order test and cannot reverse it, though
  // a very short cue may end up with equal times: 1.2341 and 1.2343 both give 1.234.
  cue["start"] = num::py_round(*start, 3);
  cue["end"] = num::py_round(*end, 3);
  cue["text"] = text::strip(raw_text);

  if (const Json* speaker = json_member(item, "speaker"); speaker && !speaker->is_null()) {
    if (speaker->is_boolean() || !(speaker->is_string() || speaker->is_number())) throw fail(LOCAL_RESPONSE_INVALID, kBadSpeaker);
    if (speaker->is_string()) reject_configured_secret_echo(speaker->get<std::string>(), secrets);
    cue["speaker"] = *speaker;
  }

  const Json* index = json_member(item, "id");
  // The id wins whenever its key exists: an id of null or 2.5 still hides "index", and the cue
  // gets its zero-based position in the list instead.
  if (!index) index = json_member(item, "index");
  if (index && index->is_string()) reject_configured_secret_echo(index->get<std::string>(), secrets);
  if (index && (index->is_string() || is_integer(*index))) {
    cue["index"] = *index;
  } else {
    cue["index"] = position;
  }
  return cue;
}

}  // namespace

std::string openai_asr_base_language(const std::string& code) {
  const std::string value = text::strip(code);
  if (value.empty() || !iso_language_value(value)) return "";
  // Without a hyphen find gives npos and the whole value is kept: "yue" stays "yue", while
  // "zh-Hans-CN" becomes "zh".
  return text::ascii_lower(value.substr(0, value.find('-')));
}

Json transcription_segments(const Json& reply, const std::vector<std::string>& secrets) {
  const Json* segments = json_member(reply, "segments");
  // An empty array passes and gives no cues; only a missing or non-array value is refused.
  if (!segments || !segments->is_array()) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, kNoSegments, LocalErrorInfo{reply, secrets, std::nullopt});
  }
  Json cues = Json::array();
  std::size_t position = 0;
  for (const Json& item : *segments) cues.push_back(transcription_cue(item, position++, *segments, secrets));
  return cues;
}

void atomic_write(const std::string& path, std::string_view content) {
  const std::string parent = paths::dirname(path);
  if (!parent.empty()) fs::make_dirs(parent);
  fs::write_file_atomic(path, content, 0600);
}

LocalOpenAIProvider::LocalOpenAIProvider(const LocalProviderConfig& config) : http_(config) {}

void LocalOpenAIProvider::close() { http_.close(); }

JsonResponse LocalOpenAIProvider::chat_completions(const Json& payload) {
  Json body = Json::object();
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (allowed_chat_key(it.key())) body[it.key()] = it.value();
    }
  }
  // Set after the copy so that they replace a model or stream value from the payload. A payload
  // that is not an object sends just these two.
  body["model"] = config().model;
  body["stream"] = false;
  LocalRequestBody request;
  request.json_body = std::move(body);
  LocalResponse response = http_.request("POST", http_.endpoint("chat/completions"), request);
  Json reply = http_.json(response);
  const std::vector<std::string> secrets = config().secrets();
  const Json* content = chat_content(reply);
  if (!content) {
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, "本地语言模型响应缺少 choices[0].message.content。",
                             LocalErrorInfo{reply, secrets, std::nullopt});
  }
  if (!content->is_string()) {
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, "本地语言模型返回的 content 不是文本。",
                             LocalErrorInfo{reply, secrets, std::nullopt});
  }
  reject_configured_secret_echo(content->get<std::string>(), secrets);
  // `content` points into `reply`, so the move has to come after its last use.
  return JsonResponse(std::move(reply));
}

Json LocalOpenAIProvider::transcribe(const std::string& audio_path, std::string_view language,
                                     const LanguageFallback& fallback) {
  const std::string request_language = config().resolve_language(language, fallback);
  LocalRequestBody form;
  form.data = {
      {"model", config().model},
      {"response_format", "verbose_json"},
      {"timestamp_granularities[]", "segment"},
  };
  if (!request_language.empty()) form.data.emplace_back("language", request_language);
  // Just the base name is sent, so the form does not reveal the folder.
  LocalFilePart file{"file", paths::basename(audio_path), "", "application/octet-stream"};
  try {
    file.content = fs::read_file(audio_path);
  } catch (const std::system_error&) {
    std::throw_with_nested(LocalProviderError(LOCAL_INPUT_INVALID, "无法读取待识别的音频文件。"));
  }
  form.files.push_back(std::move(file));
  LocalResponse response = http_.request("POST", http_.endpoint("audio/transcriptions"), form);
  return transcription_segments(http_.json(response), config().secrets());
}

void LocalOpenAIProvider::synthesize(const std::optional<std::string>& text, const std::string& output_path,
                                     std::string_view language, std::string_view prompt_text,
                                     const std::optional<std::string>& reference_audio_path) {
  // An absent text is treated as an empty one. Stripping serves the test alone: the text goes out
  // with its surrounding blanks.
  const std::string given = text.value_or("");
  if (text::strip(given).empty()) throw LocalProviderError(LOCAL_INPUT_INVALID, "待配音文本不能为空。");
  if (config().protocol != "tvl_tts_v1") {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, "本地 TTS 仅支持具备参考音频克隆能力的 TVL TTS v1 协议。");
  }
  synthesize_tvl(given, output_path, language, prompt_text, reference_audio_path);
}

void LocalOpenAIProvider::synthesize_tvl(const std::string& text, const std::string& output_path,
                                         std::string_view language, std::string_view prompt_text,
                                         const std::optional<std::string>& reference_audio_path) {
  if (!reference_audio_path || reference_audio_path->empty()) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, "本地克隆配音缺少参考音频。");
  }
  LocalRequestBody form;
  // resolve_language runs while this list is built, so a language it refuses fails before the
  // reference file is opened. Unlike in transcribe, no fallback is passed, and the field is sent
  // even when empty.
  form.data = {
      {"protocol_version", "1"},
      {"model", config().model},
      {"text", text},
      {"language", config().resolve_language(language)},
      {"response_format", config().response_format.empty() ? std::string("wav") : config().response_format},
      {"prompt_text", std::string(prompt_text)},
  };
  LocalFilePart reference{"reference_audio", paths::basename(*reference_audio_path), "", "audio/wav"};
  try {
    reference.content = fs::read_file(*reference_audio_path);
  } catch (const std::system_error&) {
    std::throw_with_nested(LocalProviderError(LOCAL_INPUT_INVALID, "无法读取本地配音参考音频。"));
  }
  form.files.push_back(std::move(reference));
  // The Audio kind selects the 128 MiB bound; the default Json kind would stop at 8 MiB.
  LocalResponse response = http_.request("POST", http_.endpoint("tts/generate"), form, LocalReplyKind::Audio);
  // audio_response runs first, so a refused reply leaves an earlier output file as it was.
  atomic_write(output_path, audio_response(response));
}

// Takes the bytes first, which refuses an empty body, then judges by content type:
// "application/problem+json" and "text/html" are refused, "audio/wav" passes, and so does an empty
// type.
std::string LocalOpenAIProvider::audio_response(const LocalResponse& response) {
  const std::string content_type = text::ascii_lower(response.header("Content-Type"));
  std::string body = http_.audio(response);
  if (content_type.find("json") != std::string::npos || content_type.rfind("text/", 0) == 0) {
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, "本地语音服务返回了文本而不是音频。",
                             LocalErrorInfo{RawBytes{body}, config().secrets(), std::nullopt});
  }
  return body;
}

// For "openai", a base URL that already ends in the endpoint path has that part cut off: base
// ".../v1/chat/completions" with path "chat/completions" gives ".../v1/models". For other
// protocols the capability route hangs below the synthesis route.
std::string LocalOpenAIProvider::probe_url() const {
  if (config().protocol == "openai") {
    std::string base = strip_right(config().base_url, '/');
    if (!config().endpoint_path.empty()) {
      std::string path = config().endpoint_path;
      while (!path.empty() && path.front() == '/') path.erase(0, 1);
      // The leading slash makes the comparison start at a segment boundary: path
      // "chat/completions" does not cut into a base ending in "/mychat/completions".
      path = "/" + path;
      if (base.size() >= path.size() && base.compare(base.size() - path.size(), path.size(), path) == 0) {
        base = strip_right(base.substr(0, base.size() - path.size()), '/');
      }
    }
    return base + "/models";
  }
  return strip_right(http_.endpoint("tts/generate"), '/') + "/capabilities";
}

Json LocalOpenAIProvider::probe() {
  LocalResponse response = http_.request("GET", probe_url());
  const Json reply = http_.json(response);
  const std::vector<std::string> secrets = config().secrets();

  Json models = Json::array();
  if (const Json* data = json_member(reply, "data"); data && data->is_array()) {
    std::size_t seen = 0;
    for (const Json& entry : *data) {
      // Counts entries looked at, not ids kept, so skipped entries use up the limit too: entry 201
      // ends the loop.
      if (seen++ == kMaxProbeEntries) break;
      const Json* id = json_member(entry, "id");
      if (!id || id->is_null()) continue;
      std::string text = text::utf8_slice(json_text_form(*id), 0, static_cast<std::ptrdiff_t>(kMaxModelIdChars));
      reject_configured_secret_echo(text, secrets);
      models.push_back(std::move(text));
    }
  }
  // With no ids listed there is nothing to contradict the configuration, so the model counts as
  // available.
  bool available = models.empty();
  for (const Json& id : models) available = available || id.get<std::string>() == config().model;

  Json result = Json::object();
  result["success"] = true;
  result["stage"] = config().stage;
  result["protocol"] = config().protocol;
  result["models"] = std::move(models);
  result["configured_model_available"] = available;
  if (config().protocol == "tvl_tts_v1") {
    const Json* capabilities = json_member(reply, "capabilities");
    // A nested "languages" wins even when it is null; the top-level one is used only if the nested
    // key does not exist. If neither exists the parser gets nullptr and answers with mode
    // "unknown".
    const Json* languages = (capabilities && capabilities->is_object() && capabilities->contains("languages"))
                                ? json_member(*capabilities, "languages")
                                : json_member(reply, "languages");
    // A malformed declaration throws here, so the whole probe fails and not just this entry.
    result["language_capability"] = parse_advertised_language_capability(languages, secrets).to_json();
  }
  return result;
}

}  // namespace tvl::providers::local
