#pragma once
// Request side of Deepgram recognition: the Nova-3 option map and its query
// pairs, the request id of an uploaded object, the busy test of a gateway
// reply, the jittered busy wait and the retry marker of terminal errors, and
// the MIME type of recognition audio files.
//
// Plain functions without input, output or state; only the busy delay draws a
// random number, from a source the caller may replace.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/http.hpp"
#include "platform/pyjson.hpp"

namespace tvl::asr {

inline constexpr int DEEPGRAM_BUSY_MAX_RETRIES = 3;
inline constexpr double DEEPGRAM_BUSY_BASE_DELAY_SECONDS = 0.75;
inline constexpr double DEEPGRAM_BUSY_MAX_DELAY_SECONDS = 6.0;

// Key terms of the comma-separated keywords text: split at ASCII "," only,
// each trimmed, empty pieces dropped, order and duplicates kept.
std::vector<std::string> _deepgram_keyterms(std::optional<std::string_view> raw_value);

// The ordered option map: model, version, smart_format, utterances,
// utt_split (0.8), paragraphs, keyterm (only when there are terms),
// language. `diarize` adds nothing.
Json _deepgram_options(std::string_view dg_lang, bool smart_format = true, bool utterances = true,
                       bool paragraphs = true, bool diarize = true, std::string_view keywords = "");

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// One pair per value (per element of a list), booleans as "true"/"false",
// numbers in shortest round-trip form.
QueryPairs _deepgram_query_params(const Json& options);

// The canonical UUID of the object name's stem when it is one, else the first
// 32 hex digits of SHA-256 of the whole key.
std::string _deepgram_request_id(std::string_view object_key);

// The reply body as a JSON object; an empty object when it is not one.
Json _deepgram_response_payload(const http::Response& response);
bool _is_deepgram_asr_busy(const http::Response& response);
// Seconds the server asks us to wait: "retry_after_ms" of the body first,
// else the Retry-After header; at least 0, 0 when neither converts.
double _deepgram_retry_after_seconds(const http::Response& response);

// Uniform draw from [a, b]; replaceable so tests are deterministic.
using UniformSource = std::function<double(double a, double b)>;
UniformSource default_uniform_source();

// Seconds to wait before busy retry `retry_number` (1 for the first).
double _deepgram_busy_retry_delay(int retry_number, const http::Response* response = nullptr,
                                  const UniformSource& uniform = default_uniform_source());

// The error that ends a recognition, marked " [ASR_RETRY_EXECUTED=N]" once
// when busy retries were made. Returned, not thrown.
RuntimeError _deepgram_error_with_retry_marker(const std::optional<std::string>& message, int retry_count);

// MIME type by the file's lower-cased extension.
std::string _deepgram_content_type(std::string_view audio_path);

}  // namespace tvl::asr
