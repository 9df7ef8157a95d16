// An argparse-compatible parser for the option table (main/option_table.hpp).
//
// The parser mirrors Python argparse's behaviour for a parser that has only
// optional arguments: prefix matching, "=" values, the negative-number rule,
// "--" handling and the order in which errors are found; the usage and help
// texts come from main/option_help.cpp.
#include "main/options.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "main/option_help.hpp"
#include "main/option_table.hpp"
#include "platform/numbers.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::main {
namespace {

using option_detail::format_help_text;
using option_detail::format_usage_text;
using option_detail::Kind;
using option_detail::option_table;
using option_detail::OptionDef;
using option_detail::prog_name;
using option_detail::takes_value;

// ---------------------------------------------------------------- parsing

[[noreturn]] void fail(const std::string& message) {
  // The usage text goes out before the error line. The throw leaves parse_options altogether, so
  // callers put no return after fail() and may rely on their condition holding from there on.
  runtime::write_stderr(format_usage_text());
  runtime::write_stderr(prog_name() + ": error: " + message + "\n");
  throw ParserExit{2};
}

// Joins every spelling of the option with "/", so {"-h", "--help"} reads "-h/--help" in the error
// texts.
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
  // One final newline at most is dropped: "-5\n" still reads as a number, "-5\n\n" does not.
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  // Code points are compared instead of bytes, because a non-ASCII digit takes several bytes in
  // UTF-8.
  std::u32string u = text::to_u32(s);
  if (u.size() < 2 || u[0] != U'-') return false;
  auto digit = [](char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; };
  std::size_t i = 1;
  std::size_t before = 0;
  while (i < u.size() && digit(u[i])) {
    ++i;
    ++before;
  }
  // "-12" ends here with before = 2. "-.5" goes on to the dot with before = 0 and passes with
  // after = 1, while "-5." fails because after stays 0 and "-1e5" fails at the "e".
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
  // Text attached to the word itself. An empty string, as from "--name=", is a value that was
  // given; nullopt means nothing was attached.
  std::optional<std::string> explicit_arg;
};

// The pointer refers to a row inside the table. check_leftovers compares rows by address, so
// option_table() has to return the same rows at each call.
const OptionDef* find_exact(const std::string& s) {
  for (const auto& o : option_table())
    for (const auto& os : o.option_strings)
      if (os == s) return &o;
  return nullptr;
}

// argparse's _parse_optional: nullopt means a plain argument ('A').
std::optional<OptionTuple> parse_optional(const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  // The exact match comes before any prefix search, so a full name is accepted even when it is
  // also the beginning of a longer one.
  if (const OptionDef* o = find_exact(arg)) return OptionTuple{o, arg, std::nullopt};
  if (arg.size() == 1) return std::nullopt;
  std::size_t eq = arg.find('=');
  // The split is at the first "=", so "--name=a=b" gives the value "a=b".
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
    // Each spelling that begins with the prefix is collected, not just the first, so that
    // ambiguity can be detected below. A spelling shorter than the prefix compares unequal.
    for (const auto& o : option_table())
      for (const auto& os : o.option_strings)
        if (os.compare(0, prefix.size(), prefix) == 0) tuples.push_back({&o, os, explicit_arg});
  } else {
    std::string short_prefix = arg.substr(0, 2);
    std::string short_explicit = arg.substr(2);
    for (const auto& o : option_table())
      for (const auto& os : o.option_strings) {
        // A single-dash word has two readings: "-hx" is "-h" with "x" attached, or the beginning
        // of a longer single-dash name. The first reading wins for a given spelling, and both
        // kinds count as candidates.
        if (os == short_prefix)
          tuples.push_back({&o, os, short_explicit});
        else if (os.compare(0, arg.size(), arg) == 0)
          tuples.push_back({&o, os, std::nullopt});
      }
  }
  // Candidates are spellings, not options, so two matching spellings of one option are ambiguous
  // too.
  if (tuples.size() > 1) {
    std::string matches;
    for (std::size_t i = 0; i < tuples.size(); ++i) {
      if (i) matches += ", ";
      matches += tuples[i].option_string;
    }
    fail("ambiguous option: " + arg + " could match " + matches);
  }
  if (tuples.size() == 1) return tuples[0];
  // Reached only when no option matched. A negative number or a word with a blank becomes a plain
  // argument and can therefore serve as an option's value.
  if (looks_negative_number(arg)) return std::nullopt;
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  // An unknown option is no error yet; parse_options collects it so that all unrecognized words
  // are reported together.
  return OptionTuple{nullptr, arg, std::nullopt};
}

// `values` must hold one element for the kinds that take a value, which option_word_actions
// ensures; at(0) throws otherwise. Text is checked or converted before the setter runs, so a
// refused value never reaches `opts`.
void take_action(const OptionDef& o, Options& opts, const std::vector<std::string>& values) {
  switch (o.kind) {
    case Kind::Help:
      runtime::write_stdout(format_help_text());
      // Throwing here skips the remaining words and check_leftovers, so help works without the
      // required options.
      throw ParserExit{0};
    case Kind::Flag:
      o.set_flag(opts);
      return;
    case Kind::Str: {
      const std::string& v = values.at(0);
      // An empty choice list admits any text.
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


bool option_true(const std::string& value) { return text::lower(value) == "true"; }

// A value given as empty text becomes "", not null.
Json option_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json option_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

void put_usage_fields(Json& object, const Options& options, bool with_segment) {
  object["usage_video_id"] = option_json(options.usage_video_id);
  object["usage_run_id"] = option_json(options.usage_run_id);
  object["usage_stage"] = option_json(options.usage_stage);
  // Without the segment the key is left out altogether, not set to null.
  if (with_segment) object["usage_segment_id"] = option_json(options.usage_segment_id);
  object["usage_video_name"] = option_json(options.usage_video_name);
  object["usage_video_duration_sec"] = option_json(options.usage_video_duration_sec);
}

namespace {

// Every word classified: 'O' option, 'A' argument, '-' for "--" (after which
// every word is an argument); the options' parses by position.
struct ClassifiedWords {
  // One character per word, so a position means the same word in `pattern`, in the argument list
  // and as a key of `option_at`. For example, an option, its value, "--" and "-h" give "OA-A".
  std::string pattern;
  std::map<std::size_t, OptionTuple> option_at;
};

// All words are classified before any action runs, so an ambiguous name fails even when "-h"
// stands before it.
ClassifiedWords classify_words(const std::vector<std::string>& args) {
  ClassifiedWords words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      words.pattern.push_back('-');
      for (++i; i < args.size(); ++i) words.pattern.push_back('A');
      break;
    }
    auto tuple = parse_optional(args[i]);
    if (tuple) {
      words.option_at.emplace(i, *tuple);
      words.pattern.push_back('O');
    } else {
      words.pattern.push_back('A');
    }
  }
  return words;
}

using OptionActions = std::vector<std::pair<const OptionDef*, std::vector<std::string>>>;

// The actions of the option word at `start` (bundled single-dash flags, an
// explicit "=value" or the next word as the value), taken once the word is
// fully understood; `stop` is set past the words it used.
OptionActions option_word_actions(const std::vector<std::string>& args, const std::string& pattern,
                                  std::size_t start, OptionTuple tuple, std::size_t& stop) {
  // Actions are gathered first and run by the caller. In "-hx" with an unknown "-x" the failure
  // therefore comes before the help text would be printed.
  OptionActions todo;
  const OptionDef* action = tuple.action;
  std::string option_string = tuple.option_string;
  std::optional<std::string> explicit_arg = tuple.explicit_arg;
  stop = start + 1;
  while (explicit_arg) {
    // With flags -a and -b and a value option -c, "-abc" starts as -a with "bc" attached, moves to
    // -b with "c", then to -c with nothing attached, which takes the next word. In "-abcX" the
    // option -c gets "X" instead.
    if (!takes_value(*action) && option_string[1] != '-' && !explicit_arg->empty()) {
      // Single-dash flags may be bundled ("-hx" is -h then -x).
      todo.push_back({action, {}});
      std::string next_opt = std::string(1, option_string[0]) + (*explicit_arg)[0];
      std::optional<std::string> rest;
      // `rest` stays nullopt after the last character so that the loop ends; an empty string would
      // count as an attached value.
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
      return todo;
    }
    // Reached by a flag with text it cannot use, such as a double-dash flag followed by "=1" or by
    // a bare "=".
    fail_arg(*action, "ignored explicit argument " + text::py_repr(*explicit_arg));
  }
  if (takes_value(*action)) {
    // The classification decides, not the first character: "-5" is marked 'A' when no option
    // matches it and is accepted, while "--" is marked '-' and is refused as a value.
    if (start + 1 >= pattern.size() || pattern[start + 1] != 'A') fail_arg(*action, "expected one argument");
    todo.push_back({action, {args[start + 1]}});
    stop = start + 2;
  } else {
    todo.push_back({action, {}});
  }
  return todo;
}

// Required options that were not given, then words that are no option's.
void check_leftovers(const std::vector<const OptionDef*>& seen, const std::vector<std::string>& extras) {
  // All missing options are named in one error. This check precedes the one for leftover words, so
  // those are reported only when nothing required is missing.
  std::string required;
  for (const auto& o : option_table()) {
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
}

}  // namespace

// Walks the words from one option position to the next, applying each option to `opts` and
// collecting words that no option used. Actions run in order, so a later occurrence is applied
// after an earlier one.
Options parse_options(const std::vector<std::string>& args) {
  Options opts;
  const ClassifiedWords words = classify_words(args);
  const auto& option_at = words.option_at;
  std::vector<std::string> extras;
  std::vector<const OptionDef*> seen;
  std::size_t start = 0;
  // The empty test protects rbegin(). As `start` is not past the last option position, lower_bound
  // below always finds an entry.
  while (!option_at.empty() && start <= option_at.rbegin()->first) {
    auto next = option_at.lower_bound(start);
    // Words between the previous option's last used word and the next option belong to nobody.
    if (next->first != start) {
      for (std::size_t k = start; k < next->first; ++k) extras.push_back(args[k]);
      start = next->first;
    }
    const OptionTuple& tuple = next->second;
    // Only the unknown option itself is collected here; a plain word after it is picked up as a
    // gap or by the tail.
    if (!tuple.action) {
      extras.push_back(args[start]);
      start += 1;
      continue;
    }
    std::size_t stop = start + 1;
    for (auto& [o, values] : option_word_actions(args, words.pattern, start, tuple, stop)) {
      seen.push_back(o);
      take_action(*o, opts, values);
    }
    start = stop;
  }
  // The tail after the last option, including "--" itself and what follows it.
  for (std::size_t k = start; k < args.size(); ++k) extras.push_back(args[k]);
  check_leftovers(seen, extras);
  return opts;
}

}  // namespace tvl::main
