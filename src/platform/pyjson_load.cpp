// json.loads: the parser of Python's JSON text (NaN and Infinity, the last
// of repeated keys, Python's error texts with line, column and char).
#include "platform/pyjson.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <vector>

#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::pyjson {
namespace {

// Recursive-descent parser that first decodes the whole input to code points, so that its indexes
// are the character positions reported in errors. loads builds a Parser for one call; parse skips
// whitespace, reads one value and requires the input to end there. value chooses by the first
// character and recurses through object and array, each routine leaving the index just past what
// it consumed. Errors leave through fail, which throws, so no partial result is returned. The
// constant bounds the recursion: 1000 nested containers are accepted and the next one is refused.
constexpr int kMaxDepth = 1000;

class Parser {
 public:
  Parser(std::string_view text, const LoadOptions& options)
      : surrogatepass_(options.surrogatepass),
        u_(surrogatepass_ ? text::decode_surrogatepass(text) : text::to_u32(text)),
        n_(u_.size()) {}

  Json parse() {
    // A byte order mark is not JSON whitespace; without this test it would be reported as
    // "Expecting value".
    if (n_ > 0 && u_[0] == 0xFEFF) fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
    std::size_t idx = skip_ws(0);
    Json v = value(idx, 0);
    idx = skip_ws(idx);
    // For "1 2" the value ends at index 1, whitespace is skipped to 2, and the error names column
    // 3 (char 2).
    if (idx != n_) fail("Extra data", idx);
    return v;
  }

 private:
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

  // The length test comes first, so a word cut off by the end of the input simply does not match.
  bool match(std::size_t i, std::u32string_view word) const {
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
        // depth counts the containers already open, so the outermost one arrives here with 0.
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
      // Only the word form is taken here; "-5" falls through to number.
      case U'-':
        if (match(idx, U"-Infinity")) { idx += 9; return Json(-std::numeric_limits<double>::infinity()); }
        break;
      default:
        break;
    }
    // Misspelt words such as "nul" also end up here, and number refuses them with "Expecting
    // value" at their first character.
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
      // Nothing may follow a leading zero in the integer part: "012" yields 0 and parse then
      // reports extra data at char 1.
      ++i;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    // The point is consumed only when a digit follows; "1.x" yields 1 and leaves ".x" for the
    // caller to refuse.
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
        // An exponent without digits is given back, so "1e+" reads as the integer 1 with "e+" left
        // over.
        i = e_start;
      }
    }
    std::string s;
    s.reserve(i - start);
    // Only ASCII digits, signs, the point and the exponent letter were accepted, so narrowing to
    // char loses nothing.
    for (std::size_t k = start; k < i; ++k) s.push_back(static_cast<char>(u_[k]));
    idx = i;
    if (is_float) return Json(num::c_strtod(s.c_str(), nullptr));
    // Integer: int64, else uint64, else (out of range) a double.
    errno = 0;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not reset it on success, hence the
    // clearing before each attempt. 9223372036854775808 fails here and fits uint64;
    // 18446744073709551616 fails both and becomes a double.
    long long ll = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0) return Json(static_cast<std::int64_t>(ll));
    // strtoull accepts a minus sign and wraps the result, so negative numbers below the int64
    // range go straight to double.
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
    // Position of the opening quote, kept because unterminated strings are reported there and not
    // at the end of the input.
    const std::size_t begin = end - 1;
    while (true) {
      // Each round copies the plain run from end up to a quote or backslash, then handles one
      // escape and moves end past it.
      std::size_t next = end;
      char32_t c = 0;
      for (; next < n_; ++next) {
        c = u_[next];
        if (c == U'"' || c == U'\\') break;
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
          // end is already past the escaped character, so end - 2 is the backslash.
          default: fail("Invalid \\escape", end - 2);
        }
        out.push_back(static_cast<char>(r));
        continue;
      }
      ++next;
      end = next + 4;
      // Four digits are not enough: at least one more character must follow, since the string
      // still needs its closing quote. The reported position is the "u", as it is for a bad digit
      // below.
      if (end >= n_) fail("Invalid \\uXXXX escape", next - 1);
      char32_t cp = 0;
      for (; next < end; ++next) {
        int h = hex_value(u_[next]);
        if (h < 0) fail("Invalid \\uXXXX escape", end - 5);
        cp = (cp << 4) | static_cast<char32_t>(h);
      }
      // next equals end here. The bound leaves room for a whole second escape of six characters
      // plus one more.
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
    // Appending through the vector base avoids the linear key search that ordered_map makes on
    // insertion; positions takes over finding repeated keys, so appends must be recorded there
    // too.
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
        // The map copies the key, which leaves the original free to be moved into the vector. It
        // stores an index because growth of the vector would invalidate pointers.
        // {"a":1,"b":2,"a":3} overwrites slot 0 and gives {"a":3,"b":2}.
        auto [it, inserted] = positions.try_emplace(key, vec.size());
        if (inserted) {
          vec.emplace_back(std::move(key), std::move(val));
        } else {
          vec[it->second].second = std::move(val);
        }
        i = skip_ws(i);
        // The closing brace is accepted only right after a value. After a comma the loop demands a
        // quote, so a trailing comma is refused.
        if (i < n_ && u_[i] == U'}') break;
        if (i >= n_ || u_[i] != U',') fail("Expecting ',' delimiter", i);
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
        // After a comma this call must find a value, so "[1,]" fails with "Expecting value" at the
        // bracket, char 3.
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

  // Declaration order matters: members are initialised in this order, u_ is decoded according to
  // surrogatepass_, and n_ is taken from u_.
  bool surrogatepass_;
  std::u32string u_;
  std::size_t n_;
};

}  // namespace

Json loads(std::string_view text, const LoadOptions& options) {
  Parser p(text, options);
  return p.parse();
}

}  // namespace tvl::pyjson
