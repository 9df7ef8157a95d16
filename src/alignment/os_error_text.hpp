#pragma once
// The text of an operating-system error as the user sees it in log lines and
// results: "[Errno 2] No such file or directory: 'name'".
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace tvl::alignment {

inline std::string os_error_text(int err, std::string_view filename) {
  std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!filename.empty()) {
    text += ": '";
    text += filename;
    text += "'";
  }
  return text;
}

inline std::string os_error_text(const std::system_error& e, std::string_view filename) {
  return os_error_text(e.code().value(), filename);
}

}  // namespace tvl::alignment
