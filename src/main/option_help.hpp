#pragma once
// The usage line and the help text of the option table (argparse layout).
#include <string>

namespace tvl::main::option_detail {

// "usage: ..." wrapped to the formatter width, with its final "\n".
std::string format_usage_text();
// The whole -h text.
std::string format_help_text();

}  // namespace tvl::main::option_detail
