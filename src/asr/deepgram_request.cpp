/*
 * Builds what a Deepgram request needs and decides how to react to a busy reply. Options are first
 * gathered in a JSON map and then flattened into query pairs, with list values repeated under one
 * key. On the reply side, the busy test and the server's requested wait both read the body through
 * the same tolerant parser, and the retry delay combines that wait with capped, jittered backoff.
 */
#include "asr/deepgram_request.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "asr/records.hpp"
#include "platform/crypto.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tvl::asr {

std::vector<std::string> _deepgram_keyterms(std::optional<std::string_view> raw_value) {
  std::vector<std::string> terms;
  // Absent and blank text both give no terms, which later keeps "keyterm" out of the options.
  if (!raw_value || text::strip(*raw_value).empty()) return terms;
  std::string_view rest = *raw_value;
  while (true) {
    const std::size_t comma = rest.find(',');
    // Without a further comma, substr takes the whole remainder, so the last term needs no
    // separate handling. " a, ,b" gives "a" and "b".
    std::string term = text::strip(rest.substr(0, comma));
    if (!term.empty()) terms.push_back(std::move(term));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return terms;
}

Json _deepgram_options(std::string_view dg_lang, bool smart_format, bool utterances, bool paragraphs,
                       bool /*diarize*/, std::string_view keywords) {
  Json options = Json::object();
  options["model"] = "nova-3";
  options["version"] = "latest";
  options["smart_format"] = smart_format;
  options["utterances"] = utterances;
  options["utt_split"] = 0.8;
  options["paragraphs"] = paragraphs;
  const std::vector<std::string> terms = _deepgram_keyterms(keywords);
  if (!terms.empty()) options["keyterm"] = terms;
  options["language"] = std::string(dg_lang);
  return options;
}

namespace {

std::string query_text(const Json& value) {
  // Booleans are handled before value_text so that the query carries the lower-case words.
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return value_text(value);
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The 32 hex digits of a UUID in standard text form, or none.
std::optional<std::string> uuid_digits(std::string_view stem) {
  // One pair of surrounding braces is accepted and removed before the length is checked.
  if (stem.size() >= 2 && stem.front() == '{' && stem.back() == '}') stem = stem.substr(1, stem.size() - 2);
  std::string digits;
  // Two layouts pass: 32 bare digits, or 36 characters with dashes at 8, 13, 18 and 23. Other
  // lengths are refused.
  if (stem.size() == 32) {
    digits = stem;
  } else if (stem.size() == 36 && stem[8] == '-' && stem[13] == '-' && stem[18] == '-' && stem[23] == '-') {
    for (std::size_t i = 0; i < stem.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) digits += stem[i];
    }
  } else {
    return std::nullopt;
  }
  // Dashes at the right places do not prove a UUID, so the collected characters are checked as
  // well.
  if (digits.size() != 32 || !is_hex(digits)) return std::nullopt;
  return text::ascii_lower(digits);
}

}  // namespace

QueryPairs _deepgram_query_params(const Json& options) {
  QueryPairs pairs;
  for (auto it = options.begin(); it != options.end(); ++it) {
    if (it->is_array()) {
      // A keyterm list of "a" and "b" becomes keyterm=a and keyterm=b; an empty list adds no pair.
      for (const Json& element : *it) pairs.emplace_back(it.key(), query_text(element));
    } else {
      pairs.emplace_back(it.key(), query_text(*it));
    }
  }
  return pairs;
}

// The same key gives the same id on every call. The stem ends at the first dot after the last
// slash, so "x/ab.cd.m4a" has the stem "ab".
std::string _deepgram_request_id(std::string_view object_key) {
  std::string_view name = object_key;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::string_view stem = name.substr(0, name.find('.'));
  if (auto digits = uuid_digits(stem)) {
    const std::string& d = *digits;
    // Regroups the lower-cased digits as 8-4-4-4-12, whichever layout the name used.
    return d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" + d.substr(16, 4) + "-" +
           d.substr(20);
  }
  // The whole key is hashed, folders included, so equal file names in different folders get
  // different ids.
  return crypto::sha256_hex(object_key).substr(0, 32);
}

Json _deepgram_response_payload(const http::Response& response) {
  try {
    Json value = pyjson::loads(response.body);
    // Invalid JSON and valid JSON of another type end alike in an empty object, so callers can use
    // find without a type check.
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return Json::object();
}

bool _is_deepgram_asr_busy(const http::Response& response) {
  // The status is decisive: a body that says ASR_BUSY under another status is not busy, and a 429
  // without that word is not either.
  if (response.status != 429) return false;
  const Json payload = _deepgram_response_payload(response);
  std::string code;
  if (auto it = payload.find("code"); it != payload.end() && pyjson::truthy(*it)) code = value_text(*it);
  if (text::upper(code) == "ASR_BUSY") return true;
  // Falls back to searching the raw text, which covers bodies that are not JSON or that hold the
  // code somewhere else.
  return text::upper(text::sanitize_utf8(response.body)).find("ASR_BUSY") != std::string::npos;
}

namespace {

std::optional<double> float_of(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return num::parse_py_float(value.get_ref<const std::string&>());
  return std::nullopt;
}

// Written as v > 0.0 so that NaN, for which the comparison is false, also becomes 0.
double at_least_zero(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

double _deepgram_retry_after_seconds(const http::Response& response) {
  const Json payload = _deepgram_response_payload(response);
  if (auto it = payload.find("retry_after_ms"); it != payload.end() && !it->is_null()) {
    // A convertible value wins even when it is 0, and the header is then ignored; 1500 gives 1.5
    // seconds. One that does not convert falls through to the header.
    if (auto ms = float_of(*it)) return at_least_zero(*ms / 1000.0);
  }
  std::string header = response.header("Retry-After");
  if (header.empty()) header = "0";
  auto seconds = num::parse_py_float(header);
  return seconds ? at_least_zero(*seconds) : 0.0;
}

UniformSource default_uniform_source() {
  return [](double a, double b) { return crypto::random_uniform(a, b); };
}

double _deepgram_busy_retry_delay(int retry_number, const http::Response* response, const UniformSource& uniform) {
  // The cap doubles per retry: 0.75, 1.5 and 3.0 seconds for retries 1 to 3. The inner max keeps a
  // retry number of 0 from giving a negative exponent.
  const double cap = std::min(DEEPGRAM_BUSY_MAX_DELAY_SECONDS,
                              DEEPGRAM_BUSY_BASE_DELAY_SECONDS * std::pow(2.0, std::max(0, retry_number - 1)));
  // Half the cap is fixed and half random, so retry 1 waits between 0.375 and 0.75 seconds before
  // the server's wish is considered.
  const double jittered = cap / 2.0 + uniform(0.0, cap / 2.0);
  const double server_wait = response ? _deepgram_retry_after_seconds(*response) : 0.0;
  // The server can lengthen the wait but not beyond the maximum: a request for 10 seconds gives 6.
  return std::min(DEEPGRAM_BUSY_MAX_DELAY_SECONDS, std::max(jittered, server_wait));
}

RuntimeError _deepgram_error_with_retry_marker(const std::optional<std::string>& message, int retry_count) {
  const std::string text = message ? *message : "Deepgram request failed";
  // A message that already has a marker is left as it is, so passing an error through twice does
  // not add a second count.
  if (retry_count <= 0 || text.find("ASR_RETRY_EXECUTED=") != std::string::npos) return RuntimeError(text);
  return RuntimeError(text + " [ASR_RETRY_EXECUTED=" + std::to_string(retry_count) + "]");
}

std::string _deepgram_content_type(std::string_view audio_path) {
  std::string ext = text::ascii_lower(paths::splitext(paths::basename(audio_path)).second);
  // Strips the leading dots, ".m4a" to "m4a". With no other character found, the whole string is
  // erased.
  ext.erase(0, ext.find_first_not_of('.') == std::string::npos ? ext.size() : ext.find_first_not_of('.'));
  if (ext == "m4a") return "audio/mp4";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "wav") return "audio/wav";
  if (ext == "flac") return "audio/flac";
  return "application/octet-stream";
}

}  // namespace tvl::asr
