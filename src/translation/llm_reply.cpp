/*
 * Turns a chat-completions reply into the list of translations it carries. extract_array_content
 * drives the path: the envelope is parsed, the first choice's text taken, reasoning blocks and
 * quotes removed, the bracketed stretch cut out and then read as JSON, as a Python-style literal,
 * after small repairs, or at worst string by string. A broken envelope throws, while text that
 * yields no value gives an empty optional. Unpaired surrogates are carried through on purpose, so
 * that the output guards can still see and refuse them.
 */
#include "translation/llm_reply.hpp"

#include <cctype>
#include <algorithm>
#include <cstdint>

#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "platform/py_text.hpp"
#include "translation/regex.hpp"
#include "translation/text_util.hpp"
#include "runtime/run_secrets.hpp"

namespace tvl::translation {
namespace {

// Model replies keep their unpaired surrogates until the output guards,
// which refuse them, have seen them.
const pyjson::LoadOptions kReplyJson{true};

}  // namespace

// A document that is already parsed takes precedence over the body. Otherwise the body is parsed
// anew on each call and a parse failure is thrown, so callers should keep the result.
Json ChatResponse::json() const {
  if (document) return *document;
  return pyjson::loads(body, kReplyJson);
}

namespace {

// The lazy match keeps text between two blocks: "<think>a</think>x<think>b</think>y" becomes "xy".
// Dot-all lets a block span lines.
const Regex& think_block_re() {
  static const Regex re("<think>.*?</think>", kDotAll | kIgnoreCase);
  return re;
}
const Regex& thinking_block_re() {
  static const Regex re("<thinking>.*?</thinking>", kDotAll | kIgnoreCase);
  return re;
}
const Regex& bracket_think_re() {
  static const Regex re(R"(\[think\].*?\[/think\])", kDotAll | kIgnoreCase);
  return re;
}
const Regex& closing_think_re() {
  static const Regex re("</think(?:ing)?>", kIgnoreCase);
  return re;
}

// ---- list-literal reader -------------------------------------------------

class LiteralReader {
 public:
  // Recursive-descent reader for lists, strings, numbers, True, False and None; dictionaries and
  // tuples are refused. It holds only a view, so the text must outlive it. A failed read leaves
  // the position undefined for further use.
  explicit LiteralReader(std::string_view text) : s_(text) {}

  // The whole text must be one value: "[1] x" is refused rather than read as "[1]".
  std::optional<Json> read() {
    skip_space();
    auto value = read_value(0);
    if (!value) return std::nullopt;
    skip_space();
    if (pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  // Gives '\0' at the end, which no branch accepts as a start, so callers can compare without a
  // bounds check.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_space() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r' ||
                         s_[pos_] == '\f' || s_[pos_] == '\v'))
      ++pos_;
  }

  std::optional<Json> read_value(int depth) {
    // Bounds the recursion, so a reply made of thousands of "[" cannot exhaust the stack.
    if (depth > 200) return std::nullopt;
    const char c = peek();
    if (c == '[') return read_list(depth);
    if (c == '\'' || c == '"') return read_strings();
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return read_number();
    for (const auto& [word, value] : {std::pair<std::string_view, Json>{"True", Json(true)},
                                      {"False", Json(false)}, {"None", Json(nullptr)}}) {
      if (s_.substr(pos_, word.size()) == word) {
        const std::size_t after = pos_ + word.size();
        // The word must end here, or "Nonesuch" would be read as None followed by stray text.
        if (after < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[after])) || s_[after] == '_'))
          return std::nullopt;
        pos_ = after;
        return value;
      }
    }
    return std::nullopt;
  }

  std::optional<Json> read_list(int depth) {
    ++pos_;  // '['
    Json list = Json::array();
    skip_space();
    if (peek() == ']') {
      ++pos_;
      return list;
    }
    while (true) {
      skip_space();
      // An item has been read by now, so "[1,]" is accepted, while "[,]" and "[1,,]" fail in
      // read_value.
      if (peek() == ']' && !list.empty()) {  // trailing comma
        ++pos_;
        return list;
      }
      auto item = read_value(depth + 1);
      if (!item) return std::nullopt;
      list.push_back(std::move(*item));
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return list;
      }
      return std::nullopt;
    }
  }

  // Adjacent string literals are one string, as in the source language.
  std::optional<Json> read_strings() {
    std::string out;
    while (peek() == '\'' || peek() == '"') {
      if (!read_string(out)) return std::nullopt;
      // Looks past the spaces for another literal and steps back if there is none. A missing comma
      // therefore joins two items: ['a' 'b'] is one string, "ab".
      const std::size_t save = pos_;
      skip_space();
      if (peek() != '\'' && peek() != '"') pos_ = save;
    }
    return Json(out);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Needs exactly the given count of digits and moves the position only on success. Eight digits,
  // the longest form used, just fill a char32_t.
  bool read_hex(std::size_t digits, char32_t& value) {
    if (pos_ + digits > s_.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int h = hex_value(s_[pos_ + i]);
      if (h < 0) return false;
      value = value * 16 + static_cast<char32_t>(h);
    }
    pos_ += digits;
    return true;
  }

  // Starts on the opening quote and appends to out, which may hold a partial string after a
  // failure; read_strings then drops it.
  bool read_string(std::string& out) {
    const char quote = s_[pos_++];
    while (true) {
      if (at_end()) return false;
      const char c = s_[pos_];
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == '\n' || c == '\r') return false;  // unterminated single-line literal
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return false;
      const char e = s_[pos_++];
      char32_t cp = 0;
      switch (e) {
        case '\n': break;  // line continuation
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case 'x':
          if (!read_hex(2, cp)) return false;
          // The two digits name a code point, not a byte: \xe9 is appended as the two UTF-8 bytes
          // of "é".
          text::append_utf8(out, cp);
          break;
        case 'u':
          if (!read_hex(4, cp)) return false;
          // An escaped surrogate is kept rather than replaced, so that the guards can refuse it
          // later.
          text::append_surrogatepass(out, cp);
          break;
        case 'U':
          if (!read_hex(8, cp) || cp > 0x10FFFF) return false;
          text::append_surrogatepass(out, cp);
          break;
        default:
          if (e >= '0' && e <= '7') {
            cp = static_cast<char32_t>(e - '0');
            // Takes up to two more octal digits: \101 is 1 × 64 + 0 × 8 + 1 = 65, the letter "A".
            for (int i = 0; i < 2 && !at_end() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i)
              cp = cp * 8 + static_cast<char32_t>(s_[pos_++] - '0');
            text::append_utf8(out, cp);
          } else {
            // An unknown escape keeps its backslash, as in Python: \d stays two characters.
            out += '\\';
            out += e;
          }
      }
    }
  }

  std::optional<Json> read_number() {
    const std::size_t start = pos_;
    bool negative = false;
    // Signs may repeat and be spaced out, and each minus flips the result: "--5" is 5 and "-+5" is
    // -5.
    while (peek() == '-' || peek() == '+') {
      if (peek() == '-') negative = !negative;
      ++pos_;
      skip_space();
    }
    const std::size_t digits = pos_;
    bool is_float = false;
    // The scan is loose and would take "1.2.3" whole; the number parsers below decide whether it
    // is valid.
    while (!at_end()) {
      const char c = s_[pos_];
      if ((c >= '0' && c <= '9') || c == '_') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E') {
        is_float = true;
        ++pos_;
        if ((c == 'e' || c == 'E') && (peek() == '-' || peek() == '+')) ++pos_;
      } else {
        break;
      }
    }
    const std::string_view body = s_.substr(digits, pos_ - digits);
    if (body.empty()) {
      pos_ = start;
      return std::nullopt;
    }
    if (!is_float) {
      auto value = num::parse_py_int(body);
      if (!value) return std::nullopt;
      return Json(negative ? -*value : *value);
    }
    auto value = num::parse_py_float(body);
    if (!value) return std::nullopt;
    return Json(negative ? -*value : *value);
  }
};

// The messages repeat what Python's choices[0] would report: a list index error, the missing key 0
// of a dictionary, or a type that cannot be indexed. The reference points into the container,
// which must stay alive.
const Json& first_element(const Json& container) {
  if (container.is_array()) {
    if (container.empty()) throw RuntimeError("list index out of range");
    return container[0];
  }
  if (container.is_object()) throw RuntimeError("0");
  throw RuntimeError(pyjson::not_subscriptable(container));
}

// A missing, null or empty "choices" all count as none.
bool non_empty_choices(const Json& document) {
  if (!document.is_object()) return false;
  auto it = document.find("choices");
  return it != document.end() && pyjson::truthy(*it);
}

const Regex& trailing_comma_re() {
  static const Regex re(R"(,\s*\])");
  return re;
}
const Regex& dangling_open_string_re() {
  static const Regex re(R"(,\s*"\s*\])");
  return re;
}
const Regex& dangling_quote_at_end_re() {
  static const Regex re(R"("\s*\]$)");
  return re;
}
const Regex& quoted_string_re() {
  static const Regex re(R"("(?:\\.|[^"\\])*")", kDotAll);
  return re;
}
const Regex& leading_fence_re() {
  static const Regex re(R"(^```(?:json)?\s*)");
  return re;
}
const Regex& trailing_fence_re() {
  static const Regex re(R"(\s*```$)");
  return re;
}

// Strict JSON goes first; any exception only means trying the literal reader, which also takes
// single quotes and True. The value's type is not checked: the text 5 gives the number 5.
std::optional<Json> read_candidate(const std::string& candidate) {
  try {
    return pyjson::loads(candidate, kReplyJson);
  } catch (const std::exception&) {
  }
  return read_list_literal(candidate);
}

}  // namespace

std::string clean_response(std::string_view raw) {
  std::string text = text::sanitize_utf8_surrogatepass(raw);
  text = think_block_re().replace_all(text, "");
  text = thinking_block_re().replace_all(text, "");
  text = bracket_think_re().replace_all(text, "");
  // A closing tag still present has lost its opening one, so everything up to it is reasoning:
  // "plan</think>Hello" becomes "Hello". This must follow the paired removals, or it would cut
  // real text before a complete block.
  if (auto closing = closing_think_re().find(text)) text = text.substr(closing->end);
  text = text::strip(text);
  // With a lone quote the first and last character are the same one, and size() - 2 would wrap
  // around; hence the minimum of two.
  if (text::utf8_length(text) >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text::strip(text);
}

std::optional<Json> read_list_literal(std::string_view text) { return LiteralReader(text).read(); }

// Tries the raw text before the repaired one, so a readable reply is never altered. The result may
// be any JSON type and any length; callers must check both.
std::optional<Json> parse_translation_array(std::string_view raw_view) {
  const std::string raw = text::sanitize_utf8_surrogatepass(raw_view);
  std::vector<std::string> candidates{raw};
  std::string repaired = text::strip(raw);
  repaired = trailing_comma_re().replace_all(repaired, "]");
  // Drops a string that was opened and never filled: ["a", "b", "] becomes ["a", "b"].
  repaired = dangling_open_string_re().replace_all(repaired, "]");
  // Only an odd number of quotes shows that one is surplus: ["a", "b""] has five and loses the
  // last. With an even number, the same pattern would strip the closing quote of a sound final
  // string.
  if (std::count(repaired.begin(), repaired.end(), '"') % 2 == 1) {
    repaired = dangling_quote_at_end_re().replace_all(repaired, "]");
  }
  if (repaired != raw) candidates.push_back(repaired);

  for (const auto& candidate : candidates) {
    if (auto value = read_candidate(candidate)) return value;
  }

  // Last resort: collect each complete double-quoted string in order. A reply cut off as ["a",
  // "b", "c yields "a" and "b", so the list can be shorter than the one asked for.
  Json strings = Json::array();
  for (const auto& match : quoted_string_re().find_all(repaired)) {
    try {
      Json decoded = pyjson::loads(match, kReplyJson);
      if (decoded.is_string()) strings.push_back(std::move(decoded));
    } catch (const std::exception&) {
    }
  }
  if (strings.empty()) return std::nullopt;
  return strings;
}

// Trailing slashes go first, so a base with or without one gives the same address. A base that
// already ends in either endpoint path is used unchanged.
std::string chat_url(std::string_view base_url) {
  const std::string url = without_trailing_slashes(std::string(base_url));
  auto ends_with = [&](std::string_view suffix) {
    return url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends_with("/chat/completions") || ends_with("/proxy/llm")) return url;
  return url + "/chat/completions";
}

std::string choice_content(const Json& document, std::string_view missing_prefix, std::size_t cut) {
  if (!non_empty_choices(document)) {
    std::string shown = pytext::str(document);
    // npos shows the whole document in the error; any other value limits the text through
    // cut_redacted.
    if (cut != std::string::npos) shown = runtime::cut_redacted(shown, cut);
    throw RuntimeError(std::string(missing_prefix) + shown);
  }
  const Json& content = pyjson::required(pyjson::required(first_element(document.at("choices")), "message"), "content");
  // A null content, for example, raises here instead of passing as an empty reply.
  if (!content.is_string()) {
    throw RuntimeError(std::string("'") + pyjson::type_name(content) + "' object has no attribute 'strip'");
  }
  return text::strip(content.get_ref<const std::string&>());
}

std::string array_span(std::string content) {
  if (content.rfind("```", 0) == 0) {
    content = leading_fence_re().replace_all(content, "");
    content = trailing_fence_re().replace_all(content, "");
  }
  // The stretch from the first "[" to the last "]" (what a greedy, dot-all
  // \[.*\] finds), by byte search: a regular expression cannot cross an
  // unpaired surrogate the reply may hold.
  const std::size_t open = content.find('[');
  const std::size_t close = content.rfind(']');
  // Without a "[" followed later by a "]" the content passes on whole, so parse_translation_array
  // can still gather loose strings.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    content = content.substr(open, close - open + 1);
  }
  return content;
}

std::optional<Json> extract_array_content(const ChatResponse& response) {
  const Json document = response.json();
  std::string content =
      clean_response(choice_content(document, "Gateway route failure: expected LLM choices but got "));
  return parse_translation_array(array_span(std::move(content)));
}

}  // namespace tvl::translation
