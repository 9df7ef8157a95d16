#pragma once
// Standard-output protocol and the log tees. Everything the program prints
// goes through these functions (std::cout / std::cerr go through the tees too).
#include <string>
#include <string_view>

#include "platform/pyjson.hpp"

namespace tvl {

// One write of raw text to standard output / standard error (through the tee).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
// A printed line: the text, then "\n", as two writes (one log record).
void print_line(std::string_view text);
void print_err_line(std::string_view text);
// "[" + local time YYYY-MM-DD HH:MM:SS + "] " + message on stdout; silent in
// local-provider mode.
void debug_log(std::string_view message);
// "[PROGRESS] " + percent, flushed.
void emit_progress(int percent);
// "[PARTIAL] " + the event as JSON on one line, flushed.
void emit_partial(const Json& event, bool ensure_ascii = false);

// Local-provider mode (decided once at start-up).
bool local_provider_mode();
void set_local_provider_mode(bool on);

}  // namespace tvl
