#pragma once
// The option table of the command line (one row per option: its names,
// kind, choices and help text), shared by the parser (main/options.cpp) and
// the help formatter (main/option_help.cpp). Internal to src/main/.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "main/options.hpp"

namespace tvl::main::option_detail {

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

// Whether the option is followed by a value.
inline bool takes_value(const OptionDef& o) { return o.kind != Kind::Help && o.kind != Kind::Flag; }

// The options in the order of the usage and help texts.
const std::vector<OptionDef>& option_table();

// The program name of usage and error texts (see set_program_name).
std::string prog_name();

}  // namespace tvl::main::option_detail
