/*
 * Decides whether a model's reply may replace a subtitle line by comparing it with an earlier
 * text. One check reduces both texts to tables of normalised tokens and reports the kinds that
 * differ; another looks for a sentence ending or modal word that was present before and is gone; a
 * third looks for control and bidirectional characters. sanitize_first_pass_output chains the
 * type, emptiness, character and entity checks and ends in the trimmed reply, a fallback or an
 * exception. The patterns are function-local statics, built on first use and shared by later
 * calls.
 */
#include "translation/llm_guards.hpp"

#include <algorithm>
#include <optional>

#include "platform/text.hpp"
#include "providers/local/errors.hpp"
#include "runtime/log_tee.hpp"
#include "translation/regex.hpp"
#include "translation/text_util.hpp"

namespace tvl::translation {

const std::vector<std::string> kKoreanPredicateEndings = {"다", "요", "까", "죠", "네", "군", "야",
                                                          "어", "아", "지", "라", "자", "오"};

// The set holds the space too, so ends_with_predicate peels mixed tails in one loop: "です。」" is
// reduced to "です".
const std::u32string kSentenceTailPunctuation =
    U" \u3002\uFF0E.!\uFF01?\uFF1F\u2026\u2025~\u301C\u3001,\uFF0C;\uFF1B:\uFF1A\"'\u201D\u2019)\uFF09]"
    U"\u300D\u300F\u3011";

// Keys are lower-case prefixes of a language name. The Chinese, Cantonese, Japanese and Korean
// patterns have no \b, since modal words there stand directly against other word characters.
const std::vector<std::pair<std::string, std::string>> kModalityPatterns = {
    {"english",
     R"(\b(?:can|can't|cannot|could|may|might|must|mustn't|should|shouldn't|shall|ought|need|needs|have to|has to|had to|able to|allowed to|supposed to)\b)"},
    {"chinese", "(?:可以|可能|能够|不能|能|应该|应当|必须|需要|最好|不妨)"},
    {"cantonese", "(?:可以|可能|能夠|唔可以|應該|應當|必須|需要|最好)"},
    {"japanese",
     "(?:できます|できる|できません|できない|られます|られる|れます|てもいい|ても良い|べき|なければ|なくては|必要|"
     "かもしれ|ましょう|ください|下さい|しよう|でしょう|はず)"},
    {"korean", "(?:수 있|수가 있|수 없|해야|아야 |어야 |하세요|십시오|겠)"},
    {"spanish", R"(\b(?:puedes?|puedo|pueden|podr\w+|debes?|debe|deben|deber\w+|tienes? que|tiene que|hay que)\b)"},
    {"french",
     R"(\b(?:peux|peut|pouvez|pouvons|peuvent|pourra\w*|pourrai\w*|dois|doit|devez|devons|doivent|devra\w*|faut)\b)"},
    {"german",
     "\\b(?:kann|kannst|k(?:ö|oe)nnen|k(?:ö|oe)nnt|darf|d(?:ü|ue)rfen|soll|sollen|sollte|muss|m(?:ü|ue)ssen|k(?:ö|"
     "oe)nnte)\\b"},
    {"portuguese",
     R"(\b(?:pode|podes|podem|posso|poder\w*|deve|deves|devem|dever\w*|precisa\w*|tem que|tens que)\b)"},
    {"italian",
     "\\b(?:pu(?:ò|o)|posso|puoi|possono|potere|potr\\w+|deve|devi|devono|dovere|dovr\\w+|bisogna)\\b"},
};

namespace {

const Regex& url_re() {
  static const Regex re(R"((?i)\b(?:https?://|www\.)[^\s<>"']+)");
  return re;
}
const Regex& percentage_re() {
  static const Regex re(R"((?i)(?<!\w)[+-]?\d+(?:[.,]\d+)*\s*(?:%|percent\b))");
  return re;
}
const Regex& money_re() {
  static const Regex re(
      "(?i)(?:[$€£¥]\\s*[+-]?\\d+(?:[.,]\\d+)*|[+-]?\\d+(?:[.,]\\d+)*\\s*(?:USD|EUR|GBP|CNY|RMB|元|美元|欧元|英镑|"
      "人民币)(?!\\w))");
  return re;
}
// The two lookaheads demand a letter and a digit in the same run, so "gpt-4" matches but "hello"
// and "2024" do not. The outer guards test ASCII only, so an identifier touching Chinese text is
// still found.
const Regex& model_re() {
  static const Regex re(
      R"((?i)(?<![A-Za-z0-9])(?=[A-Za-z0-9._/+:-]*[A-Za-z])(?=[A-Za-z0-9._/+:-]*\d)[A-Za-z0-9][A-Za-z0-9._/+:-]*(?![A-Za-z0-9]))");
  return re;
}
// Covers names that model_re cannot join across a space, such as "RTX 4090". It is case-sensitive,
// or ordinary words before a number would count as products.
const Regex& product_re() {
  static const Regex re(R"(\b[A-Z][A-Z0-9]{1,11}(?:[- ][A-Z][A-Z0-9]{0,7})?\s+\d{2,}[A-Za-z]?\b)");
  return re;
}
// A digit run that touches a word character is no number: the 4 of "GPT4" is skipped, and so is a
// digit written directly against a Chinese character.
const Regex& number_re() {
  static const Regex re(R"((?<![\w])[+-]?\d+(?:[.,]\d+)*(?![\w]))");
  return re;
}
const Regex& whitespace_run_re() {
  static const Regex re(R"(\s+)");
  return re;
}

const std::u32string kTokenTrim = U".,;:!?)]}\uFF0C\u3002\uFF01\uFF1F\uFF1B\uFF1A";

// Works on code points because the set holds multi-byte characters; popping bytes could cut one in
// half.
std::string rstrip_set(std::string_view text, std::u32string_view set) {
  std::u32string u = text::to_u32(text);
  while (!u.empty() && set.find(u.back()) != std::u32string_view::npos) u.pop_back();
  return text::from_u32(u);
}

// Counts matter but order does not: a number said twice and then once is a change, while two
// swapped numbers are not. With both flags set, "GPT-4." becomes "gpt-4". Tokens that trimming
// empties are dropped.
TokenCounts normalize_matches(const std::vector<std::string>& matches, bool casefold, bool trim) {
  TokenCounts counts;
  for (const auto& match : matches) {
    std::string token = whitespace_run_re().replace_all(text::strip(match), " ");
    if (trim) token = rstrip_set(token, kTokenTrim);
    if (casefold) token = text::casefold(token);
    if (token.empty()) continue;
    ++counts[token];
  }
  return counts;
}

std::string entity_error(const EntityTable& a, const EntityTable& b, std::initializer_list<const char*> kinds) {
  std::string changed;
  for (const char* kind : kinds) {
    if (a.of(kind) != b.of(kind)) {
      if (!changed.empty()) changed += ", ";
      changed += kind;
    }
  }
  return changed.empty() ? "" : "受保护实体发生变化: " + changed;
}

// Unpaired surrogates written in UTF-8 form (ED A0..BF xx).
bool has_encoded_surrogate(std::string_view text) {
  // ED also begins ordinary characters up to U+D7FF; only a second byte from A0 marks a surrogate.
  // Writing the bound as i + 1 keeps an empty text from wrapping around.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto d = static_cast<unsigned char>(text[i + 1]);
    if (c == 0xED && d >= 0xA0 && d <= 0xBF) return true;
  }
  return false;
}

// Besides control characters, this covers the bidirectional embeddings, overrides and isolates,
// which can change the order in which a line is displayed. Tab and line breaks are left to
// first_pass_only.
bool forbidden_in_both(char32_t c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool first_pass_only(char32_t c) {
  return c == '\t' || c == '\n' || c == '\r' || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F;
}

bool is_blank(std::string_view text) { return text::strip(text).empty(); }

}  // namespace

// An unknown kind falls through to the number table. The reference is valid only as long as the
// table it came from.
const TokenCounts& EntityTable::of(std::string_view kind) const {
  if (kind == "url") return url;
  if (kind == "percentage") return percentage;
  if (kind == "money") return money;
  if (kind == "model") return model;
  return number;
}

// "Save 50% on RTX 4090" gives the percentage "50%", the model "rtx 4090" and the numbers "50" and
// "4090": one piece of text may count under several kinds.
EntityTable protected_entities(std::string_view raw) {
  // NFKC comes before matching so that full-width forms equal their ASCII ones: "５０％" is read as
  // "50%".
  const std::string text = text::nfkc(text::sanitize_utf8(raw));
  const std::vector<std::string> urls = url_re().find_all(text);
  std::string url_free = text;
  // Links are cut out so that their digits and path parts do not count as models or numbers as
  // well. A space takes their place, or the words on either side would fuse into one token.
  for (const auto& url : urls) url_free = replace_all(url_free, url, " ");

  std::vector<std::string> models = model_re().find_all(url_free);
  for (auto& product : product_re().find_all(url_free)) models.push_back(std::move(product));

  EntityTable table;
  // Links keep their case, since paths can depend on it; models, percentages and money are
  // case-folded.
  table.url = normalize_matches(urls, false, true);
  table.percentage = normalize_matches(percentage_re().find_all(text), true, false);
  table.money = normalize_matches(money_re().find_all(text), true, false);
  table.model = normalize_matches(models, true, true);
  table.number = normalize_matches(number_re().find_all(url_free), false, false);
  return table;
}

std::string protected_entity_error(std::string_view current, std::string_view candidate) {
  return entity_error(protected_entities(current), protected_entities(candidate),
                      {"url", "percentage", "money", "model", "number"});
}

// Leaves out percentage and money, whose notation may change in translation: "50%" turned into "50
// percent" passes because the number 50 is in both, whereas protected_entity_error would report
// it.
std::string first_pass_entity_error(std::string_view source, std::string_view candidate) {
  return entity_error(protected_entities(source), protected_entities(candidate), {"url", "model", "number"});
}

namespace {

// Index in kModalityPatterns of the language's pattern, or none.
std::optional<std::size_t> modality_index(std::string_view target_lang) {
  const std::string lang = text::lower(text::strip(target_lang));
  for (std::size_t i = 0; i < kModalityPatterns.size(); ++i) {
    // A starts-with test, so "Chinese (Simplified)" finds the "chinese" entry. No key is a prefix
    // of another, so the table's order does not affect the result.
    if (lang.rfind(kModalityPatterns[i].first, 0) == 0) return i;
  }
  return std::nullopt;
}

// The index must come from modality_index, as it is not range-checked. The compiled list runs
// parallel to kModalityPatterns.
const Regex& modality_regex(std::size_t index) {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    for (const auto& entry : kModalityPatterns) out.emplace_back(entry.second, kIgnoreCase);
    return out;
  }();
  return compiled[index];
}

}  // namespace

std::string modality_pattern(std::string_view target_lang) {
  const auto index = modality_index(target_lang);
  return index ? kModalityPatterns[*index].second : "";
}

// Japanese needs a final hiragana: "行きます。" passes and "東京へ出発" does not. Korean needs one of the
// listed endings. In other languages whatever remains after the punctuation is enough, and a text
// with nothing left fails everywhere.
bool ends_with_predicate(std::string_view raw, std::string_view lang) {
  std::u32string rest = text::to_u32(text::strip(text::sanitize_utf8(raw)));
  while (!rest.empty() && kSentenceTailPunctuation.find(rest.back()) != std::u32string::npos) rest.pop_back();
  if (rest.empty()) return false;
  if (lang.rfind("japanese", 0) == 0) return rest.back() >= 0x3040 && rest.back() <= 0x309F;
  if (lang.rfind("korean", 0) == 0) {
    const std::string tail = text::from_u32(rest);
    return std::any_of(kKoreanPredicateEndings.begin(), kKoreanPredicateEndings.end(), [&](const std::string& e) {
      return tail.size() >= e.size() && tail.compare(tail.size() - e.size(), e.size(), e) == 0;
    });
  }
  return true;
}

std::string meaning_regression_error(std::string_view current, std::string_view candidate,
                                     std::string_view target_lang) {
  const std::string lang = text::lower(text::strip(target_lang));
  // Only a loss counts: if the current text had no predicate, the candidate need not have one
  // either. A blank candidate fails here in any language when the current text passes.
  if (ends_with_predicate(current, lang) && !ends_with_predicate(candidate, lang)) {
    return "改写丢掉了句尾谓语，成了残句/体言止め";
  }
  if (const auto index = modality_index(target_lang)) {
    const Regex& re = modality_regex(*index);
    // Compares presence, not which modal word it is: "You can leave" cut to "You leave" is
    // reported, while a change from "must" to "can" is not.
    if (re.search(text::sanitize_utf8(current)) && !re.search(text::sanitize_utf8(candidate))) {
      return "改写丢掉了情态（可以/必须一类的语气改变了意思）";
    }
  }
  return "";
}

std::size_t text_length(std::string_view text) { return text::utf16_length(text); }

bool unsafe_compression_output(std::string_view text) {
  // Tested on the bytes before decoding, so the verdict does not depend on how to_u32 treats an
  // encoded surrogate.
  if (has_encoded_surrogate(text)) return true;
  for (char32_t c : text::to_u32(text)) {
    if (forbidden_in_both(c)) return true;
  }
  return false;
}

// Stricter than the compression check: tab, line breaks, C1 controls and direction marks are
// refused too, so an accepted text stays on one line.
bool unsafe_first_pass_output(std::string_view text) {
  if (has_encoded_surrogate(text)) return true;
  for (char32_t c : text::to_u32(text)) {
    if (forbidden_in_both(c) || first_pass_only(c)) return true;
  }
  return false;
}

std::string sanitize_first_pass_output(std::string_view source, const Json& candidate, const Json& fallback,
                                       std::string_view context, const SanitizeOptions& options) {
  // A fallback that is blank or not a string gives way to the source line. A usable one is
  // returned as it is, untrimmed.
  const std::string safe_fallback =
      fallback.is_string() && !is_blank(fallback.get_ref<const std::string&>())
          ? fallback.get<std::string>()
          : std::string(source);
  const std::string tag = "[" + std::string(context) + "] ";
  // Every refusal goes through here, so strict and lenient modes differ in one place only. Secrets
  // accompany the error only when its detail quotes the reply.
  auto reject = [&](const std::string& message, const char* why, providers::local::DetailValue detail,
                    bool with_secrets) -> std::string {
    if (options.strict) {
      providers::local::LocalErrorInfo info;
      info.user_detail = std::move(detail);
      if (with_secrets) info.secrets = options.secrets;
      throw providers::local::LocalProviderError(providers::local::LOCAL_RESPONSE_INVALID, message, info);
    }
    runtime::print_line(tag + why);
    return safe_fallback;
  };

  // Must come first, because get_ref below throws a JSON type error on a value that is not a
  // string.
  if (!candidate.is_string()) {
    return reject("本地语言模型返回了非文本翻译。", "Rejected non-string result; keeping fallback.",
                  providers::local::DetailValue(candidate), true);
  }
  const std::string& untrimmed = candidate.get_ref<const std::string&>();
  const std::string trimmed = text::strip(untrimmed);
  if (trimmed.empty()) {
    return reject("本地语言模型返回了空翻译。", "Rejected empty result; keeping fallback.", providers::local::DetailValue(), false);
  }
  if (options.validate_content) {
    // Runs on the trimmed text, so characters that strip removes at the ends do not cause a
    // refusal.
    if (unsafe_first_pass_output(trimmed)) {
      return reject("本地语言模型响应包含不安全控制字符。", "Rejected control/Bidi characters; keeping fallback.",
                    providers::local::DetailValue(untrimmed), true);
    }
    const std::string entity = first_pass_entity_error(source, trimmed);
    if (!entity.empty()) {
      const std::string why = "Rejected result: " + entity + "; keeping fallback.";
      return reject("本地语言模型修改了字幕中的受保护实体。", why.c_str(), providers::local::DetailValue(untrimmed), true);
    }
  }
  return trimmed;
}

}  // namespace tvl::translation
