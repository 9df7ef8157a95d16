/*
 * Turns one audio file into Deepgram cues by one of two routes, picked by which factory built the
 * engine. A call enters transcribe, which hands over to the route's send and logs whatever that
 * raises before passing it on. The gateway route uploads the file, sends the object key as JSON
 * and waits out busy replies; the direct route posts the audio bytes in a single attempt. Both
 * build the same option map and finish in the shared segment cleaning, so a reply without usable
 * text ends as an error and not as an empty list.
 */
#include "asr/deepgram_client.hpp"

#include <cstdio>
#include <exception>

#include "asr/cloud_service.hpp"
#include "asr/deepgram_request.hpp"
#include "asr/deepgram_response.hpp"
#include "asr/private_upload.hpp"
#include "asr/records.hpp"
#include "runtime/log_tee.hpp"
#include "platform/error_text.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "runtime/run_secrets.hpp"

namespace tvl::asr {
namespace {

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A present, non-null member.
const Json* field(const Json& object, const char* key) {
  // A non-object gives nullptr too, so lookups can be chained over a reply of unexpected shape.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // JSON null counts as missing. The pointer refers into the caller's object and is valid only
  // while that object lives unchanged.
  return (it == object.end() || it->is_null()) ? nullptr : &*it;
}

// Takes nullptr as well, so the result of field can be passed straight in.
const Json* first_element(const Json* list) {
  if (!list || !list->is_array() || list->empty()) return nullptr;
  return &list->front();
}

std::string ecs_error(const http::Response& response) {
  return "Deepgram ECS Error: " + std::to_string(response.status) + " " +
         runtime::cut_redacted(text::sanitize_utf8(response.body), 500);
}

// The order matters here: the query and the file check come before the upload, so a missing file
// fails with nothing stored remotely. Once the object exists, both the success path and the catch
// block ask for its deletion.
Json gateway_cues(const std::string& audio_path, const std::string& token, const std::string& gateway_url,
                  const Json& options, const std::string& dg_lang, bool paragraphs, const UsageContext& usage,
                  const RecognitionClock& clock) {
  const QueryPairs query = _deepgram_query_params(options);
  const auto st = fs::stat(audio_path);
  if (!st) throw OsError(ENOENT, os_error_text(ENOENT, audio_path));
  runtime::print_line("⬆️ Deepgram: Uploading original audio to private OSS (" + std::to_string(st->size / 1024) + "KB)...");
  const std::string object_key = upload_to_private_asr_oss(audio_path, token, "deepgram");

  // Declared outside the try so that the catch block can report how many retries had been made.
  int retry_count = 0;
  try {
    // Derived from the object key and set before the loop, so each resend carries the same id and
    // can be recognised as the same request.
    const std::string request_id = _deepgram_request_id(object_key);
    runtime::print_line("🚀 Deepgram → ECS Gateway (private OSS query-signed mode)");
    http::Request request;
    request.method = "POST";
    request.url = strip_trailing_slashes(gateway_url);
    request.query = query;
    request.headers = {bearer_header(token),
                       {"Content-Type", "application/json"},
                       {"X-TVL-Request-Id", request_id},
                       {"Connection", "close"}};
    Json body = Json::object();
    body["object_key"] = object_key;
    usage.add_to(body);
    request.set_json(body);
    request.timeout = http::Timeout::both(DEEPGRAM_GATEWAY_TIMEOUT_SECONDS);
    Json cues;
    // Only a busy reply goes round again. With a limit of 3 there are at most four sends: the
    // first one and three retries.
    while (true) {
      const http::Response response = http::send(request);
      if (_is_deepgram_asr_busy(response)) {
        // Tested before the increment: the fourth busy reply finds retry_count at 3 and ends the
        // call with the gateway's own error text.
        if (retry_count >= DEEPGRAM_BUSY_MAX_RETRIES) throw RuntimeError(ecs_error(response));
        ++retry_count;
        const double wait = _deepgram_busy_retry_delay(retry_count, &response, clock.uniform);
        runtime::print_line("[ASR_RETRY] ASR_BUSY，" + num::format_fixed(wait, 2) + "s 后自动重试 (" +
                   std::to_string(retry_count) + "/" + std::to_string(DEEPGRAM_BUSY_MAX_RETRIES) + ")；复用已上传音频。");
        // Waiting and jitter both come from the clock argument, so a caller can replace them and
        // run the loop without real delays.
        clock.sleep(wait);
        continue;
      }
      // Anything but 200 ends the call at once, other 2xx codes included; these replies are not
      // retried.
      if (response.status != 200) throw RuntimeError(ecs_error(response));
      // Parsing may raise the no-speech error. It happens inside the try, so that case also
      // deletes the upload and gets the retry marker.
      cues = _deepgram_parse_dict_response(reply_json(response), dg_lang, paragraphs);
      break;
    }
    cleanup_private_asr_upload(object_key);
    return cues;
  } catch (const std::exception& e) {
    // The message is copied into a new RuntimeError before cleanup runs. Callers therefore see a
    // RuntimeError whatever type was caught, for instance "... [ASR_RETRY_EXECUTED=2]" after two
    // retries.
    const RuntimeError marked = _deepgram_error_with_retry_marker(std::string(e.what()), retry_count);
    cleanup_private_asr_upload(object_key);
    throw marked;
  }
}

// The caller has already read the bytes into audio; audio_path serves here only to choose the
// Content-Type.
Json direct_cues(const std::string& audio_path, const std::string& api_key, const std::string& proxy_url,
                 const Json& options, const std::string& dg_lang, bool paragraphs, const std::string& audio) {
  std::string base = DEEPGRAM_DEFAULT_BASE_URL;
  if (!proxy_url.empty()) {
    runtime::print_line("🌐 Routing through Edge Node");
    // The proxy replaces just the base address. The path, the query and the Authorization header
    // stay the same as for the default host.
    base = strip_trailing_slashes(proxy_url);
  }
  http::Request request;
  request.method = "POST";
  request.url = base + "/v1/listen";
  request.query = _deepgram_query_params(options);
  request.headers = {{"Authorization", "Token " + api_key}, {"Content-Type", _deepgram_content_type(audio_path)}};
  request.body = audio;
  request.timeout = http::Timeout{30.0, DEEPGRAM_GATEWAY_TIMEOUT_SECONDS, std::nullopt};
  const http::Response response = http::send(request);
  // Statuses below 400 go on to parsing. A busy or rate-limited reply is an ordinary error on this
  // route, with no retry.
  if (response.status >= 400) {
    throw RuntimeError("Deepgram API Error: " + std::to_string(response.status) + " " +
                       runtime::cut_redacted(text::sanitize_utf8(response.body), 500));
  }
  return deepgram_direct_cues(reply_json(response), dg_lang, paragraphs);
}

}  // namespace

// Tries the sources from finest to coarsest timing: paragraph sentences, utterances, then the
// whole transcript. A stage whose cleaned list is empty falls through to the next, so blank
// sentences do not hide usable utterances.
Json deepgram_direct_cues(const Json& reply, const std::string& dg_lang, bool paragraphs) {
  const Json* results = field(reply, "results");
  // Passing an empty list is how the no-speech error is raised; this return never yields a value.
  if (!results || !pyjson::truthy(*results)) return _require_deepgram_segments(Json::array());
  // A prefix test, so "zh" and "zh-CN" both count as Chinese.
  const bool chinese = dg_lang.rfind("zh", 0) == 0;
  const Json* channel = first_element(field(*results, "channels"));
  const Json* alternative = channel ? first_element(field(*channel, "alternatives")) : nullptr;
  // A first alternative of another type is treated as absent, which leaves the utterances as the
  // remaining source.
  if (alternative && !alternative->is_object()) alternative = nullptr;

  if (paragraphs && alternative) {
    if (const Json* para = field(*alternative, "paragraphs")) {
      Json cues = Json::array();
      const Json* list = field(*para, "paragraphs");
      if (list && list->is_array()) {
        for (const Json& paragraph : *list) {
          const Json* sentences = field(paragraph, "sentences");
          if (!sentences || !sentences->is_array()) continue;
          for (const Json& sentence : *sentences) {
            if (sentence.is_object()) cues.push_back(deepgram_cue(sentence, "text", chinese));
          }
        }
      }
      Json cleaned = _normalize_deepgram_segments(cues);
      if (!cleaned.empty()) return cleaned;
    }
  }
  if (const Json* utterances = field(*results, "utterances"); utterances && utterances->is_array() && !utterances->empty()) {
    Json cues = Json::array();
    for (const Json& utterance : *utterances) {
      if (utterance.is_object()) cues.push_back(deepgram_cue(utterance, "transcript", chinese));
    }
    Json cleaned = _normalize_deepgram_segments(cues);
    if (!cleaned.empty()) return cleaned;
  }
  Json candidates = Json::array();
  if (alternative) {
    const Json* transcript = field(*alternative, "transcript");
    // Built by hand and not through deepgram_cue, so a Chinese transcript keeps its spaces here. A
    // missing or null transcript becomes "", which the cleaning drops, and the call then ends with
    // the no-speech error.
    candidates.push_back(Json{{"start", 0}, {"end", 0}, {"text", transcript ? *transcript : Json("")}});
  }
  return _require_deepgram_segments(candidates);
}

namespace {

// The engines share the option map, the reply parsing and the exception
// line; the route decides how the audio travels.
class DeepgramEngine : public TranscriptionEngine {
 public:
  // The engine keeps its own copy of the config, and the language code is worked out once for both
  // the options and the Chinese test.
  explicit DeepgramEngine(const EngineConfig& config)
      : config_(config), code_(language_code(config.language).value_or("")) {}

  Json transcribe(const std::string& audio_path) override {
    try {
      return send(audio_path);
    } catch (const std::exception& e) {
      runtime::print_line(std::string("❌ Deepgram Exception: ") + text::one_line(e.what()));
      // A bare throw keeps the original exception type, so an OsError from send reaches the caller
      // as an OsError.
      throw;
    }
  }

 protected:
  virtual Json send(const std::string& audio_path) = 0;

  Json options() const {
    const DeepgramFeatures& f = config_.features;
    return _deepgram_options(code_, f.smart_format, f.utterances, f.paragraphs, f.diarize, f.keywords);
  }

  EngineConfig config_;
  std::string code_;
};

class GatewayEngine : public DeepgramEngine {
 public:
  using DeepgramEngine::DeepgramEngine;

 private:
  Json send(const std::string& audio_path) override {
    // Checked when called and before any upload, so an engine without a route can still be
    // constructed.
    if (config_.gateway_url.empty()) {
      throw RuntimeError("Deepgram ECS route is missing from authenticated cloud config.");
    }
    return gateway_cues(audio_path, config_.token.value_or(""), config_.gateway_url, options(), code_,
                        config_.features.paragraphs, config_.usage, config_.clock);
  }
};

class DirectEngine : public DeepgramEngine {
 public:
  using DeepgramEngine::DeepgramEngine;

 private:
  Json send(const std::string& audio_path) override {
    std::string audio;
    try {
      audio = fs::read_file(audio_path);
    } catch (const std::system_error& e) {
      // Rebuilt as an OsError that names the file, falling back to audio_path when the caught
      // error carries no name.
      throw OsError(e.code().value(), os_error_text(e, os_error_filename(e, audio_path)));
    }
    // Stops tiny files before any request is made: 1023 bytes are refused, 1024 pass.
    if (audio.size() < 1024) {
      throw RuntimeError("音频文件无效或已损坏（大小 " + std::to_string(audio.size()) +
                         " 字节），无法进行语音识别。 请重新选择视频文件后重试。");
    }
    return direct_cues(audio_path, config_.api_key, config_.proxy_url, options(), code_, config_.features.paragraphs,
                       audio);
  }
};

}  // namespace

std::unique_ptr<TranscriptionEngine> make_deepgram_gateway_engine(const EngineConfig& config) {
  return std::make_unique<GatewayEngine>(config);
}

std::unique_ptr<TranscriptionEngine> make_deepgram_direct_engine(const EngineConfig& config) {
  return std::make_unique<DirectEngine>(config);
}

}  // namespace tvl::asr
