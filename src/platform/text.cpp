#include "platform/text.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tvl::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in_range(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

std::size_t find_first_non_space(const std::u32string& u, std::u32string_view chars, bool use_chars) {
  std::size_t i = 0;
  while (i < u.size() && (use_chars ? chars.find(u[i]) != std::u32string_view::npos : py_isspace(u[i]))) ++i;
  return i;
}

std::size_t find_end_non_space(const std::u32string& u, std::size_t begin, std::u32string_view chars,
                               bool use_chars) {
  std::size_t j = u.size();
  while (j > begin &&
         (use_chars ? chars.find(u[j - 1]) != std::u32string_view::npos : py_isspace(u[j - 1])))
    --j;
  return j;
}

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

std::string icu_to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString icu_from_utf8(std::string_view utf8) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

bool all_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

Utf8Step utf8_step(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, Utf8Fault::None};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (in_range(b0, 0xC2, 0xDF)) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (in_range(b0, 0xE0, 0xEF)) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in_range(b0, 0xF0, 0xF4)) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, Utf8Fault::InvalidStart};
  }
  std::size_t p = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++p) {
    if (p >= s.size()) return {kReplacement, p - pos, Utf8Fault::Truncated};
    const auto b = static_cast<unsigned char>(s[p]);
    const unsigned char l = k == 0 ? lo : 0x80;
    const unsigned char h = k == 0 ? hi : 0xBF;
    if (!in_range(b, l, h)) return {kReplacement, p - pos, Utf8Fault::InvalidContinuation};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, p - pos, Utf8Fault::None};
}

char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  const Utf8Step step = utf8_step(s, pos);
  pos += step.length;
  return step.code_point;
}

bool encoded_surrogate_at(std::string_view bytes, std::size_t pos) {
  if (pos + 3 > bytes.size()) return false;
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  const auto b1 = static_cast<unsigned char>(bytes[pos + 1]);
  const auto b2 = static_cast<unsigned char>(bytes[pos + 2]);
  return b0 == 0xED && in_range(b1, 0xA0, 0xBF) && in_range(b2, 0x80, 0xBF);
}

std::u32string decode_surrogatepass(std::string_view bytes) {
  if (bytes.find('\xED') == std::string_view::npos) return to_u32(bytes);
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (encoded_surrogate_at(bytes, pos)) {
      out.push_back(0xD000 | (static_cast<char32_t>(static_cast<unsigned char>(bytes[pos + 1]) & 0x3F) << 6) |
                    (static_cast<unsigned char>(bytes[pos + 2]) & 0x3F));
      pos += 3;
    } else {
      out.push_back(decode_utf8(bytes, pos));
    }
  }
  return out;
}

void append_surrogatepass(std::string& out, char32_t c) {
  if (c >= 0xD800 && c <= 0xDFFF) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    return;
  }
  append_utf8(out, c);
}

std::string sanitize_utf8_surrogatepass(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char32_t c : decode_surrogatepass(bytes)) append_surrogatepass(out, c);
  return out;
}

std::u32string decode_surrogateescape(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, pos);
    if (step.fault == Utf8Fault::None) {
      out.push_back(step.code_point);
      pos += step.length;
    } else {
      out.push_back(0xDC00 + static_cast<unsigned char>(bytes[pos]));
      ++pos;
    }
  }
  return out;
}

std::optional<std::string> utf8_decode_error_text(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, pos);
    if (step.fault == Utf8Fault::None) {
      pos += step.length;
      continue;
    }
    const char* reason = step.fault == Utf8Fault::InvalidStart        ? "invalid start byte"
                         : step.fault == Utf8Fault::InvalidContinuation ? "invalid continuation byte"
                                                                        : "unexpected end of data";
    std::string text = "'utf-8' codec can't decode ";
    if (step.length == 1) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(bytes[pos])));
      text += std::string("byte ") + byte + " in position " + std::to_string(pos);
    } else {
      text += "bytes in position " + std::to_string(pos) + "-" + std::to_string(pos + step.length - 1);
    }
    return text + ": " + reason;
  }
  return std::nullopt;
}

bool py_isprintable(char32_t c) {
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

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

int unicode_decimal_value(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
  if (c > 0x10FFFF) return -1;
  if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

namespace {

// Decodes `utf8` into `out` (room for utf8.size() code points); returns the
// number written.
std::size_t decode_into(std::string_view utf8, char32_t* out) {
  char32_t* w = out;
  std::size_t pos = 0;
  const std::size_t size = utf8.size();
  while (pos < size) {
    const auto b = static_cast<unsigned char>(utf8[pos]);
    if (b < 0x80) {
      *w++ = b;
      ++pos;
      continue;
    }
    // Well-formed three-byte sequences outside the surrogates (most CJK
    // text) inline; everything else through the full decoder.
    if (b >= 0xE1 && b <= 0xEF && b != 0xED && pos + 2 < size) {
      const auto b1 = static_cast<unsigned char>(utf8[pos + 1]);
      const auto b2 = static_cast<unsigned char>(utf8[pos + 2]);
      if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
        *w++ = (static_cast<char32_t>(b & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
        pos += 3;
        continue;
      }
    }
    *w++ = decode_utf8(utf8, pos);
  }
  return static_cast<std::size_t>(w - out);
}

}  // namespace

std::u32string to_u32(std::string_view utf8) {
  // Short texts decode into a per-thread scratch buffer first, so that the
  // result is allocated once at its exact size (or not at all).
  constexpr std::size_t kScratch = 4096;
  if (utf8.size() <= kScratch) {
    thread_local char32_t scratch[kScratch];
    return std::u32string(scratch, decode_into(utf8, scratch));
  }
  std::u32string out(utf8.size(), U'\0');
  out.resize(decode_into(utf8, out.data()));
  return out;
}

std::string from_u32(std::u32string_view text) {
  std::size_t bytes = 0;
  for (char32_t c : text) bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : (c < 0x10000 || c > 0x10FFFF) ? 3 : 4;
  std::string out(bytes, '\0');
  char* p = out.data();
  for (char32_t c : text) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
      *p++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *p++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0;
  while (pos < bytes.size()) append_utf8(out, decode_utf8(bytes, pos));
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    char32_t c = decode_utf8(bytes, pos);
    if (c == kReplacement) {
      // A real U+FFFD is EF BF BD.
      if (!(pos - start == 3 && static_cast<unsigned char>(bytes[start]) == 0xEF &&
            static_cast<unsigned char>(bytes[start + 1]) == 0xBF &&
            static_cast<unsigned char>(bytes[start + 2]) == 0xBD))
        return false;
    }
  }
  return true;
}

std::size_t utf8_length(std::string_view utf8) {
  std::size_t n = 0, pos = 0;
  while (pos < utf8.size()) {
    decode_utf8(utf8, pos);
    ++n;
  }
  return n;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t n = 0, pos = 0;
  while (pos < utf8.size()) n += decode_utf8(utf8, pos) > 0xFFFF ? 2 : 1;
  return n;
}

std::string utf8_slice(std::string_view utf8, std::ptrdiff_t start, std::ptrdiff_t stop) {
  // Byte offset of each code point boundary.
  std::vector<std::size_t> offsets;
  offsets.reserve(utf8.size() + 1);
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    offsets.push_back(pos);
    decode_utf8(utf8, pos);
  }
  offsets.push_back(utf8.size());
  const auto len = static_cast<std::ptrdiff_t>(offsets.size() - 1);
  auto clamp = [len](std::ptrdiff_t i) {
    if (i < 0) i += len;
    return std::clamp<std::ptrdiff_t>(i, 0, len);
  };
  start = clamp(start);
  stop = clamp(stop);
  if (start >= stop) return {};
  const std::size_t b = offsets[static_cast<std::size_t>(start)];
  const std::size_t e = offsets[static_cast<std::size_t>(stop)];
  return sanitize_utf8(utf8.substr(b, e - b));
}

bool py_isspace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

std::string encode_surrogatepass(std::u32string_view text) {
  if (std::none_of(text.begin(), text.end(), [](char32_t c) { return c >= 0xD800 && c <= 0xDFFF; })) {
    return from_u32(text);
  }
  std::string out;
  out.reserve(text.size() * 3);
  for (char32_t c : text) append_surrogatepass(out, c);
  return out;
}

}  // namespace

std::string strip(std::string_view utf8) {
  std::u32string u = decode_surrogatepass(utf8);
  std::size_t i = find_first_non_space(u, {}, false);
  std::size_t j = find_end_non_space(u, i, {}, false);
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

std::string strip_chars(std::string_view utf8, std::u32string_view chars) {
  std::u32string u = decode_surrogatepass(utf8);
  std::size_t i = find_first_non_space(u, chars, true);
  std::size_t j = find_end_non_space(u, i, chars, true);
  return encode_surrogatepass(std::u32string_view(u).substr(i, j - i));
}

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
        cur.clear();
        in_word = false;
      }
    } else {
      append_utf8(cur, c);
      in_word = true;
    }
  }
  if (in_word) parts.push_back(std::move(cur));
  return parts;
}

std::string lower(std::string_view utf8) {
  if (all_ascii(utf8)) return ascii_lower(utf8);
  icu::UnicodeString s = icu_from_utf8(utf8);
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
  s.toUpper(icu::Locale::getRoot());
  return icu_to_utf8(s);
}

std::string casefold(std::string_view utf8) {
  if (all_ascii(utf8)) return ascii_lower(utf8);
  icu::UnicodeString s = icu_from_utf8(utf8);
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return icu_to_utf8(s);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
  return s.size() >= suffix.size() && iequals_ascii(s.substr(s.size() - suffix.size()), suffix);
}

std::string nfkc(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || norm == nullptr) return sanitize_utf8(utf8);
  icu::UnicodeString src = icu_from_utf8(utf8);
  icu::UnicodeString dst = norm->normalize(src, status);
  if (U_FAILURE(status)) return sanitize_utf8(utf8);
  return icu_to_utf8(dst);
}

std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out.append(with);
    pos = hit + what.size();
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

std::string one_line(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[pos]);
    if (b == 0) {
      out += "\\x00";
      ++pos;
      continue;
    }
    if (b < 0x80) {
      out.push_back(b == '\n' || b == '\r' ? ' ' : static_cast<char>(b));
      ++pos;
      continue;
    }
    char32_t c = decode_utf8(utf8, pos);
    if (c == 0x85 || c == 0x2028 || c == 0x2029) c = U' ';
    append_utf8(out, c);
  }
  return out;
}

std::vector<std::string> splitlines(std::string_view utf8) {
  std::vector<std::string> lines;
  std::string cur;
  std::size_t pos = 0;
  bool pending = false;  // a line has been started (possibly empty) since the last break
  while (pos < utf8.size()) {
    char32_t c = decode_utf8(utf8, pos);
    if (is_line_break(c)) {
      if (c == U'\r' && pos < utf8.size() && utf8[pos] == '\n') ++pos;
      lines.push_back(std::move(cur));
      cur.clear();
      pending = false;
    } else {
      append_utf8(cur, c);
      pending = true;
    }
  }
  if (pending) lines.push_back(std::move(cur));
  return lines;
}

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string> lines = splitlines(text);
  // Python's lines[-0:] is the whole list.
  std::size_t first = (n == 0 || n >= lines.size()) ? 0 : lines.size() - n;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// The operating system's error texts (strerror), as tools print them.
bool names_os_error(std::string_view line) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int err = 1; err < 134; ++err) {
      const std::string t = std::strerror(err);
      if (t.rfind("Unknown error", 0) != 0) out.push_back(t);
    }
    return out;
  }();
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return line.find(t) != std::string::npos; });
}

std::string last_lines_keeping_os_error(std::string_view text, std::size_t n) {
  const std::vector<std::string> lines = splitlines(text);
  if (n == 0 || n >= lines.size()) return last_lines(text, n);
  const std::size_t first = lines.size() - n;
  if (std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(), names_os_error)) {
    return last_lines(text, n);
  }
  std::size_t kept = first;
  while (kept > 0 && !names_os_error(lines[kept - 1])) --kept;
  if (kept == 0) return last_lines(text, n);
  std::string out = lines[kept - 1];
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace tvl::text
