#pragma once
// Error texts worded as the user sees them in log lines and results: an
// operating-system error ("[Errno 2] No such file or directory: 'name'") and
// a UTF-8 decoding error ("'utf-8' codec can't decode byte 0xff in position
// 3: invalid start byte").
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tvl {

// Python's repr() of a text: single quotes unless the text holds a single
// quote and no double quote; backslash, the quote and non-printable ASCII
// escaped; other characters as they are.
inline std::string py_repr_str(std::string_view s) {
  const bool dq = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char quote = dq ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

// "[Errno N] reason: 'filename'" (the filename part only when one is given).
inline std::string os_error_text(int err, std::string_view filename) {
  std::string text = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  if (!filename.empty()) {
    text += ": ";
    text += py_repr_str(filename);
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
  text += py_repr_str(to);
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

// The decoding error of the first invalid UTF-8 sequence in `bytes`, worded
// as a strict UTF-8 decoder reports it; none when the bytes are valid UTF-8.
// A sequence cut short by the end of the data is "unexpected end of data";
// positions count bytes from 0.
inline std::optional<std::string> utf8_decode_error_text(std::string_view bytes) {
  const std::size_t size = bytes.size();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  auto continuation = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    const char* reason = nullptr;
    std::size_t end = i + 1;
    if (need == 0) {
      reason = "invalid start byte";
    } else {
      std::size_t k = 1;
      for (; k <= need && i + k < size; ++k) {
        const unsigned char b = at(i + k);
        const bool ok = k == 1 ? (b >= low && b <= high) : continuation(b);
        if (!ok) break;
      }
      if (k > need) {
        i += need + 1;
        continue;
      }
      if (i + k >= size) {
        reason = "unexpected end of data";
        end = size;
      } else {
        reason = "invalid continuation byte";
        end = i + k;
      }
    }
    std::string text = "'utf-8' codec can't decode ";
    if (end - i == 1) {
      char byte[8];
      std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(c));
      text += std::string("byte ") + byte + " in position " + std::to_string(i);
    } else {
      text += "bytes in position " + std::to_string(i) + "-" + std::to_string(end - 1);
    }
    return text + ": " + reason;
  }
  return std::nullopt;
}

}  // namespace tvl
