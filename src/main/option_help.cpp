// The usage and help texts of the option table, laid out exactly as
// argparse's HelpFormatter lays them out (textwrap line breaking, the
// COLUMNS-derived width).
#include "main/option_help.hpp"

// Must come before pcre2.h: it selects the 8-bit code unit library behind the unsuffixed pcre2_
// names used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "main/option_table.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl::main::option_detail {
namespace {

std::size_t ulen(std::string_view s) { return text::utf8_length(s); }

// ---------------------------------------------------------------- textwrap

// textwrap's word separator (break_on_hyphens), compiled once.
const char* kWordSep =
    "(  [\\t\\n\\x0b\\x0c\\r ]+"
    "|  (?<=[\\w!\"'&.,?]) -{2,} (?=\\w)"
    "|  [^\\t\\n\\x0b\\x0c\\r ]+? (?:"
    "      -(?: (?<=[^\\d\\W]{2}-) | (?<=[^\\d\\W]-[^\\d\\W]-))"
    "      (?= [^\\d\\W] -? [^\\d\\W])"
    "    | (?=[\\t\\n\\x0b\\x0c\\r ]|\\z)"
    "    | (?<=[\\w!\"'&.,?]) (?=-{2,}\\w)"
    "   )"
    ")";

// Owns the compiled pattern. When compilation fails, code stays null and split_chunks does without
// the pattern.
struct Pcre2Code {
  pcre2_code* code = nullptr;
  Pcre2Code() {
    int err = 0;
    PCRE2_SIZE off = 0;
    // The extended flag makes the layout blanks in the pattern meaningless, but the blank inside a
    // character class still counts. UCP lets \w and \d follow Unicode. The check is skipped for
    // the pattern only, not for the texts matched later.
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kWordSep), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_EXTENDED | PCRE2_NO_UTF_CHECK, &err, &off,
                         nullptr);
  }
  ~Pcre2Code() {
    if (code) pcre2_code_free(code);
  }
};

// Cuts the text into pieces between which a line may break. Joined again they give the whole text,
// since whitespace runs are pieces too: "one-use local" becomes "one-", "use", " ", "local".
std::vector<std::u32string> split_chunks(const std::string& textv) {
  static Pcre2Code re;
  std::vector<std::u32string> chunks;
  auto push = [&](std::string_view part) {
    if (!part.empty()) chunks.push_back(text::to_u32(part));
  };
  // Without a pattern the whole text is one piece, which wrap() can then cut only by width.
  if (!re.code) {
    push(textv);
    return chunks;
  }
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(re.code, nullptr), &pcre2_match_data_free);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(textv.data());
  PCRE2_SIZE pos = 0, last = 0;
  while (pos <= textv.size()) {
    int rc = pcre2_match(re.code, subject, textv.size(), pos, 0, md.get(), nullptr);
    // A negative code means no match or an error, such as invalid UTF-8. Either way the rest of
    // the text is pushed after the loop.
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // Text skipped between two matches is kept as a piece of its own. Group 1, pushed next, spans
    // the whole pattern.
    push(std::string_view(textv).substr(last, ov[0] - last));
    push(std::string_view(textv).substr(ov[2], ov[3] - ov[2]));
    last = ov[1];
    // Steps past an empty match, which would otherwise be found again at the same place without
    // end.
    pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  push(std::string_view(textv).substr(std::min<std::size_t>(last, textv.size())));
  return chunks;
}

// An empty piece counts as blank too; wrap() relies on that to drop one.
bool is_blank(const std::u32string& s) {
  for (char32_t c : s)
    if (!text::py_isspace(c)) return false;
  return true;
}

// textwrap.wrap(text, width) of text whose whitespace is already collapsed.
std::vector<std::string> wrap(const std::string& textv, std::size_t width) {
  std::vector<std::u32string> chunks = split_chunks(textv);
  // Reversed so that the next piece is at the back, where it can be removed cheaply.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> cur;
    std::size_t cur_len = 0;
    // A line after the first does not begin with the whitespace at which the text was broken.
    if (is_blank(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty()) {
      std::size_t l = chunks.back().size();
      if (cur_len + l <= width) {
        cur.push_back(chunks.back());
        chunks.pop_back();
        cur_len += l;
      } else {
        break;
      }
    }
    // Only a piece longer than a whole line is cut. A shorter one that did not fit simply opens
    // the next line.
    if (!chunks.empty() && chunks.back().size() > width) {
      // The subtraction cannot wrap, as the loop above keeps cur_len within width. On a full line
      // it gives 0, and the empty piece pushed below is dropped again as blank.
      std::size_t space_left = width < 1 ? 1 : width - cur_len;
      std::size_t end = space_left;
      std::u32string& chunk = chunks.back();
      if (chunk.size() > space_left) {
        // Prefers to cut after the last hyphen that fits, if something other than hyphens precedes
        // it. With width 8 and 2 columns used, 6 remain: "a1-bcdefgh" leaves "a1-" here and
        // carries "bcdefgh" over, while "--abcdefgh" is cut plainly after 6 characters.
        std::size_t hyphen = chunk.substr(0, space_left).rfind(U'-');
        if (hyphen != std::u32string::npos && hyphen > 0) {
          bool non_hyphen = false;
          for (std::size_t k = 0; k < hyphen; ++k)
            if (chunk[k] != U'-') non_hyphen = true;
          if (non_hyphen) end = hyphen + 1;
        }
      }
      cur.push_back(chunk.substr(0, end));
      // chunk refers to the last element of chunks, so the remainder stays there as the next piece
      // to place.
      chunk = chunk.substr(std::min(end, chunk.size()));
      if (chunk.empty()) chunks.pop_back();
    }
    if (!cur.empty() && is_blank(cur.back())) cur.pop_back();
    if (!cur.empty()) {
      std::u32string line;
      for (auto& c : cur) line += c;
      lines.push_back(text::from_u32(line));
    }
  }
  return lines;
}

// HelpFormatter's whitespace collapse: runs of ASCII whitespace to one blank, stripped.
std::string collapse_ws(std::string_view s) {
  std::string out;
  bool in_ws = false;
  for (char c : s) {
    bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\x0b' || c == '\x0c';
    if (ws) {
      in_ws = true;
    } else {
      if (in_ws && !out.empty()) out.push_back(' ');
      in_ws = false;
      out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------- formatting

// shutil.get_terminal_size().columns - 2, as argparse computes its width.
long formatter_width() {
  long columns = 0;
  if (const char* env = std::getenv("COLUMNS")) {
    if (auto v = num::parse_py_int(env)) columns = static_cast<long>(*v);
  }
  // Zero stands for no usable COLUMNS value. A missing, unparsable, zero or negative one falls
  // back to the terminal's width, then to 80, which gives a result of 78.
  if (columns <= 0) {
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
      columns = ws.ws_col;
    } else {
      columns = 80;
    }
  }
  return columns - 2;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The placeholder for a value: the choices in braces, as in {asr,tts}, or else the upper-case
// dest, as in BATCH_SIZE.
std::string metavar(const OptionDef& o) {
  if (!o.choices.empty()) {
    std::string m = "{";
    for (std::size_t i = 0; i < o.choices.size(); ++i) {
      if (i) m += ",";
      m += o.choices[i];
    }
    return m + "}";
  }
  return upper_ascii(o.dest);
}

std::string invocation(const OptionDef& o) {
  std::string out;
  for (std::size_t i = 0; i < o.option_strings.size(); ++i) {
    if (i) out += ", ";
    out += o.option_strings[i];
    if (takes_value(o)) out += " " + metavar(o);
  }
  return out;
}

// Puts everything on one line if it fits. Otherwise get_lines packs whole parts, so a bracketed
// option stays together with its value.
std::string format_usage_body(long width) {
  const std::string prefix = "usage: ";
  const std::string prog = prog_name();
  std::vector<std::string> parts;
  for (const auto& o : option_table()) {
    std::string part = o.option_strings[0];
    if (takes_value(o)) part += " " + metavar(o);
    if (o.required) {
      // Unbracketed parts wrap word by word.
      std::size_t start = 0;
      while (start <= part.size()) {
        std::size_t sp = part.find(' ', start);
        if (sp == std::string::npos) sp = part.size();
        if (sp > start) parts.push_back(part.substr(start, sp - start));
        // After the last word sp equals part.size(), so start moves beyond it and the loop ends.
        start = sp + 1;
      }
    } else {
      parts.push_back("[" + part + "]");
    }
  }
  std::string usage = prog;
  for (const auto& p : parts) usage += " " + p;
  long text_width = width;
  if (static_cast<long>(ulen(prefix) + ulen(usage)) <= text_width) return prefix + usage;

  // Fills lines greedily. A non-null pre means that the first line follows text already printed,
  // so its indent is removed at the end.
  auto get_lines = [&](const std::vector<std::string>& ps, const std::string& indent,
                       const std::string* pre) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    // Starts one short because each part adds one column for a blank, which the first part on a
    // line does not have: indent 7 and a part of 8 give 6 + 8 + 1 = 15.
    long line_len = pre ? static_cast<long>(ulen(*pre)) - 1 : static_cast<long>(indent.size()) - 1;
    auto flush_line = [&]() {
      std::string l = indent;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (i) l += " ";
        l += line[i];
      }
      lines.push_back(l);
    };
    for (const auto& part : ps) {
      // The test for a non-empty line lets a part wider than the limit stand alone instead of
      // flushing empty lines.
      if (line_len + 1 + static_cast<long>(ulen(part)) > text_width && !line.empty()) {
        flush_line();
        line.clear();
        line_len = static_cast<long>(indent.size()) - 1;
      }
      line.push_back(part);
      line_len += static_cast<long>(ulen(part)) + 1;
    }
    if (!line.empty()) flush_line();
    if (pre && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
  };

  std::vector<std::string> lines;
  // A short program name shares its line with the first options, and later lines align after it: 7
  // + 15 columns for "usage: tovalin-backend" give an indent of 23. A longer name gets its own
  // line, with the options under it at column 7.
  if (static_cast<double>(ulen(prefix) + ulen(prog)) <= 0.75 * static_cast<double>(text_width)) {
    std::string indent(ulen(prefix) + ulen(prog) + 1, ' ');
    std::vector<std::string> ps{prog};
    ps.insert(ps.end(), parts.begin(), parts.end());
    lines = get_lines(ps, indent, &prefix);
  } else {
    std::string indent(ulen(prefix), ' ');
    lines = get_lines(parts, indent, nullptr);
    lines.insert(lines.begin(), prog);
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string format_usage_text() { return format_usage_body(formatter_width()) + "\n"; }

std::string format_help_text() {
  long width = formatter_width();
  // The help column is at most 24 and moves left on narrow terminals: width 78 gives 24, width 30
  // gives 10, and it does not go below 4.
  long max_help_position = std::min<long>(24, std::max<long>(width - 20, 4));
  std::string out = format_usage_body(width) + "\n\n";
  // Description.
  {
    std::size_t tw = static_cast<std::size_t>(std::max<long>(width, 11));
    auto lines = wrap(collapse_ws("Tovalin Backend CLI"), tw);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) out += "\n";
      out += lines[i];
    }
    out += "\n\n";
  }
  out += "options:\n";
  const long indent = 2;
  // The longest invocation must be known before any row is printed, as it helps to decide the
  // shared help column.
  long action_max_length = 0;
  for (const auto& o : option_table())
    action_max_length =
        std::max<long>(action_max_length, static_cast<long>(ulen(invocation(o))) + indent);
  // With width 78 and the present table this gives a help column of 24, 54 columns of help text
  // and 20 for the invocation. The floor of 11 keeps the later cast to an unsigned width from
  // seeing a negative number.
  long help_position = std::min(action_max_length + 2, max_help_position);
  long help_width = std::max<long>(width - help_position, 11);
  long action_width = help_position - indent - 2;
  for (const auto& o : option_table()) {
    std::string header = invocation(o);
    long indent_first = 0;
    // "-h, --help" has 10 characters, so it is padded to 20 and its help starts at 2 + 20 + 2 =
    // 24. "--performance_profile" alone has 21, so that header takes its own line and the help
    // starts below it.
    if (static_cast<long>(ulen(header)) <= action_width) {
      out += std::string(static_cast<std::size_t>(indent), ' ') + header +
             std::string(static_cast<std::size_t>(action_width - static_cast<long>(ulen(header))),
                         ' ') +
             "  ";
    } else {
      out += std::string(static_cast<std::size_t>(indent), ' ') + header + "\n";
      indent_first = help_position;
    }
    auto lines = wrap(collapse_ws(o.help), static_cast<std::size_t>(help_width));
    // The line feed after a header that shares its line is written here, so a row needs a
    // non-empty help text.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      long ind = i == 0 ? indent_first : help_position;
      out += std::string(static_cast<std::size_t>(ind), ' ') + lines[i] + "\n";
    }
  }
  // The "\n\n\n+" collapse and the final strip of argparse leave exactly one
  // line feed at the end.
  return out;
}

}  // namespace tvl::main::option_detail
