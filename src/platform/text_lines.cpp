// Lines of text (declared in platform/text.hpp): outside text made one log
// line, Python's splitlines(), and the last lines of a tool's output that
// keep the one naming an operating-system error.
#include <algorithm>
#include <cstring>

#include "platform/text.hpp"

namespace tvl::text {
namespace {

bool is_line_break(char32_t c) {
  switch (c) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string one_line(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[pos]);
    if (b == 0) {
      out += "\\x00";
      ++pos;
      continue;
    }
    if (b < 0x80) {
      out.push_back(b == '\n' || b == '\r' ? ' ' : static_cast<char>(b));
      ++pos;
      continue;
    }
    char32_t c = decode_utf8(utf8, pos);
    if (c == 0x85 || c == 0x2028 || c == 0x2029) c = U' ';
    append_utf8(out, c);
  }
  return out;
}

std::vector<std::string> splitlines(std::string_view utf8) {
  std::vector<std::string> lines;
  std::string cur;
  std::size_t pos = 0;
  bool pending = false;  // a line has been started (possibly empty) since the last break
  while (pos < utf8.size()) {
    char32_t c = decode_utf8(utf8, pos);
    if (is_line_break(c)) {
      if (c == U'\r' && pos < utf8.size() && utf8[pos] == '\n') ++pos;
      lines.push_back(std::move(cur));
      cur.clear();
      pending = false;
    } else {
      append_utf8(cur, c);
      pending = true;
    }
  }
  if (pending) lines.push_back(std::move(cur));
  return lines;
}

std::string last_lines(std::string_view text, std::size_t n) {
  std::vector<std::string> lines = splitlines(text);
  // Python's lines[-0:] is the whole list.
  std::size_t first = (n == 0 || n >= lines.size()) ? 0 : lines.size() - n;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// The operating system's error texts (strerror), as tools print them.
bool names_os_error(std::string_view line) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int err = 1; err < 134; ++err) {
      const std::string t = std::strerror(err);
      if (t.rfind("Unknown error", 0) != 0) out.push_back(t);
    }
    return out;
  }();
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return line.find(t) != std::string::npos; });
}

std::string last_lines_keeping_os_error(std::string_view text, std::size_t n) {
  const std::vector<std::string> lines = splitlines(text);
  if (n == 0 || n >= lines.size()) return last_lines(text, n);
  const std::size_t first = lines.size() - n;
  if (std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end(), names_os_error)) {
    return last_lines(text, n);
  }
  std::size_t kept = first;
  while (kept > 0 && !names_os_error(lines[kept - 1])) --kept;
  if (kept == 0) return last_lines(text, n);
  std::string out = lines[kept - 1];
  for (std::size_t i = first + 1; i < lines.size(); ++i) {
    out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace tvl::text
