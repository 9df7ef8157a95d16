#pragma once
// Error texts worded as the user sees them in log lines and results: an
// operating-system error ("[Errno 2] No such file or directory: 'name'").
// The UTF-8 decoding error text is text::utf8_decode_error_text.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/text.hpp"

namespace tvl {

// "[Errno N] reason: 'filename'" (the filename part only when one is given).
inline std::string os_error_text(int err, std::string_view filename) {
  std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!filename.empty()) {
    text += ": ";
    text += text::py_repr(filename);
  }
  return text;
}

inline std::string os_error_text(const std::system_error& e, std::string_view filename) {
  return os_error_text(e.code().value(), filename);
}

// A failed operation on two files (a rename): "...: 'from' -> 'to'".
inline std::string os_error_text(int err, std::string_view from, std::string_view to) {
  std::string text = os_error_text(err, from);
  text += " -> ";
  text += text::py_repr(to);
  return text;
}

// The file that a file-system helper's error names: its errors read
// "path: reason"; `fallback` when this one does not.
inline std::string os_error_filename(const std::system_error& e, const std::string& fallback) {
  const std::string what = e.what();
  const std::string suffix = ": " + e.code().message();
  if (what.size() > suffix.size() && what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return what.substr(0, what.size() - suffix.size());
  }
  return fallback;
}

// An operating-system error whose message is already worded for the user.
class OsError : public std::system_error {
 public:
  OsError(int err, std::string text) : std::system_error(err, std::generic_category()), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// The error of a file-system helper as an OsError worded for the user: the
// file its text names, else `fallback`.
inline OsError os_error_from(const std::system_error& e, const std::string& fallback) {
  return OsError(e.code().value(), os_error_text(e, os_error_filename(e, fallback)));
}

}  // namespace tvl
