#pragma once
// Path helpers with Python os.path semantics (POSIX).
#include <string>
#include <string_view>
#include <utility>

namespace tvl::paths {

std::string abspath(std::string_view path);      // os.path.abspath (lexical, no link resolution)
std::string normpath(std::string_view path);     // os.path.normpath
std::string realpath(std::string_view path);     // os.path.realpath (non-strict: missing tail kept)
std::string join(std::string_view a, std::string_view b);  // os.path.join
std::string basename(std::string_view path);     // os.path.basename
std::string dirname(std::string_view path);      // os.path.dirname
// os.path.splitext: a leading dot (".env") never starts an extension.
std::pair<std::string, std::string> splitext(std::string_view path);
std::string expanduser(std::string_view path);   // os.path.expanduser ("~" from $HOME)

// The folder of the running executable (its own path, not the working
// directory), absolute with links resolved; throws RuntimeError when the
// executable cannot be located.
std::string executable_dir();

bool exists(std::string_view path);              // os.path.exists (follows links)
bool is_file(std::string_view path);             // os.path.isfile
bool is_dir(std::string_view path);              // os.path.isdir

}  // namespace tvl::paths
