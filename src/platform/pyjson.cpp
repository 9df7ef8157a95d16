/*
 * Writes JSON values as text, reads them back, and applies Python's rules for truth, conversion
 * and subscripting to decoded values. Writer recurses over a value and appends to one output
 * string. Parser first decodes its whole input to code points, then descends recursively with an
 * index that each step moves past what it has read; any syntax error leaves through fail() as a
 * JsonDecodeError. Both handle NaN and the infinities, which strict JSON lacks, and both can carry
 * lone surrogates. The helpers after loads work on values alone and keep no state beyond one
 * shared null constant.
 */
#include "platform/pyjson.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::pyjson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out.push_back(kHex[(v >> 12) & 0xF]);
  out.push_back(kHex[(v >> 8) & 0xF]);
  out.push_back(kHex[(v >> 4) & 0xF]);
  out.push_back(kHex[v & 0xF]);
}

// Short escapes shared by both modes; 0 when the byte has none.
const char* short_escape(unsigned char c) {
  // The slash is absent on purpose of output only: it is written bare, while scan_string reads
  // both "/" and "\/".
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    default: return nullptr;
  }
}

// Holds references to the output string and the options, so both must outlive it. value()
// dispatches on the type, and array() and object() call back into it with level + 1; level serves
// indentation alone.
class Writer {
 public:
  Writer(std::string& out, const DumpOptions& o) : out_(out), opt_(o) {
    // With an indent of 0 or more a line break follows each comma, so the space after it is
    // dropped to avoid trailing blanks. A negative indent means one line.
    item_sep_ = (o.compact || o.indent >= 0) ? "," : ", ";
    key_sep_ = o.compact ? ":" : ": ";
  }

  void value(const Json& v, int level) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        number(v.get<double>());
        break;
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        break;
      case Json::value_t::array:
        array(v, level);
        break;
      case Json::value_t::object:
        object(v, level);
        break;
      case Json::value_t::binary: {
        // Not a JSON type; written as a list of byte values.
        const auto& bin = v.get_binary();
        // Unlike array(), this stays on one line even when an indent is set.
        out_.push_back('[');
        for (std::size_t i = 0; i < bin.size(); ++i) {
          if (i) out_ += item_sep_;
          out_ += std::to_string(static_cast<unsigned>(bin[i]));
        }
        out_.push_back(']');
        break;
      }
    }
  }

 private:
  // These three spellings are the ones Parser::value accepts, so such numbers survive a round trip
  // through dumps and loads.
  void number(double d) {
    if (std::isnan(d)) {
      out_ += "NaN";
    } else if (std::isinf(d)) {
      out_ += d < 0 ? "-Infinity" : "Infinity";
    } else {
      out_ += num::py_float_repr(d);
    }
  }

  // Callers check that indent is not negative before coming here: cast to size_t, a negative one
  // would become a huge count. Indent 2 at level 3 gives 6 spaces; indent 0 gives bare line
  // breaks.
  void newline(int level) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(opt_.indent) * static_cast<std::size_t>(level), ' ');
  }

  void array(const Json& v, int level) {
    // Without this early return an indented empty list would be spread over two lines.
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_ += item_sep_;
      first = false;
      if (opt_.indent >= 0) newline(level + 1);
      value(item, level + 1);
    }
    // The closing bracket goes back to the container's own level, one step left of its items: [1]
    // with indent 2 is "[", then "  1", then "]", each on its own line.
    if (opt_.indent >= 0) newline(level);
    out_.push_back(']');
  }

  void object(const Json& v, int level) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    const auto& obj = v.get_ref<const Json::object_t&>();
    // Shared by the sorted and unsorted paths so that they differ in order alone. Keys pass
    // through string() and get the same escaping as values.
    auto member = [&](const std::string& key, const Json& val, bool first) {
      if (!first) out_ += item_sep_;
      if (opt_.indent >= 0) newline(level + 1);
      string(key);
      out_ += key_sep_;
      value(val, level + 1);
    };
    if (opt_.sort_keys) {
      // Sorts pointers, so no member is copied and the value itself keeps its order. Keys compare
      // byte by byte, which for UTF-8 is the same as code point order.
      std::vector<const std::pair<const std::string, Json>*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      std::stable_sort(items.begin(), items.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
      bool first = true;
      for (const auto* kv : items) {
        member(kv->first, kv->second, first);
        first = false;
      }
    } else {
      bool first = true;
      for (const auto& kv : obj) {
        member(kv.first, kv.second, first);
        first = false;
      }
    }
    if (opt_.indent >= 0) newline(level);
    out_.push_back('}');
  }

  // Alternates between copying a run of plain ASCII in one go and handling the single character
  // that stopped it. All bytes from 0x80 up stop a run, because they must be decoded before they
  // can be escaped or found invalid.
  void string(std::string_view s) {
    out_.push_back('"');
    std::size_t pos = 0;
    const std::size_t n = s.size();
    while (pos < n) {
      // Run of bytes written as they are.
      std::size_t run = pos;
      while (run < n) {
        const auto c = static_cast<unsigned char>(s[run]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (c == 0x7F && opt_.ensure_ascii)) break;
        ++run;
      }
      out_.append(s.data() + pos, run - pos);
      pos = run;
      if (pos >= n) break;
      const auto c = static_cast<unsigned char>(s[pos]);
      if (c < 0x80) {
        if (const char* e = short_escape(c)) {
          out_ += e;
        } else {
          append_u_escape(out_, c);
        }
        ++pos;
        continue;
      }
      if (text::encoded_surrogate_at(s, pos)) {
        // A lone surrogate kept by surrogatepass decoding: its escape, or
        // one U+FFFD where the text is written raw (it has no UTF-8 form).
        const char32_t surrogate = text::decode_surrogatepass(s.substr(pos, 3))[0];
        if (opt_.ensure_ascii) {
          append_u_escape(out_, static_cast<unsigned>(surrogate));
        } else {
          out_ += "\xEF\xBF\xBD";
        }
        pos += 3;
        continue;
      }
      // decode_utf8 moves pos past the sequence, so its start is kept in order to copy the
      // original bytes unchanged in raw mode.
      const std::size_t start = pos;
      char32_t cp = text::decode_utf8(s, pos);
      if (opt_.ensure_ascii) {
        if (cp >= 0x10000) {
          const unsigned v = static_cast<unsigned>(cp) - 0x10000;
          append_u_escape(out_, 0xD800 | (v >> 10));
          append_u_escape(out_, 0xDC00 | (v & 0x3FF));
        } else {
          append_u_escape(out_, static_cast<unsigned>(cp));
        }
      } else if (cp == 0xFFFD) {
        // Either a real U+FFFD or an invalid sequence: both written as U+FFFD.
        out_ += "\xEF\xBF\xBD";
      } else {
        out_.append(s.data() + start, pos - start);
      }
    }
    out_.push_back('"');
  }

  std::string& out_;
  const DumpOptions& opt_;
  const char* item_sep_;
  const char* key_sep_;
};

// ---- loads -----------------------------------------------------------------

constexpr int kMaxDepth = 1000;

// Works on code points rather than bytes, so the positions in its error messages count characters.
// In value(), object() and array(), idx is an in-out index: on entry it is at the first character,
// on return just past the last.
class Parser {
 public:
  Parser(std::string_view text, const LoadOptions& options)
      : surrogatepass_(options.surrogatepass),
        u_(surrogatepass_ ? text::decode_surrogatepass(text) : text::to_u32(text)),
        n_(u_.size()) {}

  // Exactly one value may stand between optional whitespace. Empty or blank input reaches value()
  // at the end of the text and fails there with "Expecting value".
  Json parse() {
    if (n_ > 0 && u_[0] == 0xFEFF) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t idx = skip_ws(0);
    Json v = value(idx, 0);
    idx = skip_ws(idx);
    if (idx != n_) fail("Extra data", idx);
    return v;
  }

 private:
  // pos may equal n_ when the text ends too early. Line and column are counted from the start only
  // here, so successful parsing pays nothing for them.
  [[noreturn]] void fail(const char* msg, std::size_t pos) const {
    std::size_t line = 1;
    std::size_t last_nl = std::string::npos;
    for (std::size_t i = 0; i < pos && i < n_; ++i) {
      if (u_[i] == U'\n') {
        ++line;
        last_nl = i;
      }
    }
    const std::size_t col = line > 1 ? pos - last_nl : pos + 1;
    throw JsonDecodeError(std::string(msg) + ": line " + std::to_string(line) + " column " +
                          std::to_string(col) + " (char " + std::to_string(pos) + ")");
  }

  static bool is_ws(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; }

  std::size_t skip_ws(std::size_t i) const {
    while (i < n_ && is_ws(u_[i])) ++i;
    return i;
  }

  bool match(std::size_t i, std::u32string_view word) const {
    // The length test comes first so that a word cut off by the end of the text does not match.
    // What follows the word is not looked at: "nullx" matches here and parse() then reports extra
    // data at char 4.
    return i + word.size() <= n_ && std::u32string_view(u_).substr(i, word.size()) == word;
  }

  // One JSON value at idx; idx is moved past it. Failure: "Expecting value".
  Json value(std::size_t& idx, int depth) {
    if (idx >= n_) fail("Expecting value", idx);
    const char32_t c = u_[idx];
    switch (c) {
      case U'"': {
        std::string s;
        idx = scan_string(idx + 1, s);
        return Json(std::move(s));
      }
      case U'{':
        // Bounds the recursion, since each open bracket costs stack. The outermost value has depth
        // 0, so 1000 nested containers are accepted and the 1001st is refused.
        if (depth >= kMaxDepth) fail("Maximum nesting depth exceeded", idx);
        return object(idx, depth + 1);
      case U'[':
        if (depth >= kMaxDepth) fail("Maximum nesting depth exceeded", idx);
        return array(idx, depth + 1);
      case U'n':
        if (match(idx, U"null")) { idx += 4; return Json(nullptr); }
        break;
      case U't':
        if (match(idx, U"true")) { idx += 4; return Json(true); }
        break;
      case U'f':
        if (match(idx, U"false")) { idx += 5; return Json(false); }
        break;
      case U'N':
        if (match(idx, U"NaN")) { idx += 3; return Json(std::numeric_limits<double>::quiet_NaN()); }
        break;
      case U'I':
        if (match(idx, U"Infinity")) { idx += 8; return Json(std::numeric_limits<double>::infinity()); }
        break;
      case U'-':
        // Must be tried before number(), which would take the minus sign and then fail for want of
        // a digit.
        if (match(idx, U"-Infinity")) { idx += 9; return Json(-std::numeric_limits<double>::infinity()); }
        break;
      default:
        break;
    }
    // Misspelt words such as "nul" and unexpected characters also end up here; number() finds no
    // digit and reports "Expecting value" at the same position.
    return number(idx);
  }

  Json number(std::size_t& idx) {
    const std::size_t start = idx;
    std::size_t i = idx;
    if (i < n_ && u_[i] == U'-') ++i;
    auto digit = [&](std::size_t k) { return k < n_ && u_[k] >= U'0' && u_[k] <= U'9'; };
    if (i < n_ && u_[i] >= U'1' && u_[i] <= U'9') {
      while (digit(i)) ++i;
    } else if (i < n_ && u_[i] == U'0') {
      // A leading zero ends the integer part, so "01" yields 0 and leaves the "1" for the caller
      // to reject.
      ++i;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    // The point counts only when a digit follows. In "1." the number is the integer 1 and the
    // point is left over, which the caller then refuses.
    if (i < n_ && u_[i] == U'.' && digit(i + 1)) {
      is_float = true;
      i += 1;
      while (digit(i)) ++i;
    }
    if (i < n_ && (u_[i] == U'e' || u_[i] == U'E')) {
      const std::size_t e_start = i;
      ++i;
      if (i < n_ && (u_[i] == U'-' || u_[i] == U'+')) ++i;
      if (digit(i)) {
        while (digit(i)) ++i;
        is_float = true;
      } else {
        // No digit after the "e": steps back so that the number ends before it, as "1e+" is read
        // as 1 with "e+" left over.
        i = e_start;
      }
    }
    std::string s;
    s.reserve(i - start);
    // The narrowing is lossless: the scan above has let only ASCII digits, signs, the point and
    // "e" or "E" through.
    for (std::size_t k = start; k < i; ++k) s.push_back(static_cast<char>(u_[k]));
    idx = i;
    if (is_float) return Json(num::c_strtod(s.c_str(), nullptr));
    // Integer: int64, else uint64, else (out of range) a double.
    errno = 0;
    char* end = nullptr;
    long long ll = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0) return Json(static_cast<std::int64_t>(ll));
    // strtoull would accept a minus sign and wrap the result, so negative numbers skip it.
    // 9223372036854775808 becomes unsigned, while -9223372036854775809 goes straight to a double.
    if (s[0] != '-') {
      errno = 0;
      unsigned long long ull = std::strtoull(s.c_str(), &end, 10);
      if (errno == 0) return Json(static_cast<std::uint64_t>(ull));
    }
    return Json(num::c_strtod(s.c_str(), nullptr));
  }

  static int hex_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
    if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
    return -1;
  }

  // String body starting after the opening quote at end-1; returns the index
  // after the closing quote.
  std::size_t scan_string(std::size_t end, std::string& out) {
    // Kept so that an unterminated string is reported where it opened, not where the text ran out.
    const std::size_t begin = end - 1;
    while (true) {
      std::size_t next = end;
      char32_t c = 0;
      for (; next < n_; ++next) {
        c = u_[next];
        if (c == U'"' || c == U'\\') break;
        // Raw control characters, line breaks and tabs included, must be escaped inside a string;
        // DEL (0x7F) is allowed.
        if (c <= 0x1F) fail("Invalid control character at", next);
      }
      if (next >= n_) fail("Unterminated string starting at", begin);
      for (std::size_t k = end; k < next; ++k) append(out, u_[k]);
      if (c == U'"') return next + 1;
      // Backslash escape.
      ++next;
      if (next == n_) fail("Unterminated string starting at", begin);
      c = u_[next];
      if (c != U'u') {
        end = next + 1;
        char32_t r = 0;
        switch (c) {
          case U'"': r = U'"'; break;
          case U'\\': r = U'\\'; break;
          case U'/': r = U'/'; break;
          case U'b': r = U'\b'; break;
          case U'f': r = U'\f'; break;
          case U'n': r = U'\n'; break;
          case U'r': r = U'\r'; break;
          case U't': r = U'\t'; break;
          // end is already one past the escape letter, so end - 2 is the position of the
          // backslash.
          default: fail("Invalid \\escape", end - 2);
        }
        out.push_back(static_cast<char>(r));
        continue;
      }
      ++next;
      end = next + 4;
      // Here next is at the first digit and end just after the fourth. Reaching n_ is refused too,
      // because a closing quote still has to follow. The position reported is that of the "u", as
      // is end - 5 below.
      if (end >= n_) fail("Invalid \\uXXXX escape", next - 1);
      char32_t cp = 0;
      for (; next < end; ++next) {
        int h = hex_value(u_[next]);
        if (h < 0) fail("Invalid \\uXXXX escape", end - 5);
        cp = (cp << 4) | static_cast<char32_t>(h);
      }
      if (cp >= 0xD800 && cp <= 0xDBFF && end + 6 < n_ && u_[next] == U'\\' && u_[next + 1] == U'u') {
        next += 2;
        const std::size_t end2 = end + 6;
        char32_t c2 = 0;
        for (; next < end2; ++next) {
          int h = hex_value(u_[next]);
          if (h < 0) fail("Invalid \\uXXXX escape", end2 - 5);
          c2 = (c2 << 4) | static_cast<char32_t>(h);
        }
        if (c2 >= 0xDC00 && c2 <= 0xDFFF) {
          cp = 0x10000 + (((cp - 0xD800) << 10) | (c2 - 0xDC00));
          end = end2;
        }
      }
      // A lone surrogate has no UTF-8 form: U+FFFD, or its encoded form
      // with surrogatepass.
      append(out, cp);
    }
  }

  Json object(std::size_t& idx, int depth) {
    std::size_t i = skip_ws(idx + 1);
    Json result = Json::object();
    auto& members = result.get_ref<Json::object_t&>();
    using Base = std::vector<std::pair<const std::string, Json>>;
    // Members are appended to the underlying vector directly, with positions mapping each key to
    // its index. That finds duplicates without searching the members for every key, and keeps them
    // in the order of the text.
    auto& vec = static_cast<Base&>(members);
    std::unordered_map<std::string, std::size_t> positions;
    if (i >= n_ || u_[i] != U'}') {
      while (true) {
        if (i >= n_ || u_[i] != U'"') fail("Expecting property name enclosed in double quotes", i);
        std::string key;
        i = scan_string(i + 1, key);
        i = skip_ws(i);
        if (i >= n_ || u_[i] != U':') fail("Expecting ':' delimiter", i);
        i = skip_ws(i + 1);
        Json val = value(i, depth);
        // vec.size() is the index the new member is about to get, so this must run before
        // emplace_back. The map takes a copy of the key, which leaves the original free to be
        // moved.
        auto [it, inserted] = positions.try_emplace(key, vec.size());
        if (inserted) {
          vec.emplace_back(std::move(key), std::move(val));
        } else {
          // The last value wins but the first position stays: {"a":1,"b":2,"a":3} gives a = 3,
          // then b = 2.
          vec[it->second].second = std::move(val);
        }
        i = skip_ws(i);
        if (i < n_ && u_[i] == U'}') break;
        if (i >= n_ || u_[i] != U',') fail("Expecting ',' delimiter", i);
        // After a comma the loop demands another key, so a trailing comma in {"a":1,} fails with
        // "Expecting property name".
        i = skip_ws(i + 1);
      }
    }
    idx = i + 1;
    return result;
  }

  Json array(std::size_t& idx, int depth) {
    std::size_t i = skip_ws(idx + 1);
    Json result = Json::array();
    auto& items = result.get_ref<Json::array_t&>();
    if (i >= n_ || u_[i] != U']') {
      while (true) {
        // A trailing comma, as in [1,], is refused here: value() meets the "]" and reports
        // "Expecting value".
        items.push_back(value(i, depth));
        i = skip_ws(i);
        if (i < n_ && u_[i] == U']') break;
        if (i >= n_ || u_[i] != U',') fail("Expecting ',' delimiter", i);
        i = skip_ws(i + 1);
      }
    }
    idx = i + 1;
    return result;
  }

  void append(std::string& out, char32_t c) const {
    if (surrogatepass_) {
      text::append_surrogatepass(out, c);
    } else {
      text::append_utf8(out, c);
    }
  }

  // The declaration order matters: members are initialised in this order, u_ reads surrogatepass_
  // and n_ reads u_.
  bool surrogatepass_;
  std::u32string u_;
  std::size_t n_;
};

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  try {
    Writer w(out, options);
    w.value(value, 0);
  } catch (...) {
    // Only allocation can fail here; hand back what there is.
  }
  return out;
}

Json loads(std::string_view text, const LoadOptions& options) {
  Parser p(text, options);
  return p.parse();
}

// Follows Python's bool(): only emptiness counts for text, so "0" and "false" are true, while 0,
// -0.0, [] and {} are false.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0.0;  // NaN is true
    case Json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

const char* type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::object: return "dict";
    default: return "object";
  }
}

std::string not_subscriptable(const Json& value) {
  return std::string("'") + type_name(value) + "' object is not subscriptable";
}

// Words the failure of indexing with a text key. An object would get the "not subscriptable"
// message too, so callers rule objects out first, as required() does.
std::string subscript_error(const Json& container) {
  if (container.is_array()) return "list indices must be integers or slices, not str";
  if (container.is_string()) return "string indices must be integers, not 'str'";
  return not_subscriptable(container);
}

const Json& required(const Json& object, std::string_view key) {
  if (!object.is_object()) throw RuntimeError(subscript_error(object));
  auto it = object.find(key);
  // The message is just the quoted key, the way Python prints a KeyError. A member that is present
  // but null is no error and is returned.
  if (it == object.end()) throw RuntimeError(text::py_repr(key));
  return *it;
}

// A missing member, a null member and a container that is not an object look alike to the caller.
// The result may refer into object, so it must not outlive it; the shared null is static and stays
// valid.
const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// Booleans count as 1.0 and 0.0, as in Python. Null, lists and dicts give no value, as does text
// that parse_py_float rejects.
std::optional<double> to_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return num::parse_py_float(v.get_ref<const std::string&>());
  return std::nullopt;
}

double float_value(const Json& value) {
  if (const auto parsed = to_float(value)) return *parsed;
  // Text has the right type but the wrong content, so it gets its own message quoting it; null,
  // for one, falls through to the type message with 'NoneType'.
  if (value.is_string()) {
    throw ValueError("could not convert string to float: " + text::py_repr(value.get_ref<const std::string&>()));
  }
  throw ValueError(std::string("float() argument must be a string or a real number, not '") + type_name(value) + "'");
}

std::optional<std::int64_t> to_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The limit lies just below 2^63 (about 9.223e18), so the cast below cannot overflow; NaN and
    // the infinities have no integer at all. The fraction is cut toward zero: -2.7 gives -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) return num::parse_py_int(v.get_ref<const std::string&>());
  return std::nullopt;
}

}  // namespace tvl::pyjson
