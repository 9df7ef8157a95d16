/*
 * Turns cue lines into lines in the target language by way of the translator service, with one
 * output entry for each input line. Lines are cleaned, blank ones set aside, and the rest packed
 * into chunks that travel as a single newline-joined text. A reply with the same number of lines
 * is taken line by line; otherwise the sentence lengths in the reply are used to hand the text
 * back out to the cues. Chunks keep the original indices, so results land in their old places. An
 * exception from one chunk ends the whole call, and no partial result is returned.
 */
#include "translation/ms_translate.hpp"

#include <chrono>
#include <thread>

#include "runtime/log_tee.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "platform/sleep.hpp"
#include "translation/regex.hpp"
#include "translation/text_util.hpp"
#include "runtime/run_secrets.hpp"

#ifndef TVL_MS_TRANSLATOR_ENDPOINT_DEFAULT
// Used only when the configuration gives no endpoint. The guard lets a build define another value.
#define TVL_MS_TRANSLATOR_ENDPOINT_DEFAULT "https://api.cognitive.microsofttranslator.com"
#endif

namespace tvl::translation {
namespace {


providers::CloudManager& cloud_of(const MsContext& context) { return context.cloud ? *context.cloud : providers::cloud_manager(); }

void wait(const MsContext& context, double seconds) {
  if (context.sleeper) {
    context.sleeper(seconds);
  } else {
    sleep_seconds(seconds);
  }
}

const Regex& whitespace_run() {
  static const Regex re(R"(\s+)");
  return re;
}

// Python's wording of a failed lookup in the reply document.
const Json& lookup(const Json& container, const Json& key) {
  // An integer key indexes an array and a string key looks up an object member; any other pairing
  // raises. The result is a reference into the container, so the container must outlive it.
  if (key.is_number_integer()) {
    if (!container.is_array()) {
      if (container.is_object()) throw RuntimeError(key.dump());
      throw RuntimeError(pyjson::not_subscriptable(container));
    }
    const auto index = key.get<std::size_t>();
    if (index >= container.size()) throw RuntimeError("list index out of range");
    return container[index];
  }
  if (!container.is_object()) {
    if (container.is_array()) throw RuntimeError("list indices must be integers or slices, not str");
    throw RuntimeError(pyjson::not_subscriptable(container));
  }
  auto it = container.find(key.get<std::string>());
  if (it == container.end()) throw RuntimeError("'" + key.get<std::string>() + "'");
  return *it;
}

// One element that is not an integer rejects the whole list, because dropping it would shift the
// pairing of the later lengths. Negative numbers pass through here.
std::optional<std::vector<long long>> int_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<long long> out;
  for (const auto& v : value) {
    if (!v.is_number_integer()) return std::nullopt;
    out.push_back(v.get<long long>());
  }
  return out;
}

// Empty pieces are kept, so the number of pieces is the number of separators plus one: "a\n\nb"
// gives three pieces and empty text gives one empty piece. The line count comparison in
// ms_translate_lines depends on this.
std::vector<std::string> split_on(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(sep, pos);
    if (hit == std::string::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, hit - pos));
    pos = hit + 1;
  }
}

// Joins the half-open range from..to. The caller must keep `to` within the size of `parts`, as no
// bound is checked here.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to, const char* sep) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& ms_lang_name_to_code() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"Afrikaans", "af"},  {"Arabic", "ar"},      {"Armenian", "hy"},    {"Assamese", "as"},
      {"Azerbaijani", "az"}, {"Bengali", "bn"},    {"Bosnian", "bs"},     {"Bulgarian", "bg"},
      {"Catalan", "ca"},    {"Chichewa", "nya"},   {"Chinese", "zh-Hans"}, {"Croatian", "hr"},
      {"Czech", "cs"},      {"Danish", "da"},      {"Dutch", "nl"},       {"English", "en"},
      {"Estonian", "et"},   {"Filipino", "fil"},   {"Finnish", "fi"},     {"French", "fr"},
      {"Galician", "gl"},   {"Georgian", "ka"},    {"German", "de"},      {"Greek", "el"},
      {"Gujarati", "gu"},   {"Hausa", "ha"},       {"Hebrew", "he"},      {"Hindi", "hi"},
      {"Hungarian", "hu"},  {"Icelandic", "is"},   {"Indonesian", "id"},  {"Irish", "ga"},
      {"Italian", "it"},    {"Japanese", "ja"},    {"Kannada", "kn"},     {"Kazakh", "kk"},
      {"Kirghiz", "ky"},    {"Korean", "ko"},      {"Latvian", "lv"},     {"Lingala", "ln"},
      {"Lithuanian", "lt"}, {"Macedonian", "mk"},  {"Malay", "ms"},       {"Malayalam", "ml"},
      {"Marathi", "mr"},    {"Nepali", "ne"},      {"Norwegian", "nb"},   {"Pashto", "ps"},
      {"Persian", "fa"},    {"Polish", "pl"},      {"Portuguese", "pt"},  {"Punjabi", "pa"},
      {"Romanian", "ro"},   {"Russian", "ru"},     {"Serbian", "sr-Latn"}, {"Sindhi", "sd"},
      {"Slovak", "sk"},     {"Slovenian", "sl"},   {"Somali", "so"},      {"Spanish", "es"},
      {"Swahili", "sw"},    {"Swedish", "sv"},     {"Tamil", "ta"},       {"Telugu", "te"},
      {"Thai", "th"},       {"Turkish", "tr"},     {"Ukrainian", "uk"},   {"Urdu", "ur"},
      {"Vietnamese", "vi"}, {"Welsh", "cy"},
  };
  return table;
}

namespace {
std::optional<std::string> code_of(const std::string& name) {
  for (const auto& [n, code] : ms_lang_name_to_code()) {
    if (n == name) return code;
  }
  return std::nullopt;
}
}  // namespace

bool ms_is_supported_language(const std::optional<std::string>& lang_name) {
  return lang_name && code_of(*lang_name).has_value();
}

// A session token takes precedence: the subscription key is looked at only when the token is
// missing or empty. The proxy URL is used as configured, while "/translate" is appended to a
// direct endpoint.
MsRequestParts ms_build_request(const std::string& to_code, const MsContext& context) {
  providers::CloudManager& cloud = cloud_of(context);
  MsRequestParts parts;
  // The sentence lengths requested here are what ms_align_by_sentlen needs when the line counts
  // differ.
  parts.query = {{"api-version", "3.0"}, {"to", to_code}, {"includeSentenceLength", "true"}};
  const std::string token = cloud.get_token().value_or("");
  if (!token.empty()) {
    parts.url = without_trailing_slashes(
        cloud.get_config_string("TRANSLATOR_PROXY_URL", providers::CloudManager::base_url() + "/auth/proxy/translator"));
    parts.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    return parts;
  }
  const std::string key = cloud.get_config_string("MICROSOFT_TRANSLATOR_KEY");
  if (key.empty()) {
    throw RuntimeError(
        "No translator route available: need a session token for the proxy or MICROSOFT_TRANSLATOR_KEY in local .env");
  }
  std::string endpoint = cloud.get_config_string("MICROSOFT_TRANSLATOR_ENDPOINT");
  if (endpoint.empty()) endpoint = TVL_MS_TRANSLATOR_ENDPOINT_DEFAULT;
  parts.url = without_trailing_slashes(endpoint) + "/translate";
  parts.headers = {{"Ocp-Apim-Subscription-Key", key}, {"Content-Type", "application/json"}};
  const std::string region = cloud.get_config_string("MICROSOFT_TRANSLATOR_REGION");
  // The region header is left out altogether when no region is configured, rather than sent empty.
  if (!region.empty()) parts.headers.emplace_back("Ocp-Apim-Subscription-Region", region);
  return parts;
}

// The route is built once before the loop, so the three attempts share one token and one set of
// headers, and a missing route raises without a retry.
Json ms_request_translation(const std::string& text, const std::string& to_code, const MsContext& context) {
  const MsRequestParts parts = ms_build_request(to_code, context);
  std::string last_error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<Json> document;
    try {
      http::Request request;
      request.method = "POST";
      request.url = parts.url;
      request.query = parts.query;
      request.headers = parts.headers;
      // The whole chunk is one element of the request array, which is why only the first result
      // and its first translation are read below.
      request.set_json(Json::array({Json{{"Text", text}}}));
      request.timeout = http::Timeout::both(60.0);
      request.follow_redirects = false;
      const http::Response response = http::send(request);
      if (response.status == 200) {
        document = response.json();
      } else {
        last_error = "HTTP " + std::to_string(response.status) + ": " +
                     runtime::cut_redacted(text::sanitize_utf8(response.body), 200);
        // Statuses that a retry is not expected to change end the call at once. This covers
        // redirects too, since they are not followed: a 302 is neither 429 nor at least 500, so it
        // raises here.
        if (response.status != 429 && response.status < 500) throw RuntimeError("WR translate failed: " + last_error);
      }
    } catch (const RuntimeError&) {
      // Without this clause the handler below would catch the error just thrown for a final status
      // and retry it. Any other RuntimeError raised inside the try block also leaves the loop
      // here.
      throw;
    } catch (const std::exception& e) {
      last_error = e.what();
    }
    // The lookups stand outside the try block, so a 200 reply of the wrong shape raises at once
    // instead of using up the remaining attempts.
    if (document) return lookup(lookup(lookup(*document, 0), "translations"), 0);
    // The wait grows with the attempt, and there is none after the last one, where only the final
    // error follows.
    if (attempt < 2) wait(context, 1.5 * (attempt + 1));
  }
  throw RuntimeError("WR translate failed after retries: " + last_error);
}

// Gives one piece per length, even when the text runs out: "abcdef" with lengths 2, 3 and 4 gives
// "ab", "cde" and "f", and a further length would give "". Negative lengths count as zero, and
// text beyond the sum of the lengths is dropped.
std::vector<std::string> ms_split_by_lengths(const std::string& text, const std::vector<long long>& lengths) {
  const std::u32string u = text::to_u32(text);
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (long long length : lengths) {
    const std::size_t start = std::min(pos, u.size());
    const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
    const std::size_t end = std::min(u.size(), start + n);
    out.push_back(text::from_u32(u.substr(start, end - start)));
    pos += n;
  }
  return out;
}

// Places source sentences and cues on one axis of code point offsets, then gives the translation
// of sentence k to the cues that source sentence k overlaps. Cues that receive nothing stay "", so
// the result has as many entries as `src_lines`.
std::optional<std::vector<std::string>> ms_align_by_sentlen(const std::vector<std::string>& src_lines,
                                                            const Json& item) {
  const Json sent_len = item.is_object() && pyjson::truthy(item.value("sentLen", Json())) ? item["sentLen"] : Json::object();
  if (!sent_len.is_object()) return std::nullopt;
  const Json src_json = sent_len.value("srcSentLen", Json());
  const Json trans_json = sent_len.value("transSentLen", Json());
  if (!pyjson::truthy(src_json) || !pyjson::truthy(trans_json)) return std::nullopt;
  const auto src_lens = int_list(src_json);
  const auto trans_lens = int_list(trans_json);
  // Sentence k of the source is paired with sentence k of the translation, so lists of different
  // sizes cannot be used.
  if (!src_lens || !trans_lens || src_lens->size() != trans_lens->size()) return std::nullopt;
  // `item` is an object by this point: for anything else the length lists were missing and the
  // function has returned.
  const Json text_value = item.value("text", Json());
  const std::string text = text_value.is_string() ? text_value.get<std::string>() : "";

  const std::vector<std::string> trans_sents = ms_split_by_lengths(text, *trans_lens);
  // Half-open ranges of the cues within the joined source text. The extra 1 stands for the newline
  // between lines, so lines of 5 and 3 characters cover 0..5 and 6..9. This must match the
  // separator used by ms_translate_lines.
  std::vector<std::pair<long long, long long>> cue_spans;
  long long c0 = 0;
  for (const auto& line : src_lines) {
    const auto length = static_cast<long long>(text::utf8_length(line));
    cue_spans.emplace_back(c0, c0 + length);
    c0 += length + 1;
  }
  std::vector<std::string> results(src_lines.size());
  long long s0 = 0;
  for (std::size_t k = 0; k < src_lens->size(); ++k) {
    const long long s1 = s0 + (*src_lens)[k];
    std::vector<std::pair<std::size_t, long long>> overlaps;
    for (std::size_t cue = 0; cue < cue_spans.size(); ++cue) {
      // Positive only for a real overlap. A sentence covering 0..9 overlaps the cues 0..5 and 6..9
      // by 5 and 3; the newline at offset 5 belongs to neither.
      const long long ov = std::min(s1, cue_spans[cue].second) - std::max(s0, cue_spans[cue].first);
      if (ov > 0) overlaps.emplace_back(cue, ov);
    }
    // Moved on before the skips below, so that a sentence without cues or text still shifts the
    // start of the next one.
    s0 = s1;
    if (overlaps.empty()) continue;
    std::string t = trans_sents[k];
    for (char& c : t)
      if (c == '\n') c = ' ';
    t = text::strip(t);
    if (t.empty()) continue;
    // The sentence lies in a single cue and goes there whole. It is appended because several
    // sentences may share a cue; strip removes the leading space when the entry was still empty.
    if (overlaps.size() == 1) {
      auto& entry = results[overlaps[0].first];
      entry = text::strip(entry + " " + t);
      continue;
    }
    // A sentence spanning several cues is divided between words. Text without spaces is one word,
    // so the first overlapping cue gets all of it and the others get nothing from this sentence.
    const std::vector<std::string> words = split_on(t, ' ');
    long long total = 0;
    for (const auto& [cue, ov] : overlaps) total += ov;
    std::size_t w_pos = 0;
    for (std::size_t j = 0; j < overlaps.size(); ++j) {
      const auto [cue, ov] = overlaps[j];
      std::size_t from = std::min(w_pos, words.size());
      std::size_t to = words.size();
      if (j + 1 < overlaps.size()) {
        // Words are shared in proportion to the overlap. With 6 words and overlaps of 5 and 3, the
        // first share is 6 * 5 / 8 = 3.75, rounded to 4, and the last cue takes the remaining 2.
        // The minimum of one word can push `w_pos` past the end, hence the bounds on `from` and
        // `to`. The last cue takes whatever is left, so rounding loses no words.
        const double share = static_cast<double>(words.size()) * static_cast<double>(ov) / static_cast<double>(total);
        const auto n = static_cast<std::size_t>(std::max<std::int64_t>(1, num::py_round_int(share)));
        to = std::min(words.size(), w_pos + n);
        w_pos += n;
      }
      if (to > from) results[cue] = text::strip(results[cue] + " " + join(words, from, to, " "));
    }
  }
  return results;
}

std::vector<std::string> ms_translate_lines(const std::vector<std::string>& lines,
                                            const std::string& target_lang_name,
                                            const MsContext& context) {
  const auto code = code_of(target_lang_name);
  if (!code) throw ValueError("Language not supported by WR translator: " + target_lang_name);

  std::vector<std::string> cleaned;
  cleaned.reserve(lines.size());
  // Folding white space also removes newlines inside a cue, which leaves the newline free to act
  // as the separator between cues. Sanitising comes first because the pattern does not match
  // invalid sequences.
  for (const auto& line : lines) cleaned.push_back(text::strip(whitespace_run().replace_all(text::sanitize_utf8(line), " ")));

  std::vector<std::string> results(lines.size());
  std::vector<std::vector<std::size_t>> chunks;
  std::vector<std::size_t> current;
  std::size_t count = 0;
  for (std::size_t i = 0; i < cleaned.size(); ++i) {
    // Blank lines are not sent; their entries in `results` keep the initial "".
    if (cleaned[i].empty()) continue;
    const std::size_t n = text::utf8_length(cleaned[i]) + 1;
    // The count includes one newline per line. At a count of 4400, a line of 99 characters still
    // fits (4500), while one of 100 starts a new chunk. The check for an empty chunk lets a line
    // longer than the limit travel alone instead of producing an empty chunk.
    if (!current.empty() && (count + n > kMsChunkCharLimit || current.size() >= kMsChunkLineLimit)) {
      chunks.push_back(std::move(current));
      // A moved-from vector has no guaranteed content, so it is cleared before reuse.
      current.clear();
      count = 0;
    }
    current.push_back(i);
    count += n;
  }
  if (!current.empty()) chunks.push_back(std::move(current));

  for (const auto& chunk : chunks) {
    std::vector<std::string> src_lines;
    for (std::size_t i : chunk) src_lines.push_back(cleaned[i]);
    const Json item = ms_request_translation(join(src_lines, 0, src_lines.size(), "\n"), *code, context);
    const Json text_value = item.is_object() ? item.value("text", Json()) : Json();
    const std::string text = text_value.is_string() ? text_value.get<std::string>() : "";
    const std::vector<std::string> t_lines = split_on(text, '\n');
    std::vector<std::string> texts;
    // Equal counts are taken as a one-to-one match, without looking at sentence lengths.
    if (t_lines.size() == src_lines.size()) {
      for (const auto& line : t_lines) texts.push_back(text::strip(line));
    } else {
      runtime::print_line("[WRTranslate] Line count mismatch (" + std::to_string(t_lines.size()) + " vs " +
                 std::to_string(src_lines.size()) + "), using sentLen alignment");
      auto aligned = ms_align_by_sentlen(src_lines, item);
      bool any = false;
      if (aligned) {
        for (const auto& entry : *aligned) any = any || !entry.empty();
      }
      // An alignment that is missing or has only empty entries counts as failure. Single empty
      // entries are accepted and returned as they are.
      if (!any) throw RuntimeError("WR translation alignment failed");
      texts = std::move(*aligned);
    }
    // Both branches leave one text per line of the chunk, so `k` is valid for both; `chunk[k]` is
    // the index in the caller's list.
    for (std::size_t k = 0; k < chunk.size(); ++k) results[chunk[k]] = texts[k];
  }
  return results;
}

}  // namespace tvl::translation
