// The command-line option table and an argparse-compatible parser for it.
//
// The parser mirrors Python argparse's behaviour for a parser that has only
// optional arguments: prefix matching, "=" values, the negative-number rule,
// "--" handling, the order in which errors are found, and the exact layout of
// the usage and help texts (HelpFormatter with textwrap line breaking).
#include "main/options.hpp"

#include <unicode/uchar.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/log_tee.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"

namespace tvl {
namespace {

enum class Kind { Help, Flag, Str, Int, Float };

struct OptionDef {
  std::vector<std::string> option_strings;  // e.g. {"-h", "--help"} or {"--input"}
  std::string dest;
  Kind kind;
  bool required = false;
  std::vector<std::string> choices;
  std::string help;
  std::function<void(Options&, const std::string&)> set_str;
  std::function<void(Options&, std::int64_t)> set_int;
  std::function<void(Options&, double)> set_float;
  std::function<void(Options&)> set_flag;
};

#define TVL_STR(name, helptext, ...)                                                       \
  {                                                                                         \
    OptionDef s{{"--" #name}, #name, Kind::Str, false, {__VA_ARGS__}, helptext, {}, {}, {}, {}}; \
    s.set_str = [](Options& o, const std::string& v) { o.name = v; };                       \
    t.push_back(std::move(s));                                                              \
  }
#define TVL_INT(name, helptext)                                                        \
  {                                                                                     \
    OptionDef s{{"--" #name}, #name, Kind::Int, false, {}, helptext, {}, {}, {}, {}};  \
    s.set_int = [](Options& o, std::int64_t v) { o.name = v; };                         \
    t.push_back(std::move(s));                                                          \
  }
#define TVL_FLOAT(name, helptext)                                                        \
  {                                                                                       \
    OptionDef s{{"--" #name}, #name, Kind::Float, false, {}, helptext, {}, {}, {}, {}};  \
    s.set_float = [](Options& o, double v) { o.name = v; };                               \
    t.push_back(std::move(s));                                                            \
  }
#define TVL_FLAG(name, helptext)                                                        \
  {                                                                                      \
    OptionDef s{{"--" #name}, #name, Kind::Flag, false, {}, helptext, {}, {}, {}, {}};  \
    s.set_flag = [](Options& o) { o.name = true; };                                      \
    t.push_back(std::move(s));                                                           \
  }

std::vector<OptionDef> build_table() {
  std::vector<OptionDef> t;
  t.push_back(OptionDef{{"-h", "--help"}, "help", Kind::Help, false, {},
                         "show this help message and exit", {}, {}, {}, {}});
  TVL_STR(action, "Action to perform")
  t.back().required = true;
  TVL_STR(input, "Input file path or JSON string")
  TVL_STR(output, "Output file path")
  TVL_STR(lang, "Target language for translation")
  TVL_STR(ref, "Reference file path (e.g. segments.json)")
  TVL_STR(prepared_cache, "Directory reusing decoded/trimmed cue audio")
  TVL_FLAG(json, "Output result as JSON")
  TVL_STR(model_dir, "Directory for model assets")
  TVL_STR(asr, "ASR service provider (deepgram, tingwu, or auto)")
  TVL_STR(ori_lang, "Original language of the video")
  TVL_STR(tts_service, "TTS service provider")
  TVL_FLOAT(start, "Start time for single segment")
  TVL_FLOAT(duration, "Duration for single segment")
  TVL_STR(strategy, "Video processing strategy")
  TVL_STR(performance_profile, "Render resource profile", "compatible", "balanced", "fast")
  TVL_INT(batch_size, "Batch size for parallel processing")
  TVL_STR(text, "Raw text for translation or TTS")
  TVL_STR(prompt_text, "Original transcript text for reference audio prompting")
  TVL_STR(fixed_reference_audio, "Project-owned fixed reference WAV for all TTS cues")
  TVL_STR(smart_format, "Enable Deepgram smart format")
  TVL_STR(utterances, "Enable Deepgram utterances")
  TVL_STR(keywords, "Comma separated Nova-3 keyterms for ASR")
  TVL_STR(paragraphs, "Enable Deepgram paragraphs (sentence-level)")
  TVL_STR(diarize, "Enable speaker diarization (always on in frontend ASR flows)")
  TVL_INT(speaker_count, "Number of speakers for diarization (0 for auto)")
  TVL_STR(speaker, "Speaker id for the current TTS segment")
  TVL_STR(token, "TVL Session Token for Cloud API access")
  TVL_STR(vocal_separation, "Enable vocal separation before ASR")
  TVL_STR(vocal_sep_gpu, "Use GPU for vocal separation")
  TVL_STR(bgm_path, "Path to separated BGM track for merge")
  TVL_FLOAT(bgm_volume, "BGM volume multiplier (0.0-1.0)")
  TVL_STR(force_serial_tts, "Force cloud TTS batch workers to run serially")
  TVL_STR(prompt_style, "Translation prompt style: fast | standard | professional")
  TVL_STR(progress_tag,
          "Opaque caller tag echoed in translate [PARTIAL] events (for batch task routing)")
  TVL_STR(subtitle_style,
          "JSON subtitle style for merge burning: {enabled, fontFamily, fontSize, color, "
          "outlineColor, outlineWidth, bold, posY}")
  TVL_STR(subtitle_mode, "Burn translated subtitles into the source video", "burn")
  TVL_FLOAT(tts_volume, "Dubbing (TTS) volume gain for merge, 0.5-3.0")
  TVL_STR(usage_video_id, "Stable logical video usage id")
  TVL_STR(usage_run_id, "One user-initiated usage run id")
  TVL_STR(usage_stage, "Billable usage stage", "asr", "tts")
  TVL_STR(usage_segment_id, "Optional TTS segment usage id")
  TVL_STR(usage_video_name, "Display-only basename; never a local path")
  TVL_FLOAT(usage_video_duration_sec, "Optional source video duration")
  TVL_FLAG(local_provider_stdin,
           "Read one-use local provider credentials from stdin (never argv/env/disk)")
  return t;
}

#undef TVL_STR
#undef TVL_INT
#undef TVL_FLOAT
#undef TVL_FLAG

const std::vector<OptionDef>& table() {
  static const std::vector<OptionDef> t = build_table();
  return t;
}

std::mutex g_prog_mutex;
std::string g_prog = "tovalin-backend";

std::string prog_name() {
  std::lock_guard<std::mutex> lock(g_prog_mutex);
  return g_prog;
}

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

struct Pcre2Code {
  pcre2_code* code = nullptr;
  Pcre2Code() {
    int err = 0;
    PCRE2_SIZE off = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kWordSep), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_EXTENDED | PCRE2_NO_UTF_CHECK, &err, &off,
                         nullptr);
  }
  ~Pcre2Code() {
    if (code) pcre2_code_free(code);
  }
};

std::vector<std::u32string> split_chunks(const std::string& textv) {
  static Pcre2Code re;
  std::vector<std::u32string> chunks;
  auto push = [&](std::string_view part) {
    if (!part.empty()) chunks.push_back(text::to_u32(part));
  };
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
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    push(std::string_view(textv).substr(last, ov[0] - last));
    push(std::string_view(textv).substr(ov[2], ov[3] - ov[2]));
    last = ov[1];
    pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
  }
  push(std::string_view(textv).substr(std::min<std::size_t>(last, textv.size())));
  return chunks;
}

bool is_blank(const std::u32string& s) {
  for (char32_t c : s)
    if (!text::py_isspace(c)) return false;
  return true;
}

// textwrap.wrap(text, width) of text whose whitespace is already collapsed.
std::vector<std::string> wrap(const std::string& textv, std::size_t width) {
  std::vector<std::u32string> chunks = split_chunks(textv);
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> cur;
    std::size_t cur_len = 0;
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
    if (!chunks.empty() && chunks.back().size() > width) {
      std::size_t space_left = width < 1 ? 1 : width - cur_len;
      std::size_t end = space_left;
      std::u32string& chunk = chunks.back();
      if (chunk.size() > space_left) {
        std::size_t hyphen = chunk.substr(0, space_left).rfind(U'-');
        if (hyphen != std::u32string::npos && hyphen > 0) {
          bool non_hyphen = false;
          for (std::size_t k = 0; k < hyphen; ++k)
            if (chunk[k] != U'-') non_hyphen = true;
          if (non_hyphen) end = hyphen + 1;
        }
      }
      cur.push_back(chunk.substr(0, end));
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

bool takes_value(const OptionDef& o) { return o.kind != Kind::Help && o.kind != Kind::Flag; }

std::string invocation(const OptionDef& o) {
  std::string out;
  for (std::size_t i = 0; i < o.option_strings.size(); ++i) {
    if (i) out += ", ";
    out += o.option_strings[i];
    if (takes_value(o)) out += " " + metavar(o);
  }
  return out;
}

std::string format_usage_body(long width) {
  const std::string prefix = "usage: ";
  const std::string prog = prog_name();
  std::vector<std::string> parts;
  for (const auto& o : table()) {
    std::string part = o.option_strings[0];
    if (takes_value(o)) part += " " + metavar(o);
    if (o.required) {
      // Unbracketed parts wrap word by word.
      std::size_t start = 0;
      while (start <= part.size()) {
        std::size_t sp = part.find(' ', start);
        if (sp == std::string::npos) sp = part.size();
        if (sp > start) parts.push_back(part.substr(start, sp - start));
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

  auto get_lines = [&](const std::vector<std::string>& ps, const std::string& indent,
                       const std::string* pre) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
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

std::string format_usage_text() { return format_usage_body(formatter_width()) + "\n"; }

std::string format_help_text() {
  long width = formatter_width();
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
  long action_max_length = 0;
  for (const auto& o : table())
    action_max_length =
        std::max<long>(action_max_length, static_cast<long>(ulen(invocation(o))) + indent);
  long help_position = std::min(action_max_length + 2, max_help_position);
  long help_width = std::max<long>(width - help_position, 11);
  long action_width = help_position - indent - 2;
  for (const auto& o : table()) {
    std::string header = invocation(o);
    long indent_first = 0;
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
    for (std::size_t i = 0; i < lines.size(); ++i) {
      long ind = i == 0 ? indent_first : help_position;
      out += std::string(static_cast<std::size_t>(ind), ' ') + lines[i] + "\n";
    }
  }
  // The "\n\n\n+" collapse and the final strip of argparse leave exactly one
  // line feed at the end.
  return out;
}

// ---------------------------------------------------------------- parsing

[[noreturn]] void fail(const std::string& message) {
  write_stderr(format_usage_text());
  write_stderr(prog_name() + ": error: " + message + "\n");
  throw ParserExit{2};
}

std::string arg_name(const OptionDef& o) {
  std::string out;
  for (std::size_t i = 0; i < o.option_strings.size(); ++i) {
    if (i) out += "/";
    out += o.option_strings[i];
  }
  return out;
}

[[noreturn]] void fail_arg(const OptionDef& o, const std::string& message) {
  fail("argument " + arg_name(o) + ": " + message);
}

// Python's r'^-\d+$|^-\d*\.\d+$' (Unicode digits; "$" also before a final "\n").
bool looks_negative_number(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  std::u32string u = text::to_u32(s);
  if (u.size() < 2 || u[0] != U'-') return false;
  auto digit = [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; };
  std::size_t i = 1;
  std::size_t before = 0;
  while (i < u.size() && digit(u[i])) {
    ++i;
    ++before;
  }
  if (i == u.size()) return before > 0;
  if (u[i] != U'.') return false;
  ++i;
  std::size_t after = 0;
  while (i < u.size() && digit(u[i])) {
    ++i;
    ++after;
  }
  return i == u.size() && after > 0;
}

struct OptionTuple {
  const OptionDef* action = nullptr;  // nullptr: looks like an option, none known
  std::string option_string;
  std::optional<std::string> explicit_arg;
};

const OptionDef* find_exact(const std::string& s) {
  for (const auto& o : table())
    for (const auto& os : o.option_strings)
      if (os == s) return &o;
  return nullptr;
}

// argparse's _parse_optional: nullopt means a plain argument ('A').
std::optional<OptionTuple> parse_optional(const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  if (const OptionDef* o = find_exact(arg)) return OptionTuple{o, arg, std::nullopt};
  if (arg.size() == 1) return std::nullopt;
  std::size_t eq = arg.find('=');
  if (eq != std::string::npos) {
    std::string name = arg.substr(0, eq);
    if (const OptionDef* o = find_exact(name)) return OptionTuple{o, name, arg.substr(eq + 1)};
  }
  std::vector<OptionTuple> tuples;
  if (arg[1] == '-') {
    std::string prefix = arg;
    std::optional<std::string> explicit_arg;
    if (eq != std::string::npos) {
      prefix = arg.substr(0, eq);
      explicit_arg = arg.substr(eq + 1);
    }
    for (const auto& o : table())
      for (const auto& os : o.option_strings)
        if (os.compare(0, prefix.size(), prefix) == 0) tuples.push_back({&o, os, explicit_arg});
  } else {
    std::string short_prefix = arg.substr(0, 2);
    std::string short_explicit = arg.substr(2);
    for (const auto& o : table())
      for (const auto& os : o.option_strings) {
        if (os == short_prefix)
          tuples.push_back({&o, os, short_explicit});
        else if (os.compare(0, arg.size(), arg) == 0)
          tuples.push_back({&o, os, std::nullopt});
      }
  }
  if (tuples.size() > 1) {
    std::string matches;
    for (std::size_t i = 0; i < tuples.size(); ++i) {
      if (i) matches += ", ";
      matches += tuples[i].option_string;
    }
    fail("ambiguous option: " + arg + " could match " + matches);
  }
  if (tuples.size() == 1) return tuples[0];
  if (looks_negative_number(arg)) return std::nullopt;
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  return OptionTuple{nullptr, arg, std::nullopt};
}

void take_action(const OptionDef& o, Options& opts, const std::vector<std::string>& values) {
  switch (o.kind) {
    case Kind::Help:
      write_stdout(format_help_text());
      throw ParserExit{0};
    case Kind::Flag:
      o.set_flag(opts);
      return;
    case Kind::Str: {
      const std::string& v = values.at(0);
      if (!o.choices.empty() && std::find(o.choices.begin(), o.choices.end(), v) == o.choices.end()) {
        std::string choices;
        for (std::size_t i = 0; i < o.choices.size(); ++i) {
          if (i) choices += ", ";
          choices += text::py_repr(o.choices[i]);
        }
        fail_arg(o, "invalid choice: " + text::py_repr(v) + " (choose from " + choices + ")");
      }
      o.set_str(opts, v);
      return;
    }
    case Kind::Int: {
      auto v = num::parse_py_int(values.at(0));
      if (!v) fail_arg(o, "invalid int value: " + text::py_repr(values.at(0)));
      o.set_int(opts, *v);
      return;
    }
    case Kind::Float: {
      auto v = num::parse_py_float(values.at(0));
      if (!v) fail_arg(o, "invalid float value: " + text::py_repr(values.at(0)));
      o.set_float(opts, *v);
      return;
    }
  }
}

}  // namespace

void set_program_name(const std::string& argv0) {
  std::string base = argv0;
  std::size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  std::lock_guard<std::mutex> lock(g_prog_mutex);
  g_prog = base;
}

bool option_true(const std::string& value) { return text::lower(value) == "true"; }

Options parse_options(const std::vector<std::string>& args) {
  Options opts;
  // Classify every word: 'O' option, 'A' argument, '-' for "--" (after which
  // every word is an argument).
  std::string pattern;
  std::map<std::size_t, OptionTuple> option_at;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      pattern.push_back('-');
      for (++i; i < args.size(); ++i) pattern.push_back('A');
      break;
    }
    auto tuple = parse_optional(args[i]);
    if (tuple) {
      option_at.emplace(i, *tuple);
      pattern.push_back('O');
    } else {
      pattern.push_back('A');
    }
  }

  std::vector<std::string> extras;
  std::vector<const OptionDef*> seen;
  std::size_t start = 0;
  while (!option_at.empty() && start <= option_at.rbegin()->first) {
    auto next = option_at.lower_bound(start);
    if (next->first != start) {
      for (std::size_t k = start; k < next->first; ++k) extras.push_back(args[k]);
      start = next->first;
    }
    OptionTuple tuple = next->second;
    if (!tuple.action) {
      extras.push_back(args[start]);
      start += 1;
      continue;
    }
    // Actions of this word, taken once the word is fully understood.
    std::vector<std::pair<const OptionDef*, std::vector<std::string>>> todo;
    const OptionDef* action = tuple.action;
    std::string option_string = tuple.option_string;
    std::optional<std::string> explicit_arg = tuple.explicit_arg;
    std::size_t stop = start + 1;
    while (true) {
      if (explicit_arg) {
        if (!takes_value(*action) && option_string[1] != '-' && !explicit_arg->empty()) {
          // Single-dash flags may be bundled ("-hx" is -h then -x).
          todo.push_back({action, {}});
          std::string next_opt = std::string(1, option_string[0]) + (*explicit_arg)[0];
          std::optional<std::string> rest;
          if (explicit_arg->size() > 1) rest = explicit_arg->substr(1);
          const OptionDef* o = find_exact(next_opt);
          if (!o) fail_arg(*action, "ignored explicit argument " + text::py_repr(*explicit_arg));
          action = o;
          option_string = next_opt;
          explicit_arg = rest;
          continue;
        }
        if (takes_value(*action)) {
          todo.push_back({action, {*explicit_arg}});
          stop = start + 1;
          break;
        }
        fail_arg(*action, "ignored explicit argument " + text::py_repr(*explicit_arg));
      }
      if (takes_value(*action)) {
        if (start + 1 >= pattern.size() || pattern[start + 1] != 'A')
          fail_arg(*action, "expected one argument");
        todo.push_back({action, {args[start + 1]}});
        stop = start + 2;
      } else {
        todo.push_back({action, {}});
        stop = start + 1;
      }
      break;
    }
    for (auto& [o, values] : todo) {
      seen.push_back(o);
      take_action(*o, opts, values);
    }
    start = stop;
  }
  for (std::size_t k = start; k < args.size(); ++k) extras.push_back(args[k]);

  std::string required;
  for (const auto& o : table()) {
    if (o.required && std::find(seen.begin(), seen.end(), &o) == seen.end()) {
      if (!required.empty()) required += ", ";
      required += arg_name(o);
    }
  }
  if (!required.empty()) fail("the following arguments are required: " + required);
  if (!extras.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < extras.size(); ++i) {
      if (i) joined += " ";
      joined += extras[i];
    }
    fail("unrecognized arguments: " + joined);
  }
  return opts;
}

}  // namespace tvl
