/*
 * Wraps PCRE2 so that patterns are compiled once and then searched, collected or replaced over
 * byte ranges of a subject. The list and replace operations repeat the single search and rely on
 * one helper to step on after a match, which keeps empty matches from looping forever.
 */
#include "translation/regex.hpp"

// Must come before the include: it makes the unsuffixed PCRE2 names refer to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace tvl::translation {

// Owns the compiled pattern. Copies of a Regex share it, and the last one frees it.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) {
  // The last option makes invalid bytes in a subject unmatched text instead of an error for the
  // whole search.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                             &error, &offset, nullptr);
  if (!code->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw std::logic_error("bad pattern at " + std::to_string(offset) + ": " +
                           reinterpret_cast<const char*>(buffer));
  }
  // If this fails, matching falls back to the interpreter, so the result is ignored.
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);  // best effort
  code_ = std::move(code);
}

std::optional<Match> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  // Match data is created for each call because matching writes to it, while the compiled code
  // stays read-only.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  // The whole subject is passed along with the offset, so \b and lookbehind can see the text
  // before `start`.
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             start, 0, data.get(), nullptr);
  // Negative codes cover matching errors as well as no match; both give none.
  if (rc < 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  return Match{ov[0], ov[1]};
}

namespace {

// Next search position after a match: past it, or one code point further
// for an empty match.
std::size_t advance(std::string_view subject, const Match& m) {
  if (m.end > m.begin) return m.end;
  // Skips UTF-8 continuation bytes: an empty match before a two-byte character at offset 0
  // continues at 2.
  std::size_t pos = m.end + 1;
  while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

std::vector<std::string> Regex::find_all(std::string_view subject) const {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // Equality is allowed so that an empty match at the very end is found.
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) break;
    out.emplace_back(subject.substr(m->begin, m->end - m->begin));
    pos = advance(subject, *m);
  }
  return out;
}

// `copied` marks how much of the subject is already in the output, `pos` where the next search
// starts. Replacing x* by "-" in "ab" gives "-a-b-".
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t pos = 0, copied = 0;
  while (pos <= subject.size()) {
    auto m = find(subject, pos);
    if (!m) break;
    out.append(subject.substr(copied, m->begin - copied));
    out.append(replacement);
    copied = m->end;
    pos = advance(subject, *m);
    if (m->end == m->begin && m->begin < subject.size()) {
      // An empty match keeps the character it stands before.
      out.append(subject.substr(m->begin, pos - m->begin));
      copied = pos;
    }
  }
  if (copied < subject.size()) out.append(subject.substr(copied));
  return out;
}

}  // namespace tvl::translation
