#pragma once
// Small text operations the translation units share: Python's str.replace
// (every occurrence, left to right) and a URL without its trailing "/".
#include <string>
#include <string_view>

namespace tvl::translation_text {

inline std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text, pos, hit - pos);
    out.append(with);
    pos = hit + what.size();
  }
  out.append(text, pos, std::string_view::npos);
  return out;
}

inline std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tvl::translation_text
