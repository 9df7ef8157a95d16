// Python's str methods over UTF-8 (declared in platform/text.hpp): repr(),
// isprintable(), isspace(), strip(), split(), case mapping and NFKC through
// ICU, replace().
#include "platform/text.hpp"

#include <algorithm>
#include <cstdio>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tvl::text {
namespace {

// Carries out Python's string methods by decoding UTF-8 to code points, working on those and
// encoding the result. The strip functions share two scanners, one for each end, and write the
// slice between them with encode_surrogatepass. Case mapping and NFKC go through ICU strings
// instead, with a shortcut for pure ASCII in the case functions. py_repr decodes with
// surrogateescape, so that bad bytes stay visible in its output.
std::size_t find_first_non_space(const std::u32string& u, std::u32string_view chars, bool use_chars) {
  std::size_t i = 0;
  while (i < u.size() && (use_chars ? chars.find(u[i]) != std::u32string_view::npos : py_isspace(u[i]))) ++i;
  return i;
}

// Never goes below `begin`. For text that is all whitespace it therefore returns `begin` itself,
// and the caller's j - i is 0 rather than a wrapped size.
std::size_t find_end_non_space(const std::u32string& u, std::size_t begin, std::u32string_view chars,
                               bool use_chars) {
  std::size_t j = u.size();
  while (j > begin &&
         (use_chars ? chars.find(u[j - 1]) != std::u32string_view::npos : py_isspace(u[j - 1])))
    --j;
  return j;
}

std::string icu_to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// ICU counts lengths in int32_t, so the text must be under 2 GiB. Invalid sequences, encoded
// surrogates included, become U+FFFD here.
icu::UnicodeString icu_from_utf8(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

bool all_ascii(std::string_view s) {
  // Read as unsigned char because a signed char would make bytes from 0x80 up negative, and the
  // test would miss them.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

bool py_isprintable(char32_t c) {
  // The space must be answered before the switch, since its category, U_SPACE_SEPARATOR, counts as
  // not printable.
  if (c == U' ') return true;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string py_repr(std::string_view s) {
  const std::u32string u = decode_surrogateescape(s);
  const bool has_single = u.find(U'\'') != std::u32string::npos;
  const bool has_double = u.find(U'"') != std::u32string::npos;
  const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
  std::string out;
  out.push_back(static_cast<char>(quote));
  // The longest escape is \U and eight digits, 10 characters plus the NUL.
  char buf[16];
  for (char32_t c : u) {
    if (c == quote || c == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else if (py_isprintable(c)) {
      append_utf8(out, c);
    } else if (c <= 0xFF) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out.push_back(static_cast<char>(quote));
  return out;
}

int unicode_decimal_value(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
  if (c > 0x10FFFF) return -1;
  // Only category Nd passes: U+0663 gives 3, while superscript two (U+00B2) is a number of another
  // category and gives -1.
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

bool py_isspace(char32_t c) {
  // The separators 0x1C to 0x1F count as whitespace here, unlike in C's isspace().
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The zero-width space U+200B lies just outside this range and is not whitespace.
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// One surrogate anywhere sends the whole text through append_surrogatepass, which writes it back
// in its three-byte form.
std::string encode_surrogatepass(std::u32string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char32_t c) { return c >= 0xD800 && c <= 0xDFFF; })) {
    return from_u32(text);
  }
  std::string out;
  // An estimate, not a limit: code points above U+FFFF take four bytes, and the string then grows.
  out.reserve(text.size() * 3);
  for (char32_t c : text) append_surrogatepass(out, c);
  return out;
}

}  // namespace

std::string strip(std::string_view utf8) {
  std::u32string u = decode_surrogatepass(utf8);
  std::size_t i = find_first_non_space(u, {}, false);
  std::size_t j = find_end_non_space(u, i, {}, false);
  // For "  a b " i is 2 and j is 5, so the three code points "a b" remain.
  return encode_surrogatepass(std::u32string_view(u).substr(i, j - i));
}

std::string lstrip(std::string_view utf8) {
  std::u32string u = decode_surrogatepass(utf8);
  std::size_t i = find_first_non_space(u, {}, false);
  return encode_surrogatepass(std::u32string_view(u).substr(i));
}

std::string rstrip(std::string_view utf8) {
  std::u32string u = decode_surrogatepass(utf8);
  std::size_t j = find_end_non_space(u, 0, {}, false);
  return encode_surrogatepass(std::u32string_view(u).substr(0, j));
}

// `chars` is a set, not a prefix or suffix: stripping "xy" from "xyabyx" leaves "ab". An empty set
// strips nothing.
std::string strip_chars(std::string_view utf8, std::u32string_view chars) {
  std::u32string u = decode_surrogatepass(utf8);
  std::size_t i = find_first_non_space(u, chars, true);
  std::size_t j = find_end_non_space(u, i, chars, true);
  return encode_surrogatepass(std::u32string_view(u).substr(i, j - i));
}

// Unlike the strip functions, this does not keep encoded surrogates; they come out as U+FFFD.
std::vector<std::string> split_whitespace(std::string_view utf8) {
  std::vector<std::string> parts;
  std::string cur;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    char32_t c = decode_utf8(utf8, pos);
    if (py_isspace(c)) {
      if (in_word) {
        parts.push_back(std::move(cur));
        // A moved-from string has unspecified content, so it is cleared before the next word is
        // gathered.
        cur.clear();
        in_word = false;
      }
    } else {
      append_utf8(cur, c);
      in_word = true;
    }
  }
  // The last word has no whitespace after it to push it when the text ends inside a word.
  if (in_word) parts.push_back(std::move(cur));
  return parts;
}

std::string lower(std::string_view utf8) {
  if (all_ascii(utf8)) return ascii_lower(utf8);
  icu::UnicodeString s = icu_from_utf8(utf8);
  // The root locale keeps the result independent of the process's locale; under Turkish rules "I"
  // would lower to a dotless i.
  s.toLower(icu::Locale::getRoot());
  return icu_to_utf8(s);
}

std::string upper(std::string_view utf8) {
  if (all_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  icu::UnicodeString s = icu_from_utf8(utf8);
  // The length may change: "ß" becomes "SS".
  s.toUpper(icu::Locale::getRoot());
  return icu_to_utf8(s);
}

std::string casefold(std::string_view utf8) {
  if (all_ascii(utf8)) return ascii_lower(utf8);
  icu::UnicodeString s = icu_from_utf8(utf8);
  // Folding goes further than lower(): "ß" becomes "ss", so "Straße" and "STRASSE" fold to the
  // same text.
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return icu_to_utf8(s);
}

// Bytes from 0x80 up are left alone, so multi-byte UTF-8 sequences stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Compares byte by byte, so "É" and "é" count as different.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  // The size test guards the subtraction, which would wrap for a suffix longer than the text. An
  // empty suffix matches any text.
  return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

std::string nfkc(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  // The instance is shared and owned by ICU, so it must not be deleted.
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
  // An ICU failure does not throw: the caller gets the text unnormalised but as valid UTF-8.
  if (U_FAILURE(status) || norm == nullptr) return sanitize_utf8(utf8);
  icu::UnicodeString src = icu_from_utf8(utf8);
  icu::UnicodeString dst = norm->normalize(src, status);
  if (U_FAILURE(status)) return sanitize_utf8(utf8);
  return icu_to_utf8(dst);
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  // An empty `what` would be found at every position without moving pos on, and the loop would not
  // end.
  if (what.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out.append(with);
    // The search resumes after the match in the source, so inserted text is not searched again:
    // replacing "aa" by "b" in "aaa" gives "ba".
    pos = hit + what.size();
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

}  // namespace tvl::text
