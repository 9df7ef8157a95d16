#pragma once
// Small text operations the translation units share: Python's str.replace
// (every occurrence, left to right; the platform's text::replace_all) and a
// URL without its trailing "/".
#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace tvl::translation {

using text::replace_all;

inline std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace tvl::translation
