#pragma once
// Handler of the merge action.
#include <string>

#include "main/options.hpp"
#include "platform/pyjson.hpp"

namespace tvl::main {

// A merge error for the result: unchanged up to 600 characters, else its
// last 10 lines + "\n[... N lines total, showing last 10]", where a line
// naming an operating-system error stays first among the 10 when the last
// 10 have none (text::last_lines_keeping_os_error).
std::string shaped_merge_error(const std::string& message);

// Action "merge" / "merge_video": the --ref cue list merged into --input.
// {"success": true, "output": the output path as used}; a false merge gives
// the fixed failure text; a merge error comes back shaped. A missing,
// unreadable or unparsable --ref is thrown for the dispatcher to answer. An
// unparsable --subtitle_style is logged and disables burning.
Json action_merge(const Options& options);

}  // namespace tvl::main
