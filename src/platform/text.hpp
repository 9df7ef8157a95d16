#pragma once
// Unicode text helpers over UTF-8 std::string.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvl::text {

// The one UTF-8 decoder. utf8_step reads the sequence at bytes[pos]: its
// code point and length, or, for an invalid sequence, the length of its
// maximal bad subpart (1 for a bad first byte) and what is wrong with it.
// The modes below are built on it.
enum class Utf8Fault { None, InvalidStart, InvalidContinuation, Truncated };
struct Utf8Step {
  char32_t code_point;  // U+FFFD when fault != None
  std::size_t length;
  Utf8Fault fault;
};
Utf8Step utf8_step(std::string_view bytes, std::size_t pos);
// Python's surrogateescape decoding (as of argv and file names): each byte of
// an invalid sequence becomes U+DC80..U+DCFF.
std::u32string decode_surrogateescape(std::string_view bytes);
// Python's surrogatepass: an unpaired surrogate (U+D800..U+DFFF) in its
// three-byte form ED A0..BF 80..BF, which strict UTF-8 refuses, reads as
// that code point and is written back in that form; every other invalid
// sequence reads as U+FFFD. Texts decoded from outside JSON keep their
// unpaired surrogates this way until a guard has seen them.
bool encoded_surrogate_at(std::string_view bytes, std::size_t pos);
std::u32string decode_surrogatepass(std::string_view bytes);
void append_surrogatepass(std::string& out, char32_t c);
// sanitize_utf8 that keeps encoded surrogates.
std::string sanitize_utf8_surrogatepass(std::string_view bytes);
// The error of a strict decoder at the first invalid sequence, worded as
// Python's: "'utf-8' codec can't decode byte 0xff in position 3: invalid
// start byte" (positions count bytes from 0; a sequence cut short by the end
// reads "unexpected end of data"); none when the bytes are valid UTF-8.
std::optional<std::string> utf8_decode_error_text(std::string_view bytes);

// Python's str.isprintable() of one character.
bool py_isprintable(char32_t c);
// Python's repr() of a text (decoded with surrogateescape): single quotes
// unless it holds a single quote and no double quote; the quote and
// backslash escaped; \t \n \r, other non-printable characters as \xNN,
// \uNNNN or \UNNNNNNNN; printable characters as they are.
std::string py_repr(std::string_view s);

// Decodes UTF-8; invalid sequences become U+FFFD (one per maximal bad subpart).
std::u32string to_u32(std::string_view utf8);
std::string from_u32(std::u32string_view text);
// Valid UTF-8 copy of outside bytes: invalid sequences become U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Decodes the code point at bytes[pos] and advances pos past it; an invalid
// sequence yields U+FFFD and advances over its maximal bad subpart.
char32_t decode_utf8(std::string_view bytes, std::size_t& pos);
// Appends the UTF-8 form of c (surrogates and values above U+10FFFF as U+FFFD).
void append_utf8(std::string& out, char32_t c);
// Value 0-9 of a Unicode decimal digit (category Nd), -1 otherwise.
int unicode_decimal_value(char32_t c);

// Length in code points, and in UTF-16 code units (budgets count these).
std::size_t utf8_length(std::string_view utf8);
std::size_t utf16_length(std::string_view utf8);
// Python slice text[start:stop] over code points (negative indexes count
// from the end; out of range is clamped).
std::string utf8_slice(std::string_view utf8, std::ptrdiff_t start, std::ptrdiff_t stop);

// Python str.isspace() / str.strip() whitespace set. The strip functions
// keep encoded surrogates (decode_surrogatepass); other invalid sequences
// come back as U+FFFD.
bool py_isspace(char32_t c);
std::string strip(std::string_view utf8);
std::string lstrip(std::string_view utf8);
std::string rstrip(std::string_view utf8);
// strip() of a given character set (Python str.strip(chars)).
std::string strip_chars(std::string_view utf8, std::u32string_view chars);
// Python str.split() with no argument: runs of whitespace, no empty parts.
std::vector<std::string> split_whitespace(std::string_view utf8);

// Python str.lower() / str.upper() / str.casefold() (full Unicode, via ICU).
std::string lower(std::string_view utf8);
std::string upper(std::string_view utf8);
std::string casefold(std::string_view utf8);
// ASCII-only lower-casing (for protocol words and extensions).
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool ends_with_ci(std::string_view s, std::string_view suffix);
// Unicode NFKC normalisation (ICU).
std::string nfkc(std::string_view utf8);

// Outside text put into a log line: CR, LF, U+0085, U+2028 and U+2029 become
// a space, so nothing from outside can start a protocol line of its own; a
// NUL (which ends the line for a reader of C strings) is written as "\x00".
std::string one_line(std::string_view utf8);

// Python str.replace(what, with) for a non-empty `what`; the text unchanged
// for an empty one.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with);
// Every occurrence of a non-empty `secret` (exact, case-sensitive, left to
// right, non-overlapping) becomes "[REDACTED]".
void redact_secret(std::string& text, std::string_view secret);
// redact_secret for each secret, longer secrets first (a secret that begins
// another one must not leave the rest of the longer one in clear).
void redact_secrets(std::string& text, const std::vector<std::string>& secrets);
// Fewest bytes of a secret's beginning that cut_redacted redacts at the end
// of a cut text. A shorter ending tells too little of the secret to matter,
// and ordinary text ends with a letter or two that begin some secret often.
inline constexpr std::size_t SECRET_CUT_PREFIX_MIN_BYTES = 4;
// Outside text cut to its first `max_chars` code points (utf8_slice) with no
// secret left in clear. Every secret is redacted before the cut, so the cut
// never splits one; and when the kept text ends with the beginning of a
// secret (at least SECRET_CUT_PREFIX_MIN_BYTES of it, the longest such
// ending), that ending becomes "[REDACTED]" too: the text may have reached
// us already cut inside the secret. The marker may take the result past
// `max_chars` code points.
std::string cut_redacted(std::string_view text, std::size_t max_chars, const std::vector<std::string>& secrets);

// Python str.splitlines() (without keepends).
std::vector<std::string> splitlines(std::string_view utf8);
// "\n".join(text.splitlines()[-n:]) : the last n lines of process output.
std::string last_lines(std::string_view text, std::size_t n);
// last_lines of a failed tool's error output that keeps the cause: when none
// of the last n lines names an operating-system error (a strerror text such
// as "No space left on device" or "Permission denied") and an earlier line
// does, the last such line stands first, followed by the last n - 1 lines.
std::string last_lines_keeping_os_error(std::string_view text, std::size_t n);
// Whether a line names an operating-system error (holds one of the strerror
// texts), as last_lines_keeping_os_error tells them.
bool names_os_error(std::string_view line);

}  // namespace tvl::text
