#pragma once
// `.env` files: NAME=value lines loaded into the process environment.
//
// Syntax: blank lines and "# comment" lines are skipped; an optional
// "export " prefix; the name is unquoted (no blank, "=" or "#") or in single
// quotes; the value is unquoted (a " #..." comment and trailing blanks cut),
// in single quotes (\\ and \' escapes) or in double quotes (\\ \' \" \a \b \f
// \n \r \t \v escapes); quoted values may span lines. A name without "=" sets
// nothing. ${NAME} and ${NAME:-default} are expanded in values, the process
// environment taking precedence over earlier lines of the file. A line that
// cannot be parsed is skipped.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvl::dotenv {

// Bindings in file order, values expanded; a value-less name has nullopt.
std::vector<std::pair<std::string, std::optional<std::string>>> parse(std::string_view content);

// Sets every variable of the file that is not already set (the process
// environment wins). Returns false, setting nothing, when the file cannot be
// read or is not valid UTF-8.
bool load_file(const std::string& path);

// The nearest usable ".env": in `dir` or a parent directory, climbing no
// higher than `top` (absolute; empty: no limit). Usable means a regular
// file owned by this user or by root; any other entry of that name that is
// not a directory (a FIFO, a device, a stranger's file) is passed over and
// appended to `passed_over` when given. nullopt when there is none.
std::optional<std::string> find_upwards(const std::string& dir, const std::string& top = "",
                                        std::vector<std::string>* passed_over = nullptr);

}  // namespace tvl::dotenv
